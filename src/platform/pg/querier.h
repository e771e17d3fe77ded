#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/pg/params.h"
#include "platform/pg/rows.h"

namespace botshelf::pg {

// QueryRow found no row. Told apart from every other failure with errors::Is.
inline const errors::Error ErrNoRows = errors::New("no rows in result set");
// The caller's stop token was triggered; a running statement was cancelled on the server.
inline const errors::Error ErrCanceled = errors::New("context canceled");

// Server errors carry their SQLSTATE as the error's Code(), e.g. "23505".
inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kQueryCanceled = "57014";

struct Statement {
  std::string_view sql;
  std::span<const Param> params;
  // Planned for each run with its own values, never with the generic plan the server may
  // settle on after a few runs. For a statement whose best plan depends on its values so much
  // that a generic one, chosen after a few runs that were dear anyway, would make every later
  // run far slower. Planning costs a little each time.
  bool plan_each_run = false;
};

// The parameters of one statement as a temporary that lives until the end of the full
// expression, which covers a co_await in it:
//   co_await db.QueryRow(stop, sql, pg::Args(id, name));
template <class... A>
std::array<Param, sizeof...(A)> Args(const A&... a) {
  return {Param(a)...};
}

// What the data store needs from a database handle. Every operation is one statement with
// typed parameters ($1, $2, ...), run outside any transaction. The SQL text and the
// parameters (and any text they refer to) must stay alive until the returned awaitable has
// completed: co_await it at once.
class Querier {
 public:
  virtual ~Querier() = default;

  virtual boost::asio::awaitable<errors::Result<CommandTag>> Exec(
      std::stop_token stop, std::string_view sql, std::span<const Param> params) = 0;
  virtual boost::asio::awaitable<errors::Result<Rows>> Query(std::stop_token stop,
                                                             std::string_view sql,
                                                             std::span<const Param> params) = 0;
  // Fails with ErrNoRows when the statement returns no row.
  virtual boost::asio::awaitable<errors::Result<Row>> QueryRow(std::stop_token stop,
                                                               std::string_view sql,
                                                               std::span<const Param> params) = 0;

  // Runs independent statements and gives each one's result in order; the pool sends them
  // in one round trip.
  virtual boost::asio::awaitable<std::vector<errors::Result<Rows>>> QueryBatch(
      std::stop_token stop, std::span<const Statement> statements) = 0;
  // The same for statements that take long enough to be worth running at the same time on
  // connections of their own, where the handle has them to spare (the pool does when it is not
  // busy, and otherwise sends them as QueryBatch does).
  virtual boost::asio::awaitable<std::vector<errors::Result<Rows>>> QuerySideBySide(
      std::stop_token stop, std::span<const Statement> statements) = 0;
};

}  // namespace botshelf::pg
