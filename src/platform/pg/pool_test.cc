#include "platform/pg/pool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>

#include "platform/testing/fixtures.h"
#include "platform/testing/run_sync.h"

// These tests need a PostgreSQL server named by the PG* environment (pg_virtualenv).

namespace botshelf::pg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the coroutines that `start` spawns on `threads` threads until all are done.
void RunAll(const std::function<void(asio::io_context&)>& start, int threads = 1) {
  asio::io_context io;
  start(io);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}

template <class T>
T RunOne(std::function<asio::awaitable<T>()> f) {
  std::optional<T> out;
  RunAll([&](asio::io_context& io) {
    asio::co_spawn(io, f(), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
  });
  return std::move(*out);
}

// A name for this test's connections in pg_stat_activity.
std::string AppName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("pooltest_") + info->name() + "_" + std::to_string(::getpid());
}

std::shared_ptr<Pool> MakePool(int max_conns, std::string_view role = "") {
  auto pool = Pool::Create("application_name=" + std::string(role) + AppName() +
                           " pool_max_conns=" + std::to_string(max_conns));
  EXPECT_TRUE(pool.has_value()) << pool.error().Message();
  return *pool;
}

// Connections of this test as the server sees them.
int64_t ServerConnections(Pool& admin) {
  std::string app = AppName();
  return RunOne<int64_t>([&]() -> asio::awaitable<int64_t> {
    auto row = co_await admin.QueryRow(
        {}, "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1", Args(app));
    EXPECT_TRUE(row.has_value()) << row.error().Message();
    co_return row ? row->Get<int64_t>(0).value_or(-1) : -1;
  });
}

asio::awaitable<int32_t> BackendPid(Pool& pool) {
  auto row = co_await pool.QueryRow({}, "SELECT pg_backend_pid()", {});
  EXPECT_TRUE(row.has_value()) << row.error().Message();
  co_return row ? row->Get<int32_t>(0).value_or(-1) : -1;
}

TEST(Pool, CreateOpensNoConnection) {
  // Nothing listens on port 1; creation must still succeed.
  auto pool = Pool::Create("postgres://nobody:pw@127.0.0.1:1/db?connect_timeout=2");
  ASSERT_TRUE(pool.has_value()) << pool.error().Message();
  EXPECT_EQ((*pool)->GetStats().total_conns, 0);
  EXPECT_GE((*pool)->GetStats().max_conns, 4);

  auto got = testing::RunSync((*pool)->QueryRow({}, "SELECT 1", {}));
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), HasSubstr("failed to connect"));
  // libpq's report spans lines; the error is written into one log line.
  EXPECT_THAT(got.error().Message(), Not(HasSubstr("\n")));
  EXPECT_EQ((*pool)->GetStats().total_conns, 0);
}

// A server that takes connections and never says a word: the kernel completes each handshake
// from the listen backlog, and libpq then waits for an answer to its first message.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string Url(std::string_view extra) const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=u dbname=d " +
           std::string(extra);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Opening a connection to a server that never answers ends when connect_timeout is up, or when
// the caller is stopped, and gives the slot back either way.
TEST(Pool, OpeningAConnectionEndsWithItsTimeoutOrItsCaller) {
  SilentServer server;
  struct Case {
    std::string_view name;
    std::string_view settings;
    std::chrono::milliseconds stop_after;  // zero: never stopped
    std::string_view error;
    std::optional<std::string> env_timeout;    // PGCONNECT_TIMEOUT
    std::chrono::milliseconds at_least = 0ms;  // before the caller gets its error
  };
  const Case cases[] = {
      {"timeout", "connect_timeout=2", 0ms, "failed to connect: timeout expired"},
      {"timeout from the environment", "", 0ms, "failed to connect: timeout expired", "2"},
      {"stopped", "", 100ms, "context canceled"},
      {"stopped before the timeout", "connect_timeout=30", 100ms, "context canceled"},
      // As libpq reads it: a second is taken as two, and zero as no timeout at all.
      {"timeout of one second", "connect_timeout=1", 0ms, "failed to connect: timeout expired",
       std::nullopt, 2s},
      {"timeout of zero", "connect_timeout=0", 2500ms, "context canceled"},
      // One in the connection string is refused when the pool is made.
      {"bad timeout from the environment", "", 0ms,
       "failed to connect: invalid integer value \"soon\" for connection option "
       "\"connect_timeout\"",
       "soon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv timeout("PGCONNECT_TIMEOUT", c.env_timeout);
    auto pool = Pool::Create(server.Url(c.settings));
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    std::stop_source source;
    std::optional<errors::Result<Row>> got;
    const auto started = std::chrono::steady_clock::now();
    RunAll([&](asio::io_context& io) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            got = co_await (*pool)->QueryRow(source.get_token(), "SELECT 1", {});
          },
          asio::detached);
      if (c.stop_after > 0ms) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              asio::steady_timer t(co_await asio::this_coro::executor, c.stop_after);
              co_await t.async_wait(asio::use_awaitable);
              source.request_stop();
            },
            asio::detached);
      }
    });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_GE(std::chrono::steady_clock::now() - started, c.at_least);
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error().Message(), c.error);
    EXPECT_EQ((*pool)->GetStats().total_conns, 0);
  }
}

TEST(Pool, CreateRejectsBadSettings) {
  EXPECT_FALSE(Pool::Create("postgres://h/db?pool_max_conns=zero").has_value());
  EXPECT_FALSE(Pool::Create("host=h nosuchoption=1").has_value());
  auto sized = Pool::Create("host=h pool_max_conns=3");
  ASSERT_TRUE(sized.has_value());
  EXPECT_EQ((*sized)->GetStats().max_conns, 3);
}

TEST(Pool, ParametersAndResultsRoundTrip) {
  auto pool = MakePool(2);
  const Timestamp t{std::chrono::sys_days(std::chrono::year(2024) / 2 / 29) + 13h + 5min + 7s +
                    123456us};
  const Timestamp before_2000{std::chrono::sys_days(std::chrono::year(1969) / 7 / 20) + 20h +
                              17min + 1us};
  std::string text = "héllo \"world\"";
  auto row = testing::RunSync(
      pool->QueryRow({},
                     "SELECT $1::text, $2::bool, $3::int4, $4::int8, $5::timestamptz, "
                     "$6::timestamptz, $7::text, $8::varchar, ''::text, (-2)::int2, "
                     "'2024-02-29 13:05:07.123456'::timestamp, 'nm'::name, 'ab'::char(3), "
                     "'294247-01-10 04:00:54.775807+00'::timestamptz, $9::int4, $10::text",
                     Args(text, true, int32_t{-7}, int64_t{1} << 40, t, before_2000, kNull, "v",
                          std::optional<int32_t>(3), std::optional<std::string>())));
  ASSERT_TRUE(row.has_value()) << row.error().Message();
  std::string s, v, empty, name, chars;
  bool b = false;
  int32_t i4 = 0, i2 = 0;
  int64_t i8 = 0;
  Timestamp ts, ts2, local, last;
  std::optional<std::string> absent = "x", absent_too = "x";
  std::optional<int32_t> present;
  ASSERT_TRUE(row->Scan(s, b, i4, i8, ts, ts2, absent, v, empty, i2, local, name, chars, last,
                        present, absent_too)
                  .has_value());
  EXPECT_EQ(s, text);
  EXPECT_TRUE(b);
  EXPECT_EQ(i4, -7);
  EXPECT_EQ(i8, int64_t{1} << 40);
  EXPECT_EQ(ts, t);
  EXPECT_EQ(ts2, before_2000);
  EXPECT_EQ(absent, std::nullopt);
  EXPECT_EQ(v, "v");
  EXPECT_EQ(empty, "");
  EXPECT_EQ(i2, -2);
  EXPECT_EQ(local, t);  // a timestamp without zone is taken as UTC
  EXPECT_EQ(name, "nm");
  EXPECT_EQ(chars, "ab ");
  EXPECT_EQ(last, Timestamp::max());  // the last instant a Timestamp holds
  EXPECT_EQ(present, 3);
  EXPECT_EQ(absent_too, std::nullopt);
}

// Parameters without a cast in the statement take the type of the value they were made from.
TEST(Pool, ParametersAreDeclaredWithTheirOwnTypes) {
  auto pool = MakePool(1);
  const Timestamp t{std::chrono::sys_days(std::chrono::year(2024) / 1 / 1)};
  auto row = testing::RunSync(
      pool->QueryRow({},
                     "SELECT pg_typeof($1)::text, pg_typeof($2)::text, pg_typeof($3)::text, "
                     "pg_typeof($4)::text, pg_typeof($5)::text",
                     Args("x", true, int32_t{1}, int64_t{1}, t)));
  ASSERT_TRUE(row.has_value()) << row.error().Message();
  std::string a, b, c, d, e;
  ASSERT_TRUE(row->Scan(a, b, c, d, e).has_value());
  EXPECT_EQ(a, "text");
  EXPECT_EQ(b, "boolean");
  EXPECT_EQ(c, "integer");
  EXPECT_EQ(d, "bigint");
  EXPECT_EQ(e, "timestamp with time zone");
}

