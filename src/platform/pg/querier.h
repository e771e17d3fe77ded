#pragma once

#include <boost/asio/awaitable.hpp>
#include <initializer_list>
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
};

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

  boost::asio::awaitable<errors::Result<CommandTag>> Exec(std::stop_token stop,
                                                          std::string_view sql,
                                                          std::initializer_list<Param> params) {
    return Exec(std::move(stop), sql, std::span<const Param>(params.begin(), params.size()));
  }
  boost::asio::awaitable<errors::Result<Rows>> Query(std::stop_token stop, std::string_view sql,
                                                     std::initializer_list<Param> params) {
    return Query(std::move(stop), sql, std::span<const Param>(params.begin(), params.size()));
  }
  boost::asio::awaitable<errors::Result<Row>> QueryRow(std::stop_token stop, std::string_view sql,
                                                       std::initializer_list<Param> params) {
    return QueryRow(std::move(stop), sql, std::span<const Param>(params.begin(), params.size()));
  }
};

}  // namespace botshelf::pg
