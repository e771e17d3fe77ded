-- The botshelf store. Apply to an empty database with psql; running it again changes nothing.

CREATE EXTENSION IF NOT EXISTS pg_trgm;

CREATE TABLE IF NOT EXISTS users (
    id        text PRIMARY KEY,
    username  text NOT NULL,
    biography text
);

CREATE TABLE IF NOT EXISTS sessions (
    id         text PRIMARY KEY,
    user_id    text NOT NULL REFERENCES users (id),
    created_at timestamptz DEFAULT now(),
    expires_at timestamptz NOT NULL,
    revoked    boolean NOT NULL DEFAULT false
);

CREATE TABLE IF NOT EXISTS bots (
    id              text PRIMARY KEY,
    username        text NOT NULL,
    avatar          text,
    overview        text,
    description     text,
    is_slash        boolean NOT NULL,
    install_context text NOT NULL,
    guild_count     integer,
    install_count   integer,
    imported_from   text,
    prefix          text,
    created_at      timestamptz DEFAULT now(),
    updated_at      timestamptz DEFAULT now(),
    status          text NOT NULL DEFAULT 'pending'
                    CONSTRAINT bots_status_check
                    CHECK (status IN ('pending', 'approved', 'rejected', 'deleted')),
    main_owner_id   text REFERENCES users (id)
);

-- user_id is deliberately not a foreign key: a co-owner may be named before they have ever
-- signed in; the co-owner list joins users and shows them once they have.
CREATE TABLE IF NOT EXISTS bot_co_owners (
    bot_id  text NOT NULL REFERENCES bots (id) ON DELETE CASCADE,
    user_id text NOT NULL,
    PRIMARY KEY (bot_id, user_id)
);

-- Listing and counting by status, in id order.
CREATE INDEX IF NOT EXISTS bots_status_id_idx ON bots (status, id);
-- Case-insensitive substring search on the name of approved bots, the only ones searched by
-- name. Against the whole table it would hold twice the entries, and a search would read the
-- pending bots' rows only to drop them.
CREATE INDEX IF NOT EXISTS bots_username_trgm_idx ON bots USING gin (username gin_trgm_ops)
    WHERE status = 'approved';
-- The data is expected to sit in memory or on SSD: at the default random_page_cost of 4 the
-- planner rates fetching the rows a trigram search finds dearer than walking the whole
-- (status, id) index. Sessions opened from now on use 1.1.
DO $$
BEGIN
    EXECUTE format('ALTER DATABASE %I SET random_page_cost = 1.1', current_database());
END
$$;