// The server decides a parameter's type; a value of another type is converted, not sent as
// bytes the server would misread.
TEST(Pool, ParametersAdaptToTheServersTypes) {
  auto pool = MakePool(1);
  auto row = testing::RunSync(
      pool->QueryRow({}, "SELECT $1::int8, $2::int2, ($3::numeric * 2)::text, $4::date::text",
                     Args(int32_t{5}, int64_t{300}, "1.25", "2024-03-01")));
  ASSERT_TRUE(row.has_value()) << row.error().Message();
  int64_t a = 0;
  int32_t b = 0;
  std::string c, d;
  ASSERT_TRUE(row->Scan(a, b, c, d).has_value());
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 300);
  EXPECT_EQ(c, "2.50");
  EXPECT_EQ(d, "2024-03-01");

  auto overflow = testing::RunSync(pool->QueryRow({}, "SELECT $1::int2", Args(int32_t{40000})));
  ASSERT_FALSE(overflow.has_value());
  EXPECT_THAT(overflow.error().Message(), HasSubstr("out of range"));

  // The same statement first seen with a NULL still takes a value later; a NULL leaves its
  // type to the server, which infers it where the statement gives none.
  for (std::string_view sql : {"SELECT $1::int4 + 1", "SELECT 1 + $1"}) {
    for (Param p : {Param(kNull), Param(int32_t{9})}) {
      SCOPED_TRACE(sql);
      auto r = testing::RunSync(pool->QueryRow({}, sql, Args(p)));
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->Get<std::optional<int32_t>>(0).value(),
                p.IsNull() ? std::nullopt : std::optional<int32_t>(10));
    }
  }

  ASSERT_TRUE(
      testing::RunSync(pool->QueryRow({}, "SELECT $1::int4", Args(int32_t{1}))).has_value());
  auto wrong_count =
      testing::RunSync(pool->QueryRow({}, "SELECT $1::int4", Args(int32_t{1}, int32_t{2})));
  ASSERT_FALSE(wrong_count.has_value());
  EXPECT_THAT(wrong_count.error().Message(), HasSubstr("expected 1 arguments, got 2"));
}

TEST(Pool, ReadersRefuseWhatDoesNotFit) {
  auto pool = MakePool(1);
  auto row = testing::RunSync(
      pool->QueryRow({},
                     "SELECT NULL::text, 5000000000::int8, 'x'::text, 1::int4, "
                     "'294270-01-01 00:00:00+00'::timestamptz, 'infinity'::timestamptz, "
                     "'-infinity'::timestamptz, (-5000000000)::int8",
                     {}));
  ASSERT_TRUE(row.has_value()) << row.error().Message();
  struct Case {
    const char* what;
    errors::Status st;
    const char* want;
  };
  std::string s;
  int32_t i = 0;
  int64_t l = 0;
  bool b = false;
  std::optional<std::string> os;
  Timestamp t;
  const Case cases[] = {
      {"NULL into text", row->rows().Read(0, 0, s), "NULL"},
      {"int8 beyond int32", row->rows().Read(0, 1, i), "out of range"},
      {"text into int64", row->rows().Read(0, 2, l), "type OID 25"},
      {"int4 into text", row->rows().Read(0, 3, s), "type OID 23"},
      {"int4 into bool", row->rows().Read(0, 3, b), "type OID 23 into bool"},
      {"text into timestamp", row->rows().Read(0, 2, t), "type OID 25 into timestamp"},
      {"too few targets", row->Scan(os, l), "number of targets"},
      {"row past the end", row->rows().Scan(1, s, l, s, i, t, t, t, l), "row 1 out of range"},
      {"row before the start", row->rows().Scan(-1, s, l, s, i, t, t, t, l), "row -1 out of range"},
      {"negative row", row->rows().Read(-1, 0, s), "no field at row -1"},
      {"negative column", row->rows().Read(0, -1, s), "no field at row 0, column -1"},
      {"column past the end", row->rows().Read(0, 8, s), "no field at row 0, column 8"},
      {"column past the end into an optional", row->rows().Read(0, 8, os), "no field at row 0"},
      {"row past the end into an optional", row->rows().Read(1, 0, os), "no field at row 1"},
      {"timestamp past 1970's microseconds", row->rows().Read(0, 4, t), "out of range"},
      {"infinite timestamp", row->rows().Read(0, 5, t), "infinite timestamps"},
      {"minus infinity", row->rows().Read(0, 6, t), "infinite timestamps"},
      {"int8 below int32", row->rows().Read(0, 7, i), "-5000000000 is out of range for int32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.st.has_value());
    EXPECT_THAT(c.st.error().Message(), HasSubstr(c.want));
  }
  EXPECT_TRUE(row->rows().Read(0, 0, os).has_value());
  EXPECT_EQ(os, std::nullopt);
  auto got = row->Get<int32_t>(1);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), HasSubstr("out of range for int32"));
}

// A result made by hand, one row of one column per field, for values the server does not send.
struct Field {
  Oid type;
  int format;
  std::string bytes;
};

Rows MadeResult(const std::vector<Field>& fields) {
  PGresult* r = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
  std::vector<PGresAttDesc> attrs;
  for (const Field& f : fields) {
    attrs.push_back({.name = const_cast<char*>("c"),
                     .tableid = 0,
                     .columnid = 0,
                     .format = f.format,
                     .typid = f.type,
                     .typlen = -1,
                     .atttypmod = -1});
  }
  EXPECT_EQ(PQsetResultAttrs(r, static_cast<int>(attrs.size()), attrs.data()), 1);
  for (int i = 0; i < static_cast<int>(fields.size()); ++i) {
    EXPECT_EQ(PQsetvalue(r, 0, i, const_cast<char*>(fields[i].bytes.data()),
                         static_cast<int>(fields[i].bytes.size())),
              1);
  }
  return Rows(r);
}

TEST(Rows, RefuseFieldsOfTheWrongLengthOrForm) {
  const Rows rows = MadeResult({
      {kBoolOid, 1, std::string("\0\1", 2)},
      {kInt4Oid, 1, std::string(8, '\0')},
      {kInt8Oid, 1, std::string(4, '\0')},
      {kTimestamptzOid, 1, std::string(4, '\0')},
      {kInt4Oid, 0, "12"},
      {kBoolOid, 1, ""},
      {kTimestamptzOid, 1, std::string(12, '\0')},
  });
  bool b = false;
  int32_t i = 0;
  int64_t l = 0;
  Timestamp t;
  struct Case {
    const char* what;
    errors::Status st;
    const char* want;
  };
  const Case cases[] = {
      {"bool of two bytes", rows.Read(0, 0, b), "column 0 (c): unexpected binary length 2"},
      {"int4 of eight bytes", rows.Read(0, 1, i), "unexpected binary length 8"},
      {"int8 of four bytes", rows.Read(0, 2, l), "unexpected binary length 4"},
      {"timestamp of four bytes", rows.Read(0, 3, t), "unexpected binary length 4"},
      {"text form", rows.Read(0, 4, i), "column 4 (c) is not in binary format"},
      {"empty bool", rows.Read(0, 5, b), "unexpected binary length 0"},
      {"timestamp of twelve bytes", rows.Read(0, 6, t), "unexpected binary length 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.st.has_value());
    EXPECT_THAT(c.st.error().Message(), HasSubstr(c.want));
  }
}

TEST(CommandTag, RowsAffectedIsTheTagsLastNumber) {
  const std::pair<const char*, int64_t> cases[] = {
      {"INSERT 0 5", 5}, {"UPDATE 12", 12}, {"BEGIN", 0}, {"", 0}, {"UPDATE 1x", 0}};
  for (const auto& [tag, want] : cases) {
    EXPECT_EQ(CommandTag{tag}.RowsAffected(), want) << tag;
  }
}

TEST(Pool, NoRowsAndServerErrorsAreToldApart) {
  auto pool = MakePool(1);
  auto none = testing::RunSync(pool->QueryRow({}, "SELECT 1 WHERE false", {}));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(errors::Is(none.error(), ErrNoRows));
  EXPECT_EQ(none.error().Message(), "no rows in result set");

  auto many = testing::RunSync(pool->Query({}, "SELECT 1 WHERE false", {}));
  ASSERT_TRUE(many.has_value());
  EXPECT_TRUE(many->Empty());

  auto bad = testing::RunSync(pool->QueryRow({}, "SELECT 1/0", {}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(errors::Is(bad.error(), ErrNoRows));
  EXPECT_EQ(bad.error().Code(), "22012");
  EXPECT_EQ(bad.error().Message(), "ERROR: division by zero (SQLSTATE 22012)");

  auto syntax = testing::RunSync(pool->Exec({}, "SELEC 1", {}));
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().Code(), "42601");

  // The connection is still good after failures.
  auto ok = testing::RunSync(pool->Exec({}, "SELECT 1", {}));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->text, "SELECT 1");
  EXPECT_EQ(ok->RowsAffected(), 1);
  EXPECT_EQ(pool->GetStats().total_conns, 1);
}

TEST(Pool, PreparesEachStatementOncePerConnection) {
  auto pool = MakePool(1);
  const std::string sql = "SELECT $1::int4 * 2";
  // A batch that holds it twice, on a connection that has yet to prepare it.
  const Param five[] = {int32_t{5}};
  const Statement twice[] = {{sql, five}, {sql, five}};
  for (const auto& r : testing::RunSync(pool->QueryBatch({}, twice))) {
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Get<int32_t>(0, 0).value(), 10);
  }
  for (int i = 0; i < 3; ++i) {
    auto r = testing::RunSync(pool->QueryRow({}, sql, Args(int32_t{i})));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Get<int32_t>(0).value(), i * 2);
  }
  auto count = testing::RunSync(pool->QueryRow(
      {}, "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1", Args(sql)));
  ASSERT_TRUE(count.has_value()) << count.error().Message();
  EXPECT_EQ(count->Get<int64_t>(0).value(), 1);
}

