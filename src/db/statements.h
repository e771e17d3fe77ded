/*
 * Holds the SQL for users, sessions, bots and co-owner links as constants with numbered
 * parameters. Statements that yield a record list their columns by name, and those for the same
 * record use the same order, so one way of reading a row can serve them all. A change to a column
 * list has to be made in every statement for that record and in the code that reads it.
 */
#pragma once

#include <string_view>

// The statement texts, sent exactly as they stand. The comment line names the operation and
// its kind (one, many, exec).
namespace botshelf::db::sql {

inline constexpr std::string_view kCreateUser =
    "-- name: CreateUser :one\n"
    "INSERT INTO users (id, username, biography)\n"
    "VALUES ($1, $2, $3)\n"
    "RETURNING id, username, biography\n";

inline constexpr std::string_view kGetUser =
    "-- name: GetUser :one\n"
    "SELECT id, username, biography FROM users\n"
    "WHERE id = $1\n";

// The columns created_at and revoked are left to the schema, and RETURNING brings back what it
// filled in.
inline constexpr std::string_view kCreateSession =
    "-- name: CreateSession :one\n"
    "INSERT INTO sessions (id, user_id, expires_at)\n"
    "VALUES ($1, $2, $3)\n"
    "RETURNING id, user_id, created_at, expires_at, revoked\n";

// Unknown, revoked and expired sessions all give no row, so the caller cannot tell them apart.
inline constexpr std::string_view kGetSession =
    "-- name: GetSession :one\n"
    "SELECT id, user_id, created_at, expires_at, revoked FROM sessions\n"
    "WHERE id = $1 AND revoked = false AND expires_at > now()\n";

inline constexpr std::string_view kRevokeSession =
    "-- name: RevokeSession :exec\n"
    "UPDATE sessions SET revoked = true\n"
    "WHERE id = $1\n";

// Twelve columns match $1 to $12 by position, so a new column needs its parameter in the same
// place. Status and both timestamps come from the schema.
inline constexpr std::string_view kCreateBot =
    "-- name: CreateBot :one\n"
    "INSERT INTO bots (\n"
    "\tid,\n"
    "  username,\n"
    "  avatar,\n"
    "  overview,\n"
    "  description,\n"
    "  is_slash,\n"
    "  install_context,\n"
    "  guild_count,\n"
    "  install_count,\n"
    "  imported_from,\n"
    "  prefix,\n"
    "  main_owner_id\n"
    ")\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)\n"
    "RETURNING id, username, avatar, overview, description, is_slash, install_context, "
    "guild_count, install_count, imported_from, prefix, created_at, updated_at, status, "
    "main_owner_id\n";

inline constexpr std::string_view kGetBot =
    "-- name: GetBot :one\n"
    "SELECT id, username, avatar, overview, description, is_slash, install_context, "
    "guild_count, install_count, imported_from, prefix, created_at, updated_at, status, "
    "main_owner_id FROM bots\n"
    "WHERE id = $1\n";

inline constexpr std::string_view kUpdateBotStatus =
    "-- name: UpdateBotStatus :one\n"
    "UPDATE bots\n"
    "SET\n"
    "  status     = $2,\n"
    "  updated_at = now()\n"
    "WHERE id = $1\n"
    "RETURNING id, username, avatar, overview, description, is_slash, install_context, "
    "guild_count, install_count, imported_from, prefix, created_at, updated_at, status, "
    "main_owner_id\n";

// A NULL $2 switches the name filter off, and an empty one becomes '%%', which matches any name.
// Keep this condition the same as in the page statement below, or totals and pages will disagree.
inline constexpr std::string_view kCountBotsByUsername =
    "-- name: CountBotsByUsername :one\n"
    "SELECT COUNT(*) FROM bots\n"
    "WHERE ($2::text IS NULL OR username ILIKE '%' || $2 || '%') AND status = $1\n";

// Without ORDER BY, successive offsets could repeat or skip bots.
inline constexpr std::string_view kListBotsByStatus =
    "-- name: ListBotsByStatus :many\n"
    "SELECT id, username, avatar, overview, description, is_slash, install_context, "
    "guild_count, install_count, imported_from, prefix, created_at, updated_at, status, "
    "main_owner_id FROM bots\n"
    "WHERE ($2::text IS NULL OR username ILIKE '%' || $2 || '%') AND status = $1\n"
    "ORDER BY id\n"
    "LIMIT $3 OFFSET $4\n";

// The inner join drops links whose user has no row in users.
inline constexpr std::string_view kListCoOwnersByBot =
    "-- name: ListCoOwnersByBot :many\n"
    "SELECT u.id, u.username, u.biography\n"
    "FROM bot_co_owners bco\n"
    "JOIN users u ON u.id = bco.user_id\n"
    "WHERE bco.bot_id = $1\n";

// ON CONFLICT absorbs only a duplicate link; a foreign key violation still fails.
inline constexpr std::string_view kAddBotCoOwner =
    "-- name: AddBotCoOwner :exec\n"
    "INSERT INTO bot_co_owners (bot_id, user_id)\n"
    "VALUES ($1, $2)\n"
    "ON CONFLICT DO NOTHING\n";

inline constexpr std::string_view kRemoveBotCoOwner =
    "-- name: RemoveBotCoOwner :exec\n"
    "DELETE FROM bot_co_owners\n"
    "WHERE bot_id = $1 AND user_id = $2\n";

}  // namespace botshelf::db::sql
