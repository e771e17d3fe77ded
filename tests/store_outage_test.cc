#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/app.h"
#include "tests/support/checks.h"
#include "tests/support/files.h"
#include "tests/support/sockets.h"
#include "tests/support/suite.h"

namespace botshelf::tests {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` has passed; the last answer.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The pool's connections, seen from the store: every session on the test database other than
// the one asking.
std::string PoolSessions(std::string_view condition = "true") {
  return "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
         " AND pid <> pg_backend_pid() AND (" +
         std::string(condition) + ")";
}

struct PGconnFree {
  void operator()(PGconn* c) const { PQfinish(c); }
};

// Runs one command on `c`; its error text, empty on success.
std::string Command(PGconn* c, const char* sql) {
  PGresult* r = PQexec(c, sql);
  std::string err = PQresultStatus(r) == PGRES_COMMAND_OK ? "" : PQerrorMessage(c);
  PQclear(r);
  return err;
}

// A PostgreSQL server of the test's own, on a Unix socket in a temporary folder, that the test
// can stop and start. Run as the postgres account when the test runs as root, since the server
// refuses to run as root.
class PrivateCluster {
 public:
  // Empty when the server programs are not installed.
  static std::optional<std::string> FindBinDir() {
    std::vector<std::string> dirs;
    if (FILE* p = ::popen("pg_config --bindir 2>/dev/null", "r")) {
      char buf[512];
      if (std::fgets(buf, sizeof buf, p) != nullptr) {
        std::string d = buf;
        while (!d.empty() && (d.back() == '\n' || d.back() == ' ')) d.pop_back();
        dirs.push_back(d);
      }
      ::pclose(p);
    }
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
      dirs.push_back(e.path().string() + "/bin");
    }
    for (const auto& d : dirs) {
      if (::access((d + "/initdb").c_str(), X_OK) == 0 &&
          ::access((d + "/pg_ctl").c_str(), X_OK) == 0) {
        return d;
      }
    }
    return std::nullopt;
  }

  // Whether a server can be run here at all: as root it must run as the postgres account.
  static bool CanRunServer(std::string& why) {
    if (::geteuid() != 0) return true;
    if (::getpwnam("postgres") != nullptr &&
        std::system("command -v runuser >/dev/null 2>&1") == 0) {
      return true;
    }
    why = "running as root without a postgres account or runuser";
    return false;
  }

  // Creates and starts the cluster; false (with `why` set) when that fails.
  bool Init(const std::string& bin_dir, std::string& why) {
    bin_ = bin_dir;
    try {
      tmp_ = std::make_unique<TempDir>("botshelf-pg");
    } catch (const std::exception& e) {
      why = e.what();
      return false;
    }
    dir_ = tmp_->path().string();
    std::filesystem::create_directory(SocketDir());
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("postgres");
      if (pw == nullptr) {
        why = "no postgres account";
        return false;
      }
      if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0 ||
          ::chown(SocketDir().c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        why = "cannot hand the cluster folder to postgres";
        return false;
      }
      as_ = "runuser -u postgres -- ";
    }
    if (!Run("'" + bin_ + "/initdb' -D '" + DataDir() +
             "' -U postgres --auth=trust -N -E UTF8 --locale=C.UTF-8")) {
      why = "initdb failed: " + Log();
      return false;
    }
    if (!Start()) {
      why = "the server did not start: " + Log();
      return false;
    }
    return true;
  }

  ~PrivateCluster() {
    if (dir_.empty()) return;
    (void)Run("'" + bin_ + "/pg_ctl' -D '" + DataDir() + "' -w -m immediate stop");
  }

  bool Start() {
    return Run("'" + bin_ + "/pg_ctl' -D '" + DataDir() + "' -l '" + dir_ +
               "/server.log' -w -t 60 " +
               "-o \"-c listen_addresses='' -c unix_socket_directories='" + SocketDir() + "' -p " +
               std::to_string(kPort) + " -c fsync=off\" start");
  }
  bool Stop() { return Run("'" + bin_ + "/pg_ctl' -D '" + DataDir() + "' -w -t 60 -m fast stop"); }

  std::string SocketDir() const { return dir_ + "/sock"; }
  static constexpr int kPort = 5432;  // the socket's name; nothing listens on TCP

 private:
  std::string DataDir() const { return dir_ + "/data"; }
  std::string Log() const { return ReadFile(dir_ + "/cmd.log"); }
  bool Run(const std::string& cmd) const {
    return std::system((as_ + cmd + " >'" + dir_ + "/cmd.log' 2>&1").c_str()) == 0;
  }

  // Removed after the server is stopped.
  std::unique_ptr<TempDir> tmp_;
  std::string bin_, dir_, as_;
};

// The PG* variables that name a server, set for the duration of a suite and then put back.
class ServerEnv {
 public:
  ServerEnv(const std::string& host, int port) {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("PGHOST", host.c_str(), 1);
    ::setenv("PGPORT", std::to_string(port).c_str(), 1);
    ::setenv("PGUSER", "postgres", 1);
    ::setenv("PGDATABASE", "postgres", 1);
  }
  ~ServerEnv() {
    for (const auto& [name, v] : saved_) {
      if (v) {
        ::setenv(name, v->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"PGHOST",     "PGHOSTADDR", "PGPORT",   "PGUSER",
                                           "PGDATABASE", "PGPASSWORD", "PGSERVICE"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The server over a store of its own that the test stops and starts.
class StoreOutage : public AppSuite<StoreOutage> {
 public:
  static void SetUpTestSuite() {
    auto bin = PrivateCluster::FindBinDir();
    if (!bin) {
      skip_ = "the PostgreSQL server programs (initdb, pg_ctl) are not installed";
      return;
    }
    if (!PrivateCluster::CanRunServer(skip_)) return;
    cluster_ = std::make_unique<PrivateCluster>();
    if (!cluster_->Init(*bin, cluster_error_)) return;
    env_ = std::make_unique<ServerEnv>(cluster_->SocketDir(), PrivateCluster::kPort);
    AppSuite<StoreOutage>::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    AppSuite<StoreOutage>::TearDownTestSuite();
    env_.reset();
    cluster_.reset();
  }
  static void Seed(App& app) {
    app.Exec(
        "INSERT INTO bots (id, username, is_slash, install_context, status) VALUES"
        " ('1', 'Outage Bot', false, 'guild', 'approved')");
  }

 protected:
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    if (!cluster_error_.empty()) FAIL() << "the server could not start: " << cluster_error_;
    AppSuite<StoreOutage>::SetUp();
  }

  inline static std::unique_ptr<PrivateCluster> cluster_;
  inline static std::unique_ptr<ServerEnv> env_;
  inline static std::string skip_;
  inline static std::string cluster_error_;
};

TEST_F(StoreOutage, RequestsFailCleanlyWhileTheStoreIsDownAndRecoverWithoutARestart) {
  ASSERT_EQ(app().Get("/bots/1").status, 200);
  ASSERT_EQ(app().Get("/bots/search?q=outage").status, 200);

  // A lookup and a search caught by the outage in the middle of their statements.
  std::unique_ptr<PGconn, PGconnFree> locker(PQconnectdb(app().database().URL().c_str()));
  ASSERT_EQ(PQstatus(locker.get()), CONNECTION_OK) << PQerrorMessage(locker.get());
  ASSERT_EQ(Command(locker.get(), "BEGIN"), "");
  ASSERT_EQ(Command(locker.get(), "LOCK TABLE bots IN ACCESS EXCLUSIVE MODE"), "");
  Response in_flight_lookup, in_flight_search;
  std::thread lookup_thread([&] { in_flight_lookup = app().Get("/bots/1"); });
  std::thread search_thread([&] { in_flight_search = app().Get("/bots/search?q=outage"); });
  // The lookup's statement and the search's (its count and page may share a connection or
  // take one each).
  EXPECT_TRUE(
      Eventually([] { return CountRows(app(), PoolSessions("wait_event_type = 'Lock'")) >= 2; }));

  ASSERT_TRUE(cluster_->Stop());
  lookup_thread.join();
  search_thread.join();
  locker.reset();
  EXPECT_EQ(in_flight_lookup.status, 500) << in_flight_lookup.body;
  EXPECT_EQ(in_flight_search.status, 400) << in_flight_search.body;

  Response lookup = app().Get("/bots/1");
  EXPECT_EQ(lookup.status, 500);
  EXPECT_EQ(lookup.Header("Content-Type"), "application/json");
  EXPECT_FALSE(lookup.HasHeader("Cache-Control"));
  const std::string kInternal = "{\"status\":\"internal server error\",\"error\":\"";
  EXPECT_EQ(lookup.body.rfind(kInternal, 0), 0u) << lookup.body;
  EXPECT_GT(lookup.body.size(), kInternal.size() + 3) << "the failure's text is shown";
  EXPECT_TRUE(lookup.body.ends_with("\"}\n")) << lookup.body;

  std::size_t mark = app().Mark();
  Response search = app().Get("/bots/search?q=outage");
  EXPECT_EQ(search.status, 400);
  EXPECT_EQ(search.Header("Content-Type"), "application/json");
  EXPECT_EQ(search.body,
            "{\"status\":\"invalid request\",\"error\":\"No bots found fitting this filter\"}\n");
  auto lines = app().LinesSince(mark);
  EXPECT_EQ(CountLinesWith(lines, {" ERROR error counting bots "}), 1);
  EXPECT_EQ(CountLinesWith(lines, {"error listing bots"}), 0)
      << "the listing is not run after a failed count";
  for (const auto& line : lines) {
    if (line.find("error counting bots") == std::string::npos) continue;
    std::size_t query = line.find(" query=\"outage\"");
    std::size_t err = line.find(" err=");
    EXPECT_NE(query, std::string::npos) << line;
    EXPECT_NE(err, std::string::npos) << line;
    EXPECT_LT(query, err) << line;
  }

  Response xml = app().Get("/bots/search?q=outage", {{"Accept", "text/xml"}});
  EXPECT_EQ(xml.status, 400);
  EXPECT_EQ(xml.Header("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_NE(xml.body.find("<ErrorText>No bots found fitting this filter</ErrorText>"),
            std::string::npos)
      << xml.body;

  // Routes that need no store go on working.
  EXPECT_EQ(app().Get("/auth/login").status, 302);

  ASSERT_TRUE(cluster_->Start());

  EXPECT_TRUE(Eventually([] { return app().Get("/bots/1").status == 200; }))
      << "the lookup works again once the store is back";
  // No connection from before the outage is left to fail a later request, alone or in a crowd.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(app().Get("/bots/1").status, 200);
    Response r = app().Get("/bots/search?q=outage");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"total\":1,"), std::string::npos) << r.body;
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> crowd;
  for (int i = 0; i < 16; ++i) {
    crowd.emplace_back([&failures] {
      if (app().Get("/bots/1").status != 200) ++failures;
    });
  }
  for (auto& t : crowd) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// A server whose pool holds two connections, over a store with one approved bot.
template <class Derived>
class TwoConnectionSuite : public AppSuite<Derived> {
 public:
  static App::Options Options() {
    App::Options options;
    options.pool_size = 2;
    return options;
  }
  static void Seed(App& app) {
    app.Exec(
        "INSERT INTO bots (id, username, is_slash, install_context, status) VALUES"
        " ('1', 'Pooled Bot', false, 'guild', 'approved')");
  }
};

class BrokenConnections : public TwoConnectionSuite<BrokenConnections> {};

TEST_F(BrokenConnections, ConnectionsEndedByTheServerAreReplacedUnnoticed) {
  // Two requests at once so that both connections are open.
  std::vector<std::thread> pair;
  for (int i = 0; i < 2; ++i)
    pair.emplace_back([] { EXPECT_EQ(app().Get("/bots/1").status, 200); });
  for (auto& t : pair) t.join();
  ASSERT_GT(CountRows(app(), PoolSessions()), 0);

  auto ended = app().database().QueryValue(
      "SELECT count(*) FROM (SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
      " WHERE datname = current_database() AND pid <> pg_backend_pid()) t");
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_TRUE(Eventually([] { return CountRows(app(), PoolSessions()) == 0; }));

  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(app().Get("/bots/1").status, 200)
        << "request " << i << " after the connections ended";
  }
  std::vector<std::thread> crowd;
  for (int i = 0; i < 4; ++i)
    crowd.emplace_back([] { EXPECT_EQ(app().Get("/bots/1").status, 200); });
  for (auto& t : crowd) t.join();
}

class AbortedRequests : public TwoConnectionSuite<AbortedRequests> {};

TEST_F(AbortedRequests, ClientsThatLeaveCancelTheirStatementsAndFreeThePool) {
  constexpr int kClients = 50;
  const std::string kStuck = "state = 'active' AND query LIKE '%name: GetBot%'";

  // Every lookup waits behind this lock until it is cancelled or the lock is released.
  std::unique_ptr<PGconn, PGconnFree> locker(PQconnectdb(app().database().URL().c_str()));
  ASSERT_EQ(PQstatus(locker.get()), CONNECTION_OK) << PQerrorMessage(locker.get());
  ASSERT_EQ(Command(locker.get(), "BEGIN"), "");
  ASSERT_EQ(Command(locker.get(), "LOCK TABLE bots IN ACCESS EXCLUSIVE MODE"), "");
  const std::string not_locker = "pid <> " + std::to_string(PQbackendPID(locker.get()));

  std::size_t mark = app().Mark();
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawConnection>(app().port()));
    ASSERT_TRUE(clients.back()->Send("GET /bots/x HTTP/1.1\r\nHost: botshelf.test\r\n\r\n"));
  }
  // Two lookups hold the pool's two connections; the others wait for one.
  EXPECT_TRUE(Eventually([&] {
    auto s = app().pool().GetStats();
    return s.total_conns == 2 && s.waiting == kClients - 2;
  })) << "waiting: "
      << app().pool().GetStats().waiting;
  EXPECT_TRUE(Eventually([&] { return CountRows(app(), PoolSessions(kStuck)) == 2; }));

  for (auto& client : clients) client->Close();

  // With the lock still held, only cancellation can end the two running statements.
  EXPECT_TRUE(Eventually([&] { return CountRows(app(), PoolSessions(kStuck)) == 0; }))
      << "lookups still running for clients that left";
  EXPECT_TRUE(Eventually([&] {
    return CountLinesWith(app().LinesSince(mark),
                          {"GET /bots/x => HTTP", "error.type=\"ClientAborted\""}) == kClients;
  })) << "aborted request records: "
      << CountLinesWith(app().LinesSince(mark),
                        {"GET /bots/x => HTTP", "error.type=\"ClientAborted\""});
  EXPECT_EQ(app().pool().GetStats().waiting, 0);

  ASSERT_EQ(Command(locker.get(), "ROLLBACK"), "");
  locker.reset();

  EXPECT_LE(CountRows(app(), PoolSessions(not_locker)), 2);
  EXPECT_EQ(CountRows(app(), PoolSessions(kStuck)), 0);
  auto stats = app().pool().GetStats();
  EXPECT_LE(stats.total_conns, 2);
  EXPECT_EQ(stats.idle_conns, stats.total_conns) << "a connection was not given back";

  for (int i = 0; i < 5; ++i) EXPECT_EQ(app().Get("/bots/1").status, 200);
  std::vector<std::thread> crowd;
  for (int i = 0; i < 8; ++i)
    crowd.emplace_back([] { EXPECT_EQ(app().Get("/bots/1").status, 200); });
  for (auto& t : crowd) t.join();
  EXPECT_EQ(app().Get("/bots/x").status, 404);
}

}  // namespace
}  // namespace botshelf::tests