// (Re)creates `table` as one int4 column `v` holding 7.
void MakeSevenTable(Pool& admin, const std::string& table) {
  for (const std::string& sql :
       {"DROP TABLE IF EXISTS " + table, "CREATE TABLE " + table + " (v int4)",
        "INSERT INTO " + table + " VALUES (7)"}) {
    auto r = testing::RunSync(admin.Exec({}, sql, {}));
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }
}

// A statement the connection prepared before a change that leaves its prepared form unusable
// is prepared again, and the caller gets its result.
TEST(Pool, StaleStatementsArePreparedAgain) {
  const std::string table = "pooltest_stale_" + std::to_string(::getpid());
  const std::string select = "SELECT v FROM " + table;
  struct Case {
    std::string_view name;
    std::string change;
    bool by_admin;  // made on another connection, or on the pool's own one
  };
  const Case cases[] = {
      {"a column's type changed", "ALTER TABLE " + table + " ALTER v TYPE int8", true},
      {"the prepared statements dropped", "DEALLOCATE ALL", false},
  };
  auto admin = MakePool(1, "admin_");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(MakeSevenTable(*admin, table));
    auto pool = MakePool(1);
    ASSERT_TRUE(testing::RunSync(pool->QueryRow({}, select, {})).has_value());
    auto changed = testing::RunSync((c.by_admin ? admin : pool)->Exec({}, c.change, {}));
    ASSERT_TRUE(changed.has_value()) << changed.error().Message();
    for (int i = 0; i < 2; ++i) {
      auto got = testing::RunSync(pool->QueryRow({}, select, {}));
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->Get<int64_t>(0).value_or(-1), 7);
    }
    EXPECT_EQ(pool->GetStats().total_conns, 1) << "the connection was kept";
  }
  ASSERT_TRUE(testing::RunSync(admin->Exec({}, "DROP TABLE " + table, {})).has_value());
}

// A statement whose prepared form went stale is prepared again on a connection shared with a
// caller on another thread, which, leaving, looks into the connection's prepared statements to
// place the next waiter. Every caller gets its result (and ThreadSanitizer sees no race).
TEST(Pool, StaleStatementPreparedAgainBesideACallerOnAnotherThread) {
  const std::string table = "pooltest_stale_race_" + std::to_string(::getpid());
  const std::string select = "SELECT v FROM " + table;
  constexpr std::string_view kHold = "SELECT 1 FROM pg_sleep(0.2)";
  constexpr std::string_view kQuick = "SELECT 2";
  auto admin = MakePool(1, "admin_");
  int failures = 0;
  for (int round = 0; round < 4; ++round) {
    ASSERT_NO_FATAL_FAILURE(MakeSevenTable(*admin, table));
    auto pool = MakePool(1);
    ASSERT_TRUE(testing::RunSync(pool->QueryRow({}, select, {})).has_value());
    ASSERT_TRUE(testing::RunSync(pool->QueryRow({}, kHold, {})).has_value());
    ASSERT_TRUE(testing::RunSync(pool->QueryRow({}, kQuick, {})).has_value());
    asio::io_context a, b, c;
    asio::co_spawn(
        a,
        [&]() -> asio::awaitable<void> {
          auto r = co_await pool->QueryRow({}, kHold, {});
          EXPECT_TRUE(r.has_value()) << r.error().Message();
        },
        asio::detached);
    std::optional<errors::Result<Row>> got[3];
    struct W {
      asio::io_context* io;
      std::chrono::milliseconds at;
      std::string_view sql;
    };
    W ws[3] = {{&b, 80ms, select}, {&c, 110ms, kQuick}, {&b, 140ms, select}};
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          *ws[i].io,
          [&, i]() -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, ws[i].at);
            co_await t.async_wait(asio::use_awaitable);
            got[i] = co_await pool->QueryRow({}, ws[i].sql, {});
          },
          asio::detached);
    }
    std::thread alter([&] {
      std::this_thread::sleep_for(30ms);
      auto r = testing::RunSync(admin->Exec({}, "ALTER TABLE " + table + " ALTER v TYPE int8", {}));
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    });
    std::thread ta([&] { a.run(); });
    std::thread tb([&] { b.run(); });
    c.run();
    tb.join();
    ta.join();
    alter.join();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(got[i].has_value());
      if (!got[i]->has_value()) {
        ++failures;
        ADD_FAILURE() << "round " << round << " caller " << i << ": " << got[i]->error().Message();
      }
    }
  }
  EXPECT_EQ(failures, 0);
  ASSERT_TRUE(testing::RunSync(admin->Exec({}, "DROP TABLE " + table, {})).has_value());
}

TEST(Pool, DropsBrokenConnectionsAndRecovers) {
  auto pool = MakePool(1);
  auto admin = MakePool(1, "admin_");
  int32_t first = testing::RunSync(BackendPid(*pool));
  ASSERT_GT(first, 0);

  // Killed while idle: the next statement gets a fresh connection without failing.
  auto killed =
      testing::RunSync(admin->QueryRow({}, "SELECT pg_terminate_backend($1, 5000)", Args(first)));
  ASSERT_TRUE(killed.has_value()) << killed.error().Message();
  int32_t second = testing::RunSync(BackendPid(*pool));
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);

  // Killed during a statement: that statement fails, the next one works.
  auto suicide =
      testing::RunSync(pool->QueryRow({}, "SELECT pg_terminate_backend(pg_backend_pid())", {}));
  EXPECT_FALSE(suicide.has_value());
  int32_t third = testing::RunSync(BackendPid(*pool));
  EXPECT_GT(third, 0);
  EXPECT_NE(third, second);
  EXPECT_EQ(pool->GetStats().total_conns, 1);
}

// A statement that leaves a transaction open takes its connection with it: the next statement
// does not run inside that transaction.
TEST(Pool, ConnectionLeftInATransactionIsDropped) {
  auto pool = MakePool(1);
  auto begun = testing::RunSync(pool->Exec({}, "BEGIN", {}));
  ASSERT_TRUE(begun.has_value()) << begun.error().Message();
  auto failed = testing::RunSync(pool->Exec({}, "SELECT 1/0", {}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Code(), "22012");
  // Inside the transaction that failed, this would be refused.
  auto after = testing::RunSync(pool->QueryRow({}, "SELECT 7", {}));
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  EXPECT_EQ(after->Get<int32_t>(0).value_or(-1), 7);
  EXPECT_EQ(pool->GetStats().total_conns, 1);
}

// The connections name themselves in pg_stat_activity unless the connection string names them.
TEST(Pool, ConnectionsNameThemselves) {
  testing::ScopedEnv no_name("PGAPPNAME", std::nullopt);
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "botshelf"},
      {"application_name=mine", "mine"},
      {"fallback_application_name=other", "other"},
  };
  for (const auto& [settings, want] : cases) {
    SCOPED_TRACE(settings);
    auto pool = Pool::Create(settings);
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    auto r =
        testing::RunSync((*pool)->QueryRow({}, "SELECT current_setting('application_name')", {}));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Get<std::string>(0).value_or(""), want);
  }
}

