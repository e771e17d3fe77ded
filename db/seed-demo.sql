-- Demo data for a local run (make seed): a few people and bots in every moderation status.
-- Safe to load more than once.
INSERT INTO users (id, username, biography) VALUES
  ('100000000000000001', 'ada', 'Runs the directory'),
  ('100000000000000002', 'grace', NULL),
  ('100000000000000003', 'linus', NULL)
ON CONFLICT (id) DO NOTHING;

INSERT INTO bots (id, username, avatar, overview, description, is_slash, install_context,
                  guild_count, install_count, imported_from, prefix, main_owner_id, status) VALUES
  ('200000000000000001', 'Abacus', NULL, 'Counts things in your server', 'Counting, tallies and polls.', true, 'guild', 0, 0, NULL, NULL, '100000000000000002', 'approved'),
  ('200000000000000002', 'Tabby', NULL, 'Keeps a tab of who owes whom', NULL, true, 'guild', 0, 0, NULL, '!', '100000000000000002', 'approved'),
  ('200000000000000003', 'Fabulist', NULL, 'Tells a short story every day', NULL, false, 'user', 0, 0, 'top.gg', '?', '100000000000000003', 'approved'),
  ('200000000000000004', 'Crab Rave', NULL, 'Plays music in voice channels', NULL, true, 'guild', 0, 0, NULL, NULL, '100000000000000003', 'pending'),
  ('200000000000000005', 'Spammy', NULL, 'Sends far too many messages', NULL, false, 'guild', 0, 0, NULL, NULL, '100000000000000003', 'rejected'),
  ('200000000000000006', 'Ghost', NULL, 'Was here once, gone for good', NULL, false, 'guild', 0, 0, NULL, NULL, '100000000000000002', 'deleted')
ON CONFLICT (id) DO NOTHING;

INSERT INTO bot_co_owners (bot_id, user_id) VALUES
  ('200000000000000001', '100000000000000003')
ON CONFLICT DO NOTHING;
