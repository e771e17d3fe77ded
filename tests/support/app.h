#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/queries.h"
#include "db/testing/test_database.h"
#include "platform/http/server.h"
#include "platform/pg/pool.h"
#include "server/server.h"
#include "tests/support/http_client.h"

namespace botshelf::tests {

// Where the built tools and binaries are (ctest sets BOTSHELF_BINARY_DIR).
std::string BinaryDir();
std::string SourceDir();

// A child process that the test owns; killed when the object goes away.
class Process {
 public:
  // Starts `argv` with `env` added to the environment, in `dir` when not empty, with standard
  // output and error going to `log_path`.
  Process(std::vector<std::string> argv, std::vector<std::string> env, std::string dir,
          std::string log_path);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until the log holds `text`; false when the process ended or time ran out first.
  bool WaitForOutput(std::string_view text, int timeout_ms = 10000) const;
  // Waits for the process to end and returns its exit status (-1 on a signal or time-out).
  int Wait(int timeout_ms = 10000);
  std::string Output() const;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  bool reaped_ = false;
  std::string log_path_;
};

// The Discord stand-in with the bundled accounts and applications.
class DiscordStub {
 public:
  static constexpr std::string_view kClientID = "stub-client-id";
  static constexpr std::string_view kClientSecret = "stub-client-secret";

  explicit DiscordStub(std::string redirect_uri);
  std::string APIBase() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v10"; }
  int port() const { return port_; }

 private:
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// The whole server, in this process, on a port of its own, over a fresh database and the
// Discord stand-in. Log lines are captured (without colour) instead of printed.
class App {
 public:
  struct Options {
    std::string admin_ids = "100000000000000001";
    // Empty: a stand-in of its own.
    std::string discord_api_base;
    int pool_size = 8;
  };

  App();
  explicit App(Options options);
  ~App();

  int port() const { return port_; }
  const db::testing::TestDatabase& database() const { return *database_; }
  pg::Pool& pool() const { return *pool_; }
  const std::string& paseto_key() const { return paseto_key_; }
  // Runs SQL on the test database; throws when it fails (for seeding fixtures).
  void Exec(std::string_view sql) const;

  Response Get(std::string target,
               std::vector<std::pair<std::string, std::string>> headers = {}) const;
  Response Send(std::string method, std::string target, std::string body = {},
                std::vector<std::pair<std::string, std::string>> headers = {}) const;

  // Signs in through /auth/login, the stand-in and /auth/callback as the stand-in account
  // with this code; returns the "session=..." cookie pair to send.
  std::string SignIn(std::string_view account_code) const;

  // Everything logged so far, one line each; Mark() and LinesSince() look at what came
  // after.
  std::vector<std::string> LogLines() const;
  std::size_t Mark() const;
  std::vector<std::string> LinesSince(std::size_t mark) const;

 private:
  class Capture;
  std::shared_ptr<Capture> capture_;
  std::unique_ptr<DiscordStub> stub_;
  std::unique_ptr<db::testing::TestDatabase> database_;
  std::shared_ptr<pg::Pool> pool_;
  std::unique_ptr<db::Queries> queries_;
  std::unique_ptr<server::Server> server_;
  std::unique_ptr<http::Server> http_;
  std::string paseto_key_;
  int port_ = 0;
};

// The value of a Set-Cookie header's cookie named `name` ("" when absent), and the whole
// header (to check its attributes).
std::string SetCookieHeader(const Response& r, std::string_view name);
std::string CookieValue(const Response& r, std::string_view name);

}  // namespace botshelf::tests