// With every connection busy, callers queue and are served in arrival order.
TEST(Pool, WaitsInOrderWhenAllConnectionsAreBusy) {
  auto pool = MakePool(1);
  std::mutex mu;
  // (when the server ran the statement, caller): the order in which callers got the
  // connection, which their own completions, racing on four threads, need not show.
  std::vector<std::pair<int64_t, int>> order;
  std::vector<int32_t> pids;
  RunAll(
      [&](asio::io_context& io) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              auto r = co_await pool->QueryRow(
                  {},
                  "SELECT pg_backend_pid(), (extract(epoch FROM clock_timestamp()) * 1e6)::int8 "
                  "FROM pg_sleep(0.3)",
                  {});
              EXPECT_TRUE(r.has_value()) << r.error().Message();
              std::lock_guard lock(mu);
              order.emplace_back(r ? r->Get<int64_t>(1).value_or(-1) : -1, 0);
              if (r) pids.push_back(r->Get<int32_t>(0).value_or(-1));
            },
            asio::detached);
        for (int i = 1; i <= 3; ++i) {
          asio::co_spawn(
              io,
              [&, i]() -> asio::awaitable<void> {
                // Arrive one after another while the first statement runs.
                asio::steady_timer t(co_await asio::this_coro::executor, 50ms * i);
                co_await t.async_wait(asio::use_awaitable);
                auto r = co_await pool->QueryRow(
                    {},
                    "SELECT pg_backend_pid(), (extract(epoch FROM clock_timestamp()) * 1e6)::int8",
                    {});
                EXPECT_TRUE(r.has_value()) << r.error().Message();
                std::lock_guard lock(mu);
                order.emplace_back(r ? r->Get<int64_t>(1).value_or(-1) : -1, i);
                if (r) pids.push_back(r->Get<int32_t>(0).value_or(-1));
              },
              asio::detached);
        }
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              asio::steady_timer t(co_await asio::this_coro::executor, 250ms);
              co_await t.async_wait(asio::use_awaitable);
              EXPECT_EQ(pool->GetStats().waiting, 3);
            },
            asio::detached);
      },
      4);
  std::sort(order.begin(), order.end());
  std::vector<int> callers;
  for (const auto& [at, caller] : order) callers.push_back(caller);
  EXPECT_EQ(callers, (std::vector<int>{0, 1, 2, 3}));
  ASSERT_EQ(pids.size(), 4u);
  for (int32_t p : pids) EXPECT_EQ(p, pids[0]);
  EXPECT_EQ(pool->GetStats().total_conns, 1);
  EXPECT_EQ(pool->GetStats().waiting, 0);
}

TEST(Pool, ManyConcurrentStatementsShareTheConnections) {
  auto pool = MakePool(3);
  std::atomic<int> ok{0};
  RunAll(
      [&](asio::io_context& io) {
        for (int i = 0; i < 300; ++i) {
          asio::co_spawn(
              asio::make_strand(io),
              [&, i]() -> asio::awaitable<void> {
                auto r = co_await pool->QueryRow({}, "SELECT $1::int4 + 1", Args(int32_t{i}));
                if (r && r->Get<int32_t>(0).value_or(-1) == i + 1) ++ok;
              },
              asio::detached);
        }
      },
      6);
  EXPECT_EQ(ok.load(), 300);
  auto stats = pool->GetStats();
  EXPECT_LE(stats.total_conns, 3);
  EXPECT_EQ(stats.idle_conns, stats.total_conns);
}

// Callers on the context that uses the only connection join it behind a statement that has
// only just gone out, up to eight of them; the rest wait for their turn. After a slow statement
// only the place behind the one running is taken, and the rest wait. Every caller gets its own
// result, all from the one server process.
TEST(Pool, CallersOnOneContextShareABusyConnection) {
  const std::string sql = "SELECT $1::int4, pg_backend_pid() FROM pg_sleep($2::int4 / 1000.0)";
  struct Case {
    const char* name;
    int32_t warm_ms;  // what the connection ran last
    int running, waiting;
  };
  for (const Case& c :
       {Case{"after a quick statement", 0, 8, 12}, Case{"after a slow statement", 20, 2, 18}}) {
    SCOPED_TRACE(c.name);
    auto pool = MakePool(1);
    // A loaded machine can make a quick statement, or the callers' arrival, take a millisecond:
    // such a round is run again.
    for (int attempt = 0; attempt < 10; ++attempt) {
      auto warm_start = std::chrono::steady_clock::now();
      ASSERT_TRUE(
          testing::RunSync(pool->QueryRow({}, sql, Args(int32_t{-1}, c.warm_ms))).has_value());
      bool stalled = c.warm_ms == 0 && std::chrono::steady_clock::now() - warm_start >= 1ms;
      std::vector<int32_t> values, pids;
      Pool::Stats seen;
      std::chrono::steady_clock::time_point first_sent;
      RunAll([&](asio::io_context& io) {
        for (int i = 0; i < 20; ++i) {
          asio::co_spawn(
              io,
              [&, i]() -> asio::awaitable<void> {
                if (i == 0) first_sent = std::chrono::steady_clock::now();
                auto r = co_await pool->QueryRow({}, sql, Args(int32_t{i}, int32_t{50}));
                EXPECT_TRUE(r.has_value()) << r.error().Message();
                if (!r) co_return;
                values.push_back(r->Get<int32_t>(0).value_or(-1));
                pids.push_back(r->Get<int32_t>(1).value_or(-1));
              },
              asio::detached);
        }
        // Runs once every caller has sent its statement or queued for the connection.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              seen = pool->GetStats();
              if (std::chrono::steady_clock::now() - first_sent >= 1ms) stalled = true;
              co_return;
            },
            asio::detached);
      });
      std::sort(values.begin(), values.end());
      std::vector<int32_t> want(20);
      std::iota(want.begin(), want.end(), 0);
      EXPECT_EQ(values, want);
      ASSERT_FALSE(pids.empty());
      for (int32_t p : pids) EXPECT_EQ(p, pids[0]);
      auto stats = pool->GetStats();
      EXPECT_EQ(stats.total_conns, 1);
      EXPECT_EQ(stats.idle_conns, 1);
      EXPECT_EQ(stats.running, 0);
      if (c.warm_ms == 0 && stalled) continue;
      EXPECT_EQ(seen.running, c.running);
      EXPECT_EQ(seen.waiting, c.waiting);
      break;
    }
  }
}

// A caller whose thread uses a busy connection, with another connection idle on the same
// thread: behind a statement that has only just gone out it joins the busy one, whose server
// process is already at work; behind one that has run for a while, or after a slow one, it
// takes the idle one rather than wait.
TEST(Pool, CallersJoinABusyConnectionOnlyBehindAQuickStatement) {
  constexpr std::string_view kPidAfter = "SELECT pg_backend_pid() FROM pg_sleep($1::int4 / 1000.0)";
  struct Case {
    const char* name;
    int32_t warm_ms;                         // what the connections ran last
    std::chrono::milliseconds second_after;  // when the second caller comes
    bool joins;
  };
  for (const Case& c : {Case{"behind a statement just sent", 0, 0ms, true},
                        Case{"behind a statement running for 50 ms", 0, 50ms, false},
                        Case{"behind a statement just sent after one of 20 ms", 20, 0ms, false}}) {
    SCOPED_TRACE(c.name);
    auto pool = MakePool(2);
    // A loaded machine can make a quick statement take a millisecond: a round in which the
    // connections' last statements or the gap between the two callers took that long is run
    // again.
    for (int attempt = 0; attempt < 10; ++attempt) {
      int32_t first_pid = -1, second_pid = -1;
      bool second_done_first = false, stalled = false;
      RunAll([&](asio::io_context& io) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              // Both connections open on this thread and get the statement prepared; the
              // second caller cannot join the first while it is still opening.
              auto open = [&]() -> asio::awaitable<void> {
                auto r = co_await pool->QueryRow({}, kPidAfter, Args(int32_t{0}));
                EXPECT_TRUE(r.has_value()) << r.error().Message();
              };
              auto ex = co_await asio::this_coro::executor;
              co_await asio::experimental::make_parallel_group(
                  asio::co_spawn(ex, open(), asio::deferred),
                  asio::co_spawn(ex, open(), asio::deferred))
                  .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
              // Then each runs the case's last statement; side by side, they take one each.
              const auto warm_args = Args(c.warm_ms);
              const Statement warm[] = {{kPidAfter, warm_args}, {kPidAfter, warm_args}};
              auto warm_start = std::chrono::steady_clock::now();
              for (const auto& r : co_await pool->QuerySideBySide({}, warm)) {
                EXPECT_TRUE(r.has_value()) << r.error().Message();
              }
              stalled = c.warm_ms == 0 && std::chrono::steady_clock::now() - warm_start >= 1ms;
              EXPECT_EQ(pool->GetStats().idle_conns, 2);

              auto sent = std::chrono::steady_clock::now();
              auto second = [&]() -> asio::awaitable<void> {
                if (c.second_after > 0ms) {
                  asio::steady_timer t(co_await asio::this_coro::executor, c.second_after);
                  co_await t.async_wait(asio::use_awaitable);
                } else if (std::chrono::steady_clock::now() - sent >= 1ms) {
                  stalled = true;
                }
                auto r = co_await pool->QueryRow({}, kPidAfter, Args(int32_t{0}));
                EXPECT_TRUE(r.has_value()) << r.error().Message();
                if (r) second_pid = r->Get<int32_t>(0).value_or(-1);
                second_done_first = first_pid == -1;
              };
              asio::co_spawn(ex, second(), asio::detached);
              auto r = co_await pool->QueryRow({}, kPidAfter, Args(int32_t{200}));
              EXPECT_TRUE(r.has_value()) << r.error().Message();
              if (r) first_pid = r->Get<int32_t>(0).value_or(-1);
            },
            asio::detached);
      });
      if (c.joins && stalled) continue;
      ASSERT_NE(first_pid, -1);
      ASSERT_NE(second_pid, -1);
      EXPECT_EQ(first_pid == second_pid, c.joins) << first_pid << " and " << second_pid;
      // Joined, it is answered right after the first; on a connection of its own, long before.
      if (!c.joins) {
        EXPECT_TRUE(second_done_first);
      }
      EXPECT_EQ(pool->GetStats().total_conns, 2);
      break;
    }
  }
}

