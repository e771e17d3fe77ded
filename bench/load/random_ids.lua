-- GET PREFIX..ID..SUFFIX for an id picked at random, per request, from a file of ids (one a
-- line). Headers given with -H (a Cookie, say) go with every request.
--   wrk -s random_ids.lua URL -- IDS_FILE [PREFIX] [SUFFIX]      (PREFIX defaults to /bots/)
--
-- Each thread formats every request once, at the start: wrk shares the machine's cores with
-- the server and the database, and formatting a request per call costs wrk more than picking
-- one does.

local requests = {}
local threads_started = 0

function setup(thread)
  threads_started = threads_started + 1
  thread:set("thread_no", threads_started)
end

function init(args)
  local file = args[1] or error("random_ids.lua: the ids file is the first argument after --")
  local prefix = args[2] or "/bots/"
  local suffix = args[3] or ""
  for line in io.lines(file) do
    if line ~= "" then requests[#requests + 1] = wrk.format("GET", prefix .. line .. suffix) end
  end
  if #requests == 0 then error("random_ids.lua: no ids in " .. file) end
  -- Each thread draws its own sequence.
  math.randomseed(os.time() * 1000 + (thread_no or 0) * 7919)
end

function request()
  return requests[math.random(#requests)]
end
