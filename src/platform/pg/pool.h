#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/pg/querier.h"

namespace botshelf::pg {

// A pool of PostgreSQL connections, safe for concurrent use from any thread and any
// coroutine. Creating it only parses the connection string; connections are opened on first
// use, up to the pool's size, and are kept for reuse. Statements are prepared once per
// connection and results come back in binary form.
//
// A caller on an execution context that uses a connection joins it while the statement at the
// head of its pipeline has been running for less than a millisecond, and the one before it took
// less: its statements are pipelined behind the ones already sent, up to a few callers a
// connection, and each still runs in a transaction of its own. Otherwise a caller gets an idle
// connection or opens a new one while there is room; when every connection is in use, it takes
// the place behind a connection's only caller, or waits in arrival order without blocking a
// thread (one run beside its caller's others takes a place on a busy connection instead). The
// first waiter gets the place behind a caller as soon as one is free, and a connection handed
// to a waiting caller takes its statements to the server at once when they are prepared there:
// the server goes from one statement to the next without waiting for a caller's thread to wake
// up. A connection that breaks is dropped and the next statement gets a fresh one.
// Stopping a statement's token cancels it on the server (a statement of another caller that
// such a cancel request hits instead is sent again) and the statement fails with ErrCanceled.
//
// Statements run on the executor of the awaiting coroutine; nothing here blocks it. The
// pool must outlive every statement started on it. Since a connection serves several callers
// at once, a statement must leave no session state behind: no open transaction (BEGIN without
// its COMMIT in the same statement), no SET.
class Pool final : public Querier {
 public:
  // `url` is a libpq connection string: a postgres:// or postgresql:// URI or key=value
  // pairs. The standard PG* environment variables fill in what it leaves out. The extra
  // setting pool_max_conns=N (a URI query parameter or a pair) sets the pool's size; by
  // default it is the larger of 4 and the number of hardware threads. Error texts never
  // contain the password.
  static errors::Result<std::shared_ptr<Pool>> Create(std::string_view url);
  ~Pool() override;

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  boost::asio::awaitable<errors::Result<CommandTag>> Exec(std::stop_token stop,
                                                          std::string_view sql,
                                                          std::span<const Param> params) override;
  boost::asio::awaitable<errors::Result<Rows>> Query(std::stop_token stop, std::string_view sql,
                                                     std::span<const Param> params) override;
  boost::asio::awaitable<errors::Result<Row>> QueryRow(std::stop_token stop, std::string_view sql,
                                                       std::span<const Param> params) override;

  // Runs the statements on one connection in a single round trip (each still its own
  // implicit transaction) and gives each one's result in order. A failed statement does not
  // stop the others. When the batch as a whole fails (no connection, a lost connection, a
  // stopped token) the statements that had finished keep their results and the rest carry
  // that error.
  boost::asio::awaitable<std::vector<errors::Result<Rows>>> QueryBatch(
      std::stop_token stop, std::span<const Statement> statements) override;
  // When the pool has a connection to spare for each statement (idle or still to be opened),
  // the statements run side by side, each as if alone; otherwise as QueryBatch.
  boost::asio::awaitable<std::vector<errors::Result<Rows>>> QuerySideBySide(
      std::stop_token stop, std::span<const Statement> statements) override;

  struct Stats {
    int max_conns = 0;
    int total_conns = 0;  // open or opening
    int idle_conns = 0;
    int waiting = 0;  // callers waiting for a connection
    int running = 0;  // callers holding or sharing one
  };
  Stats GetStats() const;

  class Impl;

 private:
  explicit Pool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace botshelf::pg