// One statement text for callers that share a connection: it gives back $1 after sleeping $2
// milliseconds on the server.
constexpr std::string_view kValueAfter = "SELECT $1::int4 FROM pg_sleep($2::int4 / 1000.0)";

// A pool of one connection that has kValueAfter prepared, so that callers can join it.
std::shared_ptr<Pool> OneWarmConnection() {
  auto pool = MakePool(1);
  auto warm = testing::RunSync(pool->QueryRow({}, kValueAfter, Args(int32_t{0}, int32_t{0})));
  EXPECT_TRUE(warm.has_value()) << warm.error().Message();
  return pool;
}

// Starts a caller on `io` that runs kValueAfter and keeps its result in `out`.
void StartValueAfter(asio::io_context& io, Pool& pool, std::stop_token stop, int32_t value,
                     int32_t ms, std::optional<errors::Result<Row>>& out) {
  asio::co_spawn(
      io,
      [&pool, stop, value, ms, &out]() -> asio::awaitable<void> {
        out = co_await pool.QueryRow(stop, kValueAfter, Args(value, ms));
      },
      asio::detached);
}

// A stopped caller's statement at the head of a shared connection is cancelled on the server;
// the callers behind it get their results at once rather than after it.
TEST(Pool, StoppedStatementAheadOfOthersIsCancelled) {
  auto pool = OneWarmConnection();
  std::stop_source stop;
  std::optional<errors::Result<Row>> stuck, behind[2];
  const auto started = std::chrono::steady_clock::now();
  RunAll([&](asio::io_context& io) {
    StartValueAfter(io, *pool, stop.get_token(), 1, 30000, stuck);
    for (int i = 0; i < 2; ++i) StartValueAfter(io, *pool, {}, 2 + i, 0, behind[i]);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
          co_await t.async_wait(asio::use_awaitable);
          // The first caller behind always takes the place behind the stopped one. The second
          // joins too when it came within a millisecond of the stopped statement's start;
          // otherwise, on a loaded machine, it waits for the connection.
          const auto stats = pool->GetStats();
          EXPECT_GE(stats.running, 2) << "the callers behind did not join";
          EXPECT_EQ(stats.running + stats.waiting, 3);
          stop.request_stop();
        },
        asio::detached);
  });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_TRUE(stuck.has_value());
  ASSERT_FALSE(stuck->has_value());
  EXPECT_TRUE(errors::Is(stuck->error(), ErrCanceled)) << stuck->error().Message();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(behind[i].has_value());
    ASSERT_TRUE(behind[i]->has_value()) << behind[i]->error().Message();
    EXPECT_EQ((*behind[i])->Get<int32_t>(0).value_or(-1), 2 + i);
  }
  auto stats = pool->GetStats();
  EXPECT_EQ(stats.total_conns, 1);
  EXPECT_EQ(stats.idle_conns, 1);
}

// The server process of a connection that two callers share goes away. A caller that comes
// while the second of them has yet to leave the connection passes it over and gets a fresh one.
TEST(Pool, BrokenSharedConnectionIsNotJoined) {
  auto pool = OneWarmConnection();
  auto admin = MakePool(1, "admin_");
  const int32_t pid = testing::RunSync(BackendPid(*pool));
  ASSERT_GT(pid, 0);
  std::optional<errors::Result<Row>> first, second, next;
  std::thread killer;
  RunAll([&](asio::io_context& io) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          first = co_await pool->QueryRow({}, kValueAfter, Args(int32_t{1}, int32_t{30000}));
          // On the same thread, before the second caller has been woken up to leave.
          next = co_await pool->QueryRow({}, kValueAfter, Args(int32_t{3}, int32_t{0}));
        },
        asio::detached);
    StartValueAfter(io, *pool, {}, 2, 30000, second);
    killer = std::thread([&] {
      for (int i = 0; i < 10000 && pool->GetStats().running != 2; ++i) {
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_EQ(pool->GetStats().running, 2);
      auto k = testing::RunSync(admin->QueryRow({}, "SELECT pg_terminate_backend($1)", Args(pid)));
      EXPECT_TRUE(k.has_value()) << k.error().Message();
    });
  });
  killer.join();
  ASSERT_TRUE(first && second && next);
  EXPECT_FALSE(first->has_value());
  EXPECT_FALSE(second->has_value());
  ASSERT_TRUE(next->has_value()) << next->error().Message();
  EXPECT_EQ((*next)->Get<int32_t>(0).value_or(-1), 3);
  EXPECT_EQ(pool->GetStats().total_conns, 1);
}

// The server may have finished a stopped caller's statement and started the next one, another
// caller's, by the time the cancel request arrives. That statement is sent again and
// succeeds.
TEST(Pool, StrayCancelRequestDoesNotFailAnotherCallersStatement) {
  auto pool = OneWarmConnection();
  std::stop_source stop;
  std::optional<errors::Result<Row>> first, second;
  std::thread stopper;
  RunAll([&](asio::io_context& io) {
    StartValueAfter(io, *pool, stop.get_token(), 1, 100, first);
    StartValueAfter(io, *pool, {}, 2, 1000, second);
    // Holds the only thread from 50 to 450 ms, so the first result lies unread while the
    // server runs the second statement; the first caller is stopped in that time.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
          co_await t.async_wait(asio::use_awaitable);
          stopper = std::thread([&] {
            std::this_thread::sleep_for(250ms);
            stop.request_stop();
          });
          std::this_thread::sleep_for(400ms);
        },
        asio::detached);
  });
  stopper.join();
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->has_value()) << second->error().Message();
  EXPECT_EQ((*second)->Get<int32_t>(0).value_or(-1), 2);
  // The first statement had finished on the server: its result is as good as a cancellation.
  ASSERT_TRUE(first.has_value());
  if (first->has_value()) {
    EXPECT_EQ((*first)->Get<int32_t>(0).value_or(-1), 1);
  } else {
    EXPECT_TRUE(errors::Is(first->error(), ErrCanceled)) << first->error().Message();
  }
  EXPECT_EQ(pool->GetStats().idle_conns, 1);
}

// A connection goes to the next waiter on the thread that finished with it rather than to the
// first in line; a caller on a thread without connections must still get its turn while
// another thread keeps the pool busy.
TEST(Pool, CallersOnABusyThreadDoNotStarveAnotherOne) {
  auto pool = MakePool(1);
  asio::io_context busy, quiet;
  std::atomic<bool> done{false};
  std::atomic<int> busy_statements{0};
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        busy,
        [&]() -> asio::awaitable<void> {
          while (!done) {
            auto r = co_await pool->QueryRow({}, "SELECT 1", {});
            EXPECT_TRUE(r.has_value()) << r.error().Message();
            ++busy_statements;
          }
        },
        asio::detached);
  }
  // Ends the busy loop whatever happens, so that a starved caller fails the test instead of
  // hanging it.
  std::atomic<bool> gave_up{false};
  asio::steady_timer limit(quiet, 10s);
  limit.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    gave_up = true;
    done = true;
  });
  std::optional<errors::Result<Row>> quiet_result;
  asio::co_spawn(
      quiet,
      [&]() -> asio::awaitable<void> {
        // Arrive once the busy thread has the connection and a queue of its own.
        asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
        co_await t.async_wait(asio::use_awaitable);
        quiet_result = co_await pool->QueryRow({}, "SELECT 2", {});
        done = true;
        limit.cancel();
      },
      asio::detached);
  std::thread busy_thread([&] { busy.run(); });
  quiet.run();
  busy_thread.join();
  EXPECT_FALSE(gave_up) << "the quiet thread's caller was served only once the busy one stopped";
  ASSERT_TRUE(quiet_result.has_value());
  ASSERT_TRUE(quiet_result->has_value()) << quiet_result->error().Message();
  EXPECT_EQ((*quiet_result)->Get<int32_t>(0).value_or(-1), 2);
  EXPECT_GT(busy_statements.load(), 0);
}
// Runs `sql` and stops its token after `after`, the way a request whose client went away is
// stopped from the connection's I/O thread.
asio::awaitable<errors::Result<Row>> RunAndStop(Pool& pool, std::string_view sql,
                                                std::chrono::milliseconds after) {
  auto source = std::make_shared<std::stop_source>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [source, after]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, after);
        co_await t.async_wait(asio::use_awaitable);
        source->request_stop();
      },
      asio::detached);
  co_return co_await pool.QueryRow(source->get_token(), sql, {});
}

