// The built server binary started the way an operator starts it: from a working directory
// that holds (or lacks) a .env file, with an environment of the test's choosing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/app.h"
#include "tests/support/files.h"
#include "tests/support/sockets.h"

namespace botshelf::tests {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kPasetoKey =
    "707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f";
constexpr std::string_view kClientSecret = "client-secret-value";
constexpr std::string_view kDBPassword = "pw-secret";

// A port that nothing listens on right now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A port held by a listening socket of the test's own for as long as the object lives.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot hold a port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Whether something listens on `address` (an IPv4 address in dotted form) and `port`.
bool AcceptsOn(const char* address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr = Loopback(port);
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool Accepts(int port) { return AcceptsOn("127.0.0.1", port); }

// "server started" is logged just before the socket listens, so a client waits for the port.
bool WaitUntilListening(int port, const char* address = "127.0.0.1") {
  for (int i = 0; i < 500; ++i) {
    if (AcceptsOn(address, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The binary run in a fresh directory of its own, with `dotenv` as its .env (none when
// absent) and `env` as its only environment besides PATH, so that nothing from the test's
// own environment (PG*, DATABASE_*, colour settings ...) leaks in. Standard output and
// standard error are kept apart; standard output goes to `stdout_path` when one is given.
class Launch {
 public:
  explicit Launch(std::optional<std::string> dotenv, std::vector<std::string> env = {},
                  std::string stdout_path = "") {
    const std::string binary = BinaryDir() + "/botshelf";
    if (::access(binary.c_str(), X_OK) != 0) {
      throw std::runtime_error("no server binary at " + binary + " (BOTSHELF_BINARY_DIR)");
    }
    if (dotenv) std::ofstream(dir_.path() / ".env", std::ios::binary) << *dotenv;

    std::vector<std::string> argv = {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin"};
    argv.insert(argv.end(), env.begin(), env.end());
    for (std::string s : {"/bin/sh", "-c", "exec \"$0\" 2>stderr.txt"}) argv.push_back(s);
    argv.push_back(binary);
    if (stdout_path.empty()) stdout_path = (dir_.path() / "stdout.txt").string();
    process_ = std::make_unique<Process>(argv, std::vector<std::string>{}, dir_.path().string(),
                                         stdout_path);
  }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  int Wait() { return process_->Wait(20000); }
  bool WaitForStdout(std::string_view text) const { return process_->WaitForOutput(text); }
  std::string Stdout() const { return process_->Output(); }
  std::string Stderr() const { return ReadFile(dir_.path() / "stderr.txt"); }

 private:
  // Declared first, so that the process has ended before its folder goes.
  TempDir dir_{"botshelf-startup"};
  std::unique_ptr<Process> process_;
};

// A .env with every required variable, the database on a port where nothing runs, and the
// given listening port. Lines appended after it win, since the last occurrence of a key does.
std::string CompleteDotenv(int port) {
  return "DATABASE_POSTGRES_URL=postgres://botshelf:" + std::string(kDBPassword) +
         "@127.0.0.1:1/botshelf\n"
         "DISCORD_CLIENT_ID=client-id\n"
         "DISCORD_CLIENT_SECRET=" +
         std::string(kClientSecret) +
         "\n"
         "AUTH_PASETO_KEY=" +
         std::string(kPasetoKey) +
         "\n"
         "SERVER_PORT=" +
         std::to_string(port) + "\n";
}

TEST(Startup, FatalAbortsReportOnStandardErrorAndExitTwo) {
  const int port = FreePort();
  const std::string complete = CompleteDotenv(port);
  struct Case {
    const char* name;
    std::optional<std::string> dotenv;
    std::string report;  // what standard error begins with
  };
  const std::vector<Case> cases = {
      {"no .env", std::nullopt, "open .env: no such file or directory"},
      {"empty .env and nothing set", "",
       "env: 4 errors occurred:\n"
       "  - env: DATABASE_POSTGRES_URL is required but not set\n"
       "  - env: DISCORD_CLIENT_ID is required but not set\n"
       "  - env: DISCORD_CLIENT_SECRET is required but not set\n"
       "  - env: AUTH_PASETO_KEY is required but not set\n"},
      {"port not a number", complete + "SERVER_PORT=abc\n",
       "env: 1 errors occurred:\n  - env: SERVER_PORT=\"abc\" cannot be parsed as int\n"},
      {"port set but empty", complete + "SERVER_PORT=\n",
       "env: 1 errors occurred:\n  - env: SERVER_PORT=\"\" cannot be parsed as int\n"},
      {"line 3 without '='", "# settings\n\nDATABASE_POSTGRES_URL\n" + complete,
       ".env line 3: missing '=' separator"},
      {"key of 31 bytes",
       complete + "AUTH_PASETO_KEY=" + std::string(kPasetoKey.substr(0, 62)) + "\n",
       "middleware: invalid PASETO key: key length incorrect (31), expected 32"},
      {"key set but empty", complete + "AUTH_PASETO_KEY=\n",
       "middleware: invalid PASETO key: key length incorrect (0), expected 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Launch run(c.dotenv);
    EXPECT_EQ(run.Wait(), 2);
    EXPECT_THAT(run.Stderr(), StartsWith(c.report));
    EXPECT_THAT(run.Stdout(), IsEmpty()) << "nothing is logged before a fatal abort";
    EXPECT_FALSE(Accepts(port));
    EXPECT_THAT(run.Stderr(), Not(HasSubstr(kPasetoKey.substr(0, 62))));
  }
}

TEST(Startup, UnusableConnectionStringIsLoggedAndExitsOne) {
  const int port = FreePort();
  const std::string pw(kDBPassword);
  const std::vector<std::string> urls = {
      "postgres://botshelf:" + pw + "@127.0.0.1/botshelf?bogus=1",
      // libpq quotes the whole URI in this message.
      "postgres://botshelf:" + pw + "@[::1/botshelf",
      "postgres://botshelf:pw%2Dsecret@[::1/botshelf",
      "host=127.0.0.1 password=" + pw + " dbname='botshelf",
      "host=127.0.0.1 password=" + pw + " nosuch=1",
      "postgres://botshelf:" + pw + "@127.0.0.1/botshelf?pool_max_conns=0",
      // Values libpq would refuse only on connecting, so that every request would fail.
      "postgres://botshelf:" + pw + "@127.0.0.1:notaport/botshelf",
      "postgres://botshelf:" + pw + "@127.0.0.1/botshelf?sslmode=bogus",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    Launch run(CompleteDotenv(port) + "DATABASE_POSTGRES_URL=" + url + "\n");
    EXPECT_EQ(run.Wait(), 1) << "a start that failed is not reported as success";
    std::string out = run.Stdout();
    EXPECT_THAT(out, HasSubstr(" ERROR error connecting to postgres "));
    EXPECT_THAT(out, HasSubstr(" err="));
    EXPECT_THAT(out, Not(HasSubstr("server started")));
    EXPECT_THAT(out + run.Stderr(), Not(HasSubstr(pw)));
    EXPECT_FALSE(Accepts(port));
  }
}

TEST(Startup, PortInUseFailsAfterStarting) {
  TakenPort taken;
  Launch run(CompleteDotenv(taken.port()));
  EXPECT_EQ(run.Wait(), 1);
  std::string out = run.Stdout();
  std::size_t started = out.find(" INFO  server started ");
  std::size_t failed = out.find(" ERROR error starting server ");
  ASSERT_NE(started, std::string::npos) << out;
  ASSERT_NE(failed, std::string::npos) << out;
  EXPECT_LT(started, failed);
  std::string failed_line = out.substr(failed, out.find('\n', failed) - failed);
  EXPECT_THAT(failed_line, HasSubstr("port=" + std::to_string(taken.port())));
  EXPECT_THAT(failed_line, HasSubstr(" err="));
}

TEST(Startup, PortOutOfRangeFailsAfterStarting) {
  for (const char* port : {"70000", "-1", "99999999999"}) {
    SCOPED_TRACE(port);
    Launch run(CompleteDotenv(FreePort()) + "SERVER_PORT=" + port + "\n");
    EXPECT_EQ(run.Wait(), 1);
    std::string out = run.Stdout();
    EXPECT_THAT(out, HasSubstr(" INFO  server started "));
    EXPECT_THAT(out, HasSubstr(" ERROR error starting server "));
    EXPECT_THAT(out, HasSubstr(std::string(" port=") + port + " err=listen tcp: address " + port +
                               ": invalid port\n"));
  }
}

TEST(Startup, ServingThreadsAreASetting) {
  for (const char* good : {"2", "1024"}) {
    SCOPED_TRACE(good);
    const int port = FreePort();
    Launch run(CompleteDotenv(port) + "SERVER_THREADS=" + good + "\n");
    ASSERT_TRUE(run.WaitForStdout("server started")) << run.Stdout() << run.Stderr();
    ASSERT_TRUE(WaitUntilListening(port)) << run.Stdout();
    EXPECT_EQ(Get(port, "/nope").status, 404);
  }
  for (const char* bad : {"-1", "1025"}) {
    SCOPED_TRACE(bad);
    const int port = FreePort();
    Launch run(CompleteDotenv(port) + "SERVER_THREADS=" + bad + "\n");
    EXPECT_EQ(run.Wait(), 1);
    std::string out = run.Stdout();
    EXPECT_THAT(out, HasSubstr(" ERROR error starting server "));
    EXPECT_THAT(out, HasSubstr(std::string("SERVER_THREADS=") + bad + ": must be from 0 to 1024"));
    EXPECT_FALSE(Accepts(port));
  }
}

// Standard output is a pipe whose reader went away, as when a log collector exits: the lines
// are lost and the server goes on serving.
TEST(Startup, LogReaderGoneLosesLinesNotTheServer) {
  TempDir fifo_dir("botshelf-log-pipe");
  const std::string fifo = (fifo_dir.path() / "log").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open until the server listens, so that opening the pipe for writing does not wait.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int port = FreePort();
  Launch run(CompleteDotenv(port), {}, fifo);
  const bool listening = WaitUntilListening(port);
  ::close(reader);
  ASSERT_TRUE(listening);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(port, "/nope").status, 404);
}

TEST(Startup, DotenvWinsOverTheEnvironment) {
  TakenPort taken;
  const int port = FreePort();
  Launch run(CompleteDotenv(port),
             {"SERVER_PORT=" + std::to_string(taken.port()), "DISCORD_CLIENT_ID=from-environment"});
  ASSERT_TRUE(run.WaitForStdout("server started")) << run.Stdout() << run.Stderr();
  EXPECT_THAT(run.Stdout(), HasSubstr("addr=\"127.0.0.1\" port=" + std::to_string(port)));
  ASSERT_TRUE(WaitUntilListening(port)) << run.Stdout();
  Response r = Get(port, "/nope");
  EXPECT_EQ(r.status, 404);
  // The sign-in redirect names the client id, so it shows which value was taken.
  Response login = Get(port, "/auth/login");
  EXPECT_EQ(login.status, 302);
  EXPECT_THAT(login.Header("Location"), HasSubstr("client_id=client-id"));
}

TEST(Startup, DefaultsListenOnLoopbackPort8080) {
  std::string dotenv = CompleteDotenv(0);
  dotenv.erase(dotenv.find("SERVER_PORT="));
  Launch run(dotenv);
  // The line comes before listening, so it shows the defaults even when 8080 is taken here.
  ASSERT_TRUE(run.WaitForStdout("server started")) << run.Stdout() << run.Stderr();
  EXPECT_THAT(run.Stdout(), HasSubstr("server started server.cc:"));
  EXPECT_THAT(run.Stdout(), HasSubstr("addr=\"127.0.0.1\" port=8080"));
}

TEST(Startup, ListensOnTheConfiguredAddress) {
  const int port = FreePort();
  Launch run(CompleteDotenv(port) + "SERVER_ADDRESS=127.0.0.2\n");
  ASSERT_TRUE(run.WaitForStdout("server started")) << run.Stdout() << run.Stderr();
  EXPECT_THAT(run.Stdout(), HasSubstr("addr=\"127.0.0.2\" port=" + std::to_string(port)));
  ASSERT_TRUE(WaitUntilListening(port, "127.0.0.2")) << run.Stdout();
  EXPECT_FALSE(Accepts(port)) << "only the configured address listens";
}

// The colour choice reads the environment after .env has been applied to it.
TEST(Startup, ColourSettingsInDotenvApply) {
  struct Case {
    const char* name;
    std::string dotenv_extra;
    std::vector<std::string> env;
    bool coloured;
  };
  const std::vector<Case> cases = {
      {"forced in .env", "CLICOLOR_FORCE=1\n", {}, true},
      {"forced in the environment, refused in .env", "NO_COLOR=1\n", {"CLICOLOR_FORCE=1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Launch run(CompleteDotenv(FreePort()) + c.dotenv_extra, c.env);
    ASSERT_TRUE(run.WaitForStdout("server started")) << run.Stdout() << run.Stderr();
    EXPECT_EQ(run.Stdout().find('\x1b') != std::string::npos, c.coloured) << run.Stdout();
  }
}

TEST(Startup, StoppedDatabaseIsNoticedOnlyByRequests) {
  const int port = FreePort();
  Launch run(CompleteDotenv(port));
  ASSERT_TRUE(run.WaitForStdout("server started")) << run.Stdout() << run.Stderr();
  ASSERT_TRUE(WaitUntilListening(port)) << run.Stdout();
  Response nope = Get(port, "/nope");
  EXPECT_EQ(nope.status, 404);
  EXPECT_EQ(nope.body, "404 page not found\n");
  Response bot = Get(port, "/bots/1");
  EXPECT_EQ(bot.status, 500);
  EXPECT_EQ(bot.Header("Content-Type"), "application/json");
  ASSERT_TRUE(run.WaitForStdout("GET /bots/1 => HTTP 500")) << run.Stdout();
  // Secrets stay out of the log, also when the store fails.
  std::string out = run.Stdout() + run.Stderr();
  EXPECT_THAT(out, Not(HasSubstr(kDBPassword)));
  EXPECT_THAT(out, Not(HasSubstr(kClientSecret)));
  EXPECT_THAT(out, Not(HasSubstr(kPasetoKey)));
}

}  // namespace
}  // namespace botshelf::tests
