-- POST /bots/ submissions as a signed-in user (the session cookie comes with -H).
--   wrk -t THREADS -s submit.lua URL -- FIRST COUNT THREADS
-- COUNT = 0: every request submits the id FIRST, which is stored already, so each one takes the
-- whole path up to the refused insert. COUNT > 0: the ids are FIRST with its last seven digits
-- replaced by 0 .. COUNT-1 (FIRST must end in seven zeros), handed out to the threads in
-- disjoint stripes so that every request submits an id nobody has submitted yet. A thread that
-- runs out repeats its last id (answered 400) and the end of the run says so.

local first, count
local next_index, step
local threads = {}

function setup(thread)
  threads[#threads + 1] = thread
  thread:set("thread_no", #threads)
end

local body_format = '{"id":"%s","overview":"Posts the weather every morning",' ..
    '"description":"Forecasts for any city, on request or on a schedule.",' ..
    '"is_slash":true,"install_context":"guild","prefix":"!",' ..
    '"co_owners":["100000000000000002"]}'

function init(args)
  first = args[1] or error("submit.lua: the first id is the first argument after --")
  count = tonumber(args[2] or "0")
  if count > 0 and first:sub(-7) ~= "0000000" then
    error("submit.lua: with a count, the first id must end in seven zeros")
  end
  -- The stripe of thread k (from 1) is k-1, k-1+T, k-1+2T, ... with T threads. wrk runs
  -- setup and init of one thread before it sets up the next, so T has to be given.
  step = tonumber(args[3] or "1")
  next_index = thread_no - 1
  exhausted = 0 -- global: done() reads it through thread:get
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
end

local last_id

function request()
  local id = first
  if count > 0 then
    if next_index < count then
      id = first:sub(1, -8) .. string.format("%07d", next_index)
      next_index = next_index + step
      last_id = id
    else
      exhausted = 1
      id = last_id or first
    end
  end
  return wrk.format(nil, nil, nil, string.format(body_format, id))
end

function done(summary, latency, requests)
  local ran_out = 0
  for _, thread in ipairs(threads) do
    if thread:get("exhausted") == 1 then ran_out = ran_out + 1 end
  end
  io.write(string.format("submit.lua: threads that ran out of fresh ids: %d\n", ran_out))
end