// The server drops a cancel request that reaches the backend before the statement has started,
// and the statement then runs on. One still running a while after its cancel request went
// through gets another. This statement swallows the first, as a dropped request would leave it.
TEST(Pool, StatementStillRunningAfterItsCancelGetsAnother) {
  auto pool = MakePool(1);
  const auto started = std::chrono::steady_clock::now();
  auto r = testing::RunSync(
      RunAndStop(*pool,
                 "DO $$ BEGIN "
                 "BEGIN PERFORM pg_sleep(30); EXCEPTION WHEN query_canceled THEN NULL; END; "
                 "PERFORM pg_sleep(30); END $$",
                 std::chrono::milliseconds(50)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  auto after = testing::RunSync(pool->QueryRow({}, "SELECT 'still fine'::text", {}));
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  EXPECT_EQ(after->Get<std::string>(0).value(), "still fine");
}

// A statement runs once: one whose caller was stopped, while it ran or before it went out, is not
// sent again, nor one that raised by itself the SQLSTATE of a prepared form gone stale. The
// statement first advances a sequence, which counts its runs.
TEST(Pool, FailedStatementsAreNotSentAgain) {
  const std::string seq = "pooltest_runs_" + std::to_string(::getpid());
  auto admin = MakePool(1, "admin_");
  auto runs = [&]() -> int64_t {
    auto r = testing::RunSync(admin->QueryRow(
        {}, "SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM " + seq, {}));
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? r->Get<int64_t>(0).value_or(-1) : -1;
  };
  enum class Stop { kNever, kWhileRunning, kWhilePreparing };
  struct Case {
    std::string_view name;
    std::string_view then;  // what the statement does after advancing the sequence
    Stop stop;
    int64_t runs;
    std::string_view error;
  };
  const Case cases[] = {
      {"stopped while it runs", "PERFORM pg_sleep(30);", Stop::kWhileRunning, 1,
       "context canceled"},
      {"stopped while it is being prepared", "PERFORM pg_sleep(30);", Stop::kWhilePreparing, 0,
       "context canceled"},
      {"raising the code of a stale prepared form",
       "RAISE EXCEPTION 'not here' USING ERRCODE = 'feature_not_supported';", Stop::kNever, 1,
       "ERROR: not here (SQLSTATE 0A000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& sql : {"DROP SEQUENCE IF EXISTS " + seq, "CREATE SEQUENCE " + seq}) {
      auto r = testing::RunSync(admin->Exec({}, sql, {}));
      ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
    }
    // Open, so that the statement goes out as soon as it is prepared.
    auto pool = MakePool(1);
    ASSERT_TRUE(testing::RunSync(pool->Exec({}, "SELECT 1", {})).has_value());
    const std::string sql =
        "DO $$ BEGIN PERFORM nextval('" + seq + "'); " + std::string(c.then) + " END $$";
    std::stop_source source;
    std::optional<errors::Result<CommandTag>> got;
    std::thread stopper;
    const auto started = std::chrono::steady_clock::now();
    RunAll([&](asio::io_context& io) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            got = co_await pool->Exec(source.get_token(), sql, {});
          },
          asio::detached);
      if (c.stop == Stop::kWhilePreparing) {
        // Runs once the caller has sent the preparation and waits for the server's answer.
        asio::post(io, [&] { source.request_stop(); });
      } else if (c.stop == Stop::kWhileRunning) {
        stopper = std::thread([&] {
          for (int i = 0; i < 10000 && runs() == 0; ++i) std::this_thread::sleep_for(1ms);
          source.request_stop();
        });
      }
    });
    if (stopper.joinable()) stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error().Message(), c.error);
    EXPECT_EQ(runs(), c.runs);
  }
  ASSERT_TRUE(testing::RunSync(admin->Exec({}, "DROP SEQUENCE " + seq, {})).has_value());
}

TEST(Pool, CancellationReturnsConnectionsClean) {
  auto pool = MakePool(2);
  auto admin = MakePool(1, "admin_");
  constexpr int kWorkers = 2;
  constexpr int kStatements = 200;
  std::atomic<int> canceled{0};
  std::atomic<int> other{0};
  const auto started = std::chrono::steady_clock::now();
  // As many callers as connections, so that every statement is running on the server when
  // its token is stopped.
  RunAll(
      [&](asio::io_context& io) {
        for (int w = 0; w < kWorkers; ++w) {
          asio::co_spawn(
              asio::make_strand(io),
              [&, w]() -> asio::awaitable<void> {
                for (int i = w; i < kStatements; i += kWorkers) {
                  auto r = co_await RunAndStop(*pool, "SELECT pg_sleep(30)",
                                               std::chrono::milliseconds(2 + i % 5));
                  if (!r && errors::Is(r.error(), ErrCanceled)) {
                    ++canceled;
                  } else {
                    ++other;
                    ADD_FAILURE() << (r ? std::string("succeeded") : r.error().Message());
                  }
                }
              },
              asio::detached);
        }
      },
      4);
  EXPECT_EQ(canceled.load(), kStatements);
  EXPECT_EQ(other.load(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);

  auto stats = pool->GetStats();
  EXPECT_LE(stats.total_conns, 2);
  EXPECT_EQ(stats.idle_conns, stats.total_conns);
  EXPECT_EQ(stats.waiting, 0);
  auto after = testing::RunSync(pool->QueryRow({}, "SELECT 'still fine'::text", {}));
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  EXPECT_EQ(after->Get<std::string>(0).value(), "still fine");
  EXPECT_LE(ServerConnections(*admin), 2);
}

TEST(Pool, CancellationWhileWaitingForAConnection) {
  auto pool = MakePool(1);
  std::optional<errors::Result<Row>> waiting_result;
  std::optional<errors::Result<Row>> holder_result;
  std::chrono::steady_clock::time_point holder_done, waiter_done;
  RunAll([&](asio::io_context& io) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          holder_result = co_await pool->QueryRow({}, "SELECT 1 FROM pg_sleep(0.5)", {});
          holder_done = std::chrono::steady_clock::now();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
          co_await t.async_wait(asio::use_awaitable);
          waiting_result = co_await RunAndStop(*pool, "SELECT 1", 50ms);
          waiter_done = std::chrono::steady_clock::now();
        },
        asio::detached);
  });
  ASSERT_TRUE(holder_result && holder_result->has_value());
  ASSERT_TRUE(waiting_result.has_value());
  ASSERT_FALSE(waiting_result->has_value());
  EXPECT_TRUE(errors::Is(waiting_result->error(), ErrCanceled));
  EXPECT_LT(waiter_done, holder_done);
  EXPECT_EQ(pool->GetStats().waiting, 0);
}

// The server's clock, in microseconds since 1970.
constexpr std::string_view kServerNow =
    "SELECT (extract(epoch FROM clock_timestamp()) * 1e6)::int8";

int64_t MicrosNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Pool, WaitersStatementGoesOutWhenTheConnectionIsHandedOver) {
  auto pool = MakePool(1);
  // Only a statement the connection has prepared can go out before its caller runs.
  ASSERT_TRUE(testing::RunSync(pool->QueryRow({}, kServerNow, {})).has_value());
  asio::io_context holder_io, waiter_io;
  asio::co_spawn(
      holder_io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await pool->QueryRow({}, "SELECT 1 FROM pg_sleep(0.3)", {});
        EXPECT_TRUE(r.has_value()) << r.error().Message();
      },
      asio::detached);
  std::optional<errors::Result<Row>> got;
  asio::co_spawn(
      waiter_io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
        co_await t.async_wait(asio::use_awaitable);
        got = co_await pool->QueryRow({}, kServerNow, {});
      },
      asio::detached);
  // The waiter's thread is busy from before the connection is free until well after.
  int64_t woke = 0;
  asio::steady_timer block(waiter_io, 150ms);
  block.async_wait([&](boost::system::error_code) {
    EXPECT_EQ(pool->GetStats().waiting, 1);
    std::this_thread::sleep_for(500ms);
    woke = MicrosNow();
  });
  std::thread holder([&] { holder_io.run(); });
  waiter_io.run();
  holder.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value()) << got->error().Message();
  int64_t ran = (*got)->Get<int64_t>(0).value_or(0);
  EXPECT_LT(ran, woke - 200'000) << "the statement waited for its caller's thread";
}

// When the connection is handed over, the next waiter after the one that gets it takes the
// place behind, its statement sent too: the server process runs the two one after the other
// while both callers' threads are still busy, and each caller reads its own result on its own
// thread.
TEST(Pool, SecondWaiterIsPlacedBehindTheFirst) {
  auto pool = MakePool(1);
  constexpr std::string_view kHold = "SELECT 1 FROM pg_sleep(0.3)";
  ASSERT_TRUE(testing::RunSync(pool->QueryRow({}, kServerNow, {})).has_value());
  ASSERT_TRUE(testing::RunSync(pool->QueryRow({}, kHold, {})).has_value());
  asio::io_context holder_io, first_io, second_io;
  asio::co_spawn(
      holder_io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await pool->QueryRow({}, kHold, {});
        EXPECT_TRUE(r.has_value()) << r.error().Message();
      },
      asio::detached);
  std::optional<errors::Result<Row>> got[2];
  int64_t woke[2] = {0, 0};
  asio::io_context* ios[2] = {&first_io, &second_io};
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        *ios[i],
        [&, i]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, 100ms + 50ms * i);
          co_await t.async_wait(asio::use_awaitable);
          got[i] = co_await pool->QueryRow({}, kServerNow, {});
        },
        asio::detached);
  }
  // Both waiters' threads are busy from before the connection is free until well after.
  asio::steady_timer block_first(first_io, 200ms), block_second(second_io, 200ms);
  block_first.async_wait([&](boost::system::error_code) {
    EXPECT_EQ(pool->GetStats().waiting, 2);
    std::this_thread::sleep_for(500ms);
    woke[0] = MicrosNow();
  });
  block_second.async_wait([&](boost::system::error_code) {
    std::this_thread::sleep_for(500ms);
    woke[1] = MicrosNow();
  });
  std::thread holder([&] { holder_io.run(); });
  std::thread first([&] { first_io.run(); });
  second_io.run();
  first.join();
  holder.join();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "the first waiter" : "the second waiter");
    ASSERT_TRUE(got[i].has_value());
    ASSERT_TRUE(got[i]->has_value()) << got[i]->error().Message();
    int64_t ran = (*got[i])->Get<int64_t>(0).value_or(0);
    EXPECT_LT(ran, woke[i] - 200'000) << "the statement waited for a caller's thread";
  }
  EXPECT_EQ(pool->GetStats().total_conns, 1);
  EXPECT_EQ(pool->GetStats().idle_conns, 1);
}

