-- Load data for the benchmarks: bots :first to :last with the id :base + n * :step, e.g.
--   psql -v first=1 -v last=10000 -v base=100000000000000000 -v step=179999999999999
-- which gives ids of 18 and 19 digits, spread out so that neighbours in n are far apart in the
-- index, and lets pgbench pick a random existing id with arithmetic alone. Names are 6 to 14
-- pseudo-random letters taken from md5 of n, so every run has the same data: a given pair of
-- letters is in about 3% of them, three letters in about 0.2%. Even n are approved, odd n are
-- pending. The owners are eight seeded users.
\set ON_ERROR_STOP on

INSERT INTO users (id, username, biography)
SELECT (500000000000000000 + k)::text, 'owner' || k, CASE WHEN k % 2 = 0 THEN 'Writes bots' END
FROM generate_series(1, 8) AS k
ON CONFLICT (id) DO NOTHING;

INSERT INTO bots (id, username, avatar, overview, description, is_slash, install_context,
                  guild_count, install_count, imported_from, prefix, created_at, updated_at,
                  status, main_owner_id)
SELECT (:base::numeric + n * :step::numeric)::text,
       initcap(substr(translate(h, '0123456789abcdef', 'ghijklmnopabcdef'), 1, (6 + n % 9)::int)),
       CASE WHEN n % 5 <> 0 THEN md5(h) END,
       'Helps your server with ' || substr(h, 1, (4 + n % 20)::int),
       repeat('A bot that does useful things for a community. ', (1 + n % 6)::int),
       n % 3 = 0,
       CASE WHEN n % 4 = 0 THEN 'user' ELSE 'guild' END,
       (n * 37) % 100000,
       (n * 11) % 5000,
       CASE WHEN n % 10 = 0 THEN 'top.gg' END,
       CASE WHEN n % 3 <> 0 THEN '!' END,
       now() - make_interval(secs => n),
       now() - make_interval(secs => n / 2),
       CASE WHEN n % 2 = 0 THEN 'approved' ELSE 'pending' END,
       (500000000000000001 + n % 8)::text
FROM generate_series(:first::bigint, :last::bigint) AS n,
     LATERAL (SELECT md5(n::text) AS h) AS x;