// Polls `done` on the caller's executor, every millisecond, for up to ten seconds.
asio::awaitable<bool> Until(std::function<bool()> done) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 10000 && !done(); ++i) {
    t.expires_after(1ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return done();
}

// The waiter that gets the connection has nothing to send (its parameters do not fit), and the
// one placed behind it is stopped before its thread wakes up: its statement, already on the
// wire, is cancelled once that caller reads for it, on the context the connection is watched
// from or on another.
TEST(Pool, StoppedWaiterBehindOneWithNothingToSend) {
  auto admin = MakePool(1, "admin_");
  for (bool same_context : {false, true}) {
    SCOPED_TRACE(same_context ? "on the holder's context" : "on a context of its own");
    auto pool = OneWarmConnection();
    // The holder keeps the connection until the test lets it go: it waits for a lock that
    // another session holds.
    ASSERT_TRUE(
        testing::RunSync(admin->QueryRow({}, "SELECT pg_advisory_lock(4711)", {})).has_value());
    asio::io_context holder_io, unfit_io, own_io;
    auto stopped_ex = asio::make_strand(same_context ? holder_io : own_io);
    std::optional<errors::Result<Row>> held, unfit, stopped;
    std::stop_source source;
    asio::co_spawn(
        holder_io,
        [&]() -> asio::awaitable<void> {
          held = co_await pool->QueryRow({}, "SELECT pg_advisory_lock(4711)::text, 1", {});
        },
        asio::detached);
    asio::co_spawn(
        unfit_io,
        [&]() -> asio::awaitable<void> {
          EXPECT_TRUE(co_await Until([&] { return pool->GetStats().running == 1; }));
          unfit =
              co_await pool->QueryRow({}, kValueAfter, Args(int64_t{5'000'000'000}, int32_t{0}));
        },
        asio::detached);
    asio::co_spawn(
        stopped_ex,
        [&]() -> asio::awaitable<void> {
          EXPECT_TRUE(co_await Until([&] { return pool->GetStats().waiting == 1; }));
          // Queued behind the unfit caller, the strand is kept busy from before the connection
          // is handed over until after the token was stopped.
          asio::post(stopped_ex, [&] {
            EXPECT_EQ(pool->GetStats().waiting, 2);
            EXPECT_TRUE(testing::RunSync(admin->QueryRow({}, "SELECT pg_advisory_unlock(4711)", {}))
                            .has_value());
            for (int i = 0; i < 10000 && pool->GetStats().waiting != 0; ++i)
              std::this_thread::sleep_for(1ms);
            EXPECT_EQ(pool->GetStats().waiting, 0);
            source.request_stop();
          });
          stopped = co_await pool->QueryRow(source.get_token(), kValueAfter,
                                            Args(int32_t{3}, int32_t{30000}));
        },
        asio::detached);
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (asio::io_context* io : {&holder_io, &holder_io, &unfit_io}) {
      threads.emplace_back([io] { io->run(); });
    }
    own_io.run();
    for (auto& t : threads) t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_TRUE(held && unfit && stopped);
    EXPECT_TRUE(held->has_value()) << held->error().Message();
    ASSERT_FALSE(unfit->has_value());
    EXPECT_THAT(unfit->error().Message(), HasSubstr("out of range"));
    ASSERT_FALSE(stopped->has_value());
    EXPECT_TRUE(errors::Is(stopped->error(), ErrCanceled)) << stopped->error().Message();
    auto stats = pool->GetStats();
    EXPECT_EQ(stats.total_conns, 1);
    EXPECT_EQ(stats.idle_conns, 1);
    // The admin connection took the lock again if the holder's hand-over did not happen.
    (void)testing::RunSync(admin->QueryRow({}, "SELECT pg_advisory_unlock_all()", {}));
  }
}

// A caller whose context goes away while it waits leaves the queue. One whose context goes
// away after the connection was handed to it, its statement already sent, gives the
// connection up. Either way no slot is lost.
TEST(Pool, WaiterDestroyedWithItsContext) {
  // The waiter runs the holder's statement, which the connection has prepared, so that it
  // goes out at the hand-over.
  constexpr std::string_view kHold = "SELECT 1 FROM pg_sleep(0.2)";
  for (bool handed_over : {false, true}) {
    SCOPED_TRACE(handed_over ? "destroyed after the hand-over" : "destroyed while waiting");
    auto pool = MakePool(1);
    asio::io_context holder_io;
    asio::co_spawn(
        holder_io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await pool->QueryRow({}, kHold, {});
          EXPECT_TRUE(r.has_value());
        },
        asio::detached);
    std::thread holder([&] { holder_io.run(); });
    std::this_thread::sleep_for(50ms);
    {
      asio::io_context waiter_io;
      asio::co_spawn(
          waiter_io,
          [&]() -> asio::awaitable<void> {
            co_await pool->QueryRow({}, kHold, {});
            ADD_FAILURE() << "the waiter's context never runs again";
          },
          asio::detached);
      waiter_io.run_for(50ms);
      EXPECT_EQ(pool->GetStats().waiting, 1);
      if (handed_over) {
        holder.join();
        EXPECT_EQ(pool->GetStats().waiting, 0);
        EXPECT_EQ(pool->GetStats().running, 1);
      }
    }
    EXPECT_EQ(pool->GetStats().waiting, 0);
    if (!handed_over) {
      holder.join();
      EXPECT_EQ(pool->GetStats().idle_conns, 1) << "the connection is kept";
    }
    EXPECT_EQ(pool->GetStats().running, 0);
    EXPECT_LE(pool->GetStats().total_conns, 1);
    auto r = testing::RunSync(pool->QueryRow({}, "SELECT 7", {}));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Get<int32_t>(0).value_or(-1), 7);
  }
}

TEST(Pool, StoppedTokenFailsAtOnce) {
  auto pool = MakePool(1);
  std::stop_source source;
  source.request_stop();
  auto r = testing::RunSync(pool->Exec(source.get_token(), "SELECT 1", {}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled));
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_EQ(pool->GetStats().total_conns, 0);
}

// Runs `body` with a token that is stopped 100 ms in, and checks that it came back long
// before the 30-second statements such tests send would have ended.
void RunStoppedSoon(const std::function<asio::awaitable<void>(std::stop_token)>& body) {
  const auto started = std::chrono::steady_clock::now();
  std::stop_source source;
  RunAll([&](asio::io_context& io) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
          co_await t.async_wait(asio::use_awaitable);
          source.request_stop();
        },
        asio::detached);
    asio::co_spawn(io, body(source.get_token()), asio::detached);
  });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(Pool, BatchSendsStatementsTogether) {
  auto pool = MakePool(1);
  const Param one[] = {int32_t{1}};
  const Param two[] = {int32_t{2}};
  const Statement stmts[] = {
      {"SELECT $1::int4 + 10", one},
      {"SELECT 1/0", {}},
      {"SELECT $1::int4 + 20", two},
      {"SELECT generate_series(1, $1::int4)", two},
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto results = testing::RunSync(pool->QueryBatch({}, stmts));
    ASSERT_EQ(results.size(), 4u);
    ASSERT_TRUE(results[0].has_value()) << results[0].error().Message();
    EXPECT_EQ(results[0]->Get<int32_t>(0, 0).value(), 11);
    ASSERT_FALSE(results[1].has_value());
    EXPECT_EQ(results[1].error().Code(), "22012");
    ASSERT_TRUE(results[2].has_value()) << results[2].error().Message();
    EXPECT_EQ(results[2]->Get<int32_t>(0, 0).value(), 22);
    ASSERT_TRUE(results[3].has_value()) << results[3].error().Message();
    EXPECT_EQ(results[3]->Size(), 2);
  }
  // The connection is back to single statements.
  auto after = testing::RunSync(pool->QueryRow({}, "SELECT 7", {}));
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  EXPECT_EQ(pool->GetStats().total_conns, 1);
}

TEST(Pool, StatementsPlannedForEachRunLeaveNoSettingBehind) {
  auto pool = MakePool(1);
  const Param one[] = {int32_t{1}};
  constexpr std::string_view kMode = "SELECT current_setting('plan_cache_mode')";
  const Statement stmts[] = {
      {kMode, {}, true},
      {kMode, {}},
      {"SELECT 1/$1::int4 - 1", one, true},
      {"SELECT 1/($1::int4 - 1)", one, true},
      {kMode, {}},
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto results = testing::RunSync(pool->QueryBatch({}, stmts));
    ASSERT_EQ(results.size(), 5u);
    for (int i : {0, 1, 2, 4}) ASSERT_TRUE(results[i].has_value()) << i;
    EXPECT_EQ(results[0]->Get<std::string>(0, 0).value_or(""), "force_custom_plan");
    EXPECT_EQ(results[1]->Get<std::string>(0, 0).value_or(""), "auto");
    EXPECT_EQ(results[2]->Get<int32_t>(0, 0).value_or(-1), 0);
    ASSERT_FALSE(results[3].has_value());
    EXPECT_EQ(results[3].error().Code(), "22012") << "the statement's own error";
    EXPECT_EQ(results[4]->Get<std::string>(0, 0).value_or(""), "auto");
  }
  // Cancelled while it runs, it leaves the connection as clean as any other statement.
  const Statement sleep[] = {{"SELECT pg_sleep(30)", {}, true}};
  std::vector<errors::Result<Rows>> stopped;
  RunStoppedSoon([&](std::stop_token stop) -> asio::awaitable<void> {
    stopped = co_await pool->QueryBatch(stop, sleep);
  });
  ASSERT_EQ(stopped.size(), 1u);
  ASSERT_FALSE(stopped[0].has_value());
  EXPECT_TRUE(errors::Is(stopped[0].error(), ErrCanceled));
  auto after = testing::RunSync(pool->QueryRow({}, kMode, {}));
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  EXPECT_EQ(after->Get<std::string>(0).value_or(""), "auto");
  EXPECT_EQ(pool->GetStats().total_conns, 1);
}

TEST(Pool, BatchCancellation) {
  // Warm, so that the first statement is done well before the stop however slow the machine.
  auto pool = OneWarmConnection();
  const Statement stmts[] = {
      {"SELECT 1", {}}, {"SELECT pg_sleep(30)", {}}, {"SELECT 2 FROM pg_sleep(30)", {}}};
  std::vector<errors::Result<Rows>> results;
  RunStoppedSoon([&](std::stop_token stop) -> asio::awaitable<void> {
    results = co_await pool->QueryBatch(stop, stmts);
  });
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].has_value());
  for (int i : {1, 2}) {
    ASSERT_FALSE(results[i].has_value());
    EXPECT_TRUE(errors::Is(results[i].error(), ErrCanceled));
  }
  auto after = testing::RunSync(pool->QueryRow({}, "SELECT 7", {}));
  EXPECT_TRUE(after.has_value());
}

// With a connection to spare for each, statements run at once on connections of their own;
// without, they share one as a batch. Either way each result is the statement's own.
TEST(Pool, SideBySideStatementsTakeAConnectionEachWhenThereIsRoom) {
  const Statement stmts[] = {
      {"SELECT pg_backend_pid()", {}}, {"SELECT 1/0", {}}, {"SELECT pg_backend_pid()", {}}};
  struct Case {
    int pool_size;
    bool apart;
  };
  for (const Case c : {Case{3, true}, Case{1, false}}) {
    auto pool = MakePool(c.pool_size);
    // The first round opens the connections; in the second they are idle, and were last used
    // on another thread (each RUN has an io_context of its own).
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(::testing::Message() << "pool of " << c.pool_size << ", round " << round);
      auto results = testing::RunSync(pool->QuerySideBySide({}, stmts));
      ASSERT_EQ(results.size(), 3u);
      ASSERT_TRUE(results[0].has_value()) << results[0].error().Message();
      ASSERT_FALSE(results[1].has_value());
      EXPECT_EQ(results[1].error().Code(), "22012");
      ASSERT_TRUE(results[2].has_value()) << results[2].error().Message();
      int32_t first = results[0]->Get<int32_t>(0, 0).value();
      int32_t last = results[2]->Get<int32_t>(0, 0).value();
      EXPECT_EQ(first != last, c.apart) << first << " and " << last;
      EXPECT_EQ(pool->GetStats().total_conns, c.pool_size);
      EXPECT_EQ(pool->GetStats().running, 0);
    }
  }
}

// Every connection has both statements prepared and was last used on another thread, so the
// second statement could join the first one's connection; it takes the other, idle one.
TEST(Pool, SideBySideStatementsPreferAnIdleConnectionToASharedOne) {
  auto pool = MakePool(2);
  const Statement stmts[] = {{"SELECT pg_backend_pid()", {}}, {"SELECT pg_backend_pid() + 0", {}}};
  RunAll([&](asio::io_context& io) {
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto results = co_await pool->QueryBatch({}, stmts);
            for (const auto& r : results) EXPECT_TRUE(r.has_value()) << r.error().Message();
          },
          asio::detached);
    }
  });
  ASSERT_EQ(pool->GetStats().total_conns, 2);
  auto results = testing::RunSync(pool->QuerySideBySide({}, stmts));
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0].has_value()) << results[0].error().Message();
  ASSERT_TRUE(results[1].has_value()) << results[1].error().Message();
  EXPECT_NE(results[0]->Get<int32_t>(0, 0).value(), results[1]->Get<int32_t>(0, 0).value());
}

TEST(Pool, SideBySideStatementsAreCancelledTogether) {
  auto pool = MakePool(2);
  // Both connections are opened first: a caller stopped while its connection is still being
  // opened gives the slot back, and on a slow machine that can take longer than the stop.
  const Statement warm[] = {{"SELECT 1", {}}, {"SELECT 2", {}}};
  for (const auto& r : testing::RunSync(pool->QuerySideBySide({}, warm))) {
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  ASSERT_EQ(pool->GetStats().total_conns, 2);
  const Statement stmts[] = {{"SELECT pg_sleep(30)", {}}, {"SELECT 2 FROM pg_sleep(30)", {}}};
  std::vector<errors::Result<Rows>> results;
  RunStoppedSoon([&](std::stop_token stop) -> asio::awaitable<void> {
    results = co_await pool->QuerySideBySide(stop, stmts);
  });
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), ErrCanceled));
  }
  EXPECT_EQ(pool->GetStats().total_conns, 2);
  auto after = testing::RunSync(pool->QueryRow({}, "SELECT 7", {}));
  EXPECT_TRUE(after.has_value());
}

// libpq closes a broken connection's socket itself, and the next descriptor the process opens
// gets its number. Letting go of the broken connection afterwards must leave that descriptor
// registered: here a pipe, opened on the same thread right after the failure, must still wake.
TEST(Pool, ABrokenConnectionLeavesTheNextDescriptorWithItsNumberAlone) {
  auto pool = MakePool(1);
  auto admin = MakePool(1, "admin_");
  constexpr std::string_view kValueAfter = "SELECT $1::int4 FROM pg_sleep($2::int4 / 1000.0)";
  asio::io_context io;
  std::optional<errors::Result<Row>> r_res, j_res;
  int32_t pid = -1;
  int pipe_fds[2] = {-1, -1};
  std::atomic<int> write_end{-1};  // for the writer thread
  bool pipe_woke = false;
  std::thread killer, writer;
  std::unique_ptr<asio::posix::stream_descriptor> watched;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto p = co_await pool->QueryRow({}, "SELECT pg_backend_pid()", {});
        pid = p->Get<int32_t>(0).value_or(-1);
        auto w = co_await pool->QueryRow({}, kValueAfter, Args(int32_t{0}, int32_t{0}));
        EXPECT_TRUE(w.has_value());
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [&, ex]() -> asio::awaitable<void> {
              r_res = co_await pool->QueryRow({}, kValueAfter, Args(int32_t{1}, int32_t{3000}));
              // The statement failed; the thread goes on to wait for other input.
              EXPECT_EQ(::pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC), 0);
              write_end = pipe_fds[1];
              watched = std::make_unique<asio::posix::stream_descriptor>(ex, pipe_fds[0]);
              auto [ec] = co_await watched->async_wait(asio::posix::descriptor_base::wait_read,
                                                       asio::as_tuple(asio::use_awaitable));
              pipe_woke = !ec;
            },
            asio::detached);
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
              j_res = co_await pool->QueryRow({}, kValueAfter, Args(int32_t{2}, int32_t{0}));
            },
            asio::detached);
        killer = std::thread([&] {
          std::this_thread::sleep_for(200ms);
          auto k =
              testing::RunSync(admin->QueryRow({}, "SELECT pg_terminate_backend($1)", Args(pid)));
          EXPECT_TRUE(k.has_value());
        });
        writer = std::thread([&] {
          std::this_thread::sleep_for(1000ms);
          EXPECT_EQ(::write(write_end.load(), "x", 1), 1);
        });
        co_return;
      },
      asio::detached);
  io.run_for(5s);
  killer.join();
  writer.join();
  EXPECT_TRUE(r_res && !r_res->has_value()) << "the killed connection's statement fails";
  EXPECT_TRUE(pipe_woke) << "the pipe lost its registration to the broken connection";
  if (write_end >= 0) ::close(write_end);
}

}  // namespace
}  // namespace botshelf::pg
