// Runs the built stand-in and talks to it through the real Discord client, so the two are
// checked against each other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "discord/client.h"
#include "platform/httpclient/client.h"
#include "platform/testing/run_sync.h"

// Starts the discord-stub binary as a child process and checks what it answers over HTTP and how
// it refuses a bad start. Stub owns the child and the read ends of its output pipes, and the API
// base it returns from the ready line is what each discord::Client is pointed at. StubTest gives
// every test a fresh process loaded with kFixture, while the StubStartTest cases launch their own
// with other arguments. A client can only be built once WaitReady has returned a base, since the
// port is not known before then.
extern char** environ;

namespace botshelf::tools::discordstub {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using botshelf::testing::RunSync;
using namespace std::chrono_literals;

constexpr char kID[] = "test-client";
constexpr char kSecret[] = "test-secret";
constexpr char kRedirect[] = "http://127.0.0.1:1/auth/callback";

// The link resolves to the running test executable, so the lookup does not depend on the working
// directory, but both binaries must sit in one directory.
fs::path StubBinary() { return fs::read_symlink("/proc/self/exe").parent_path() / "discord-stub"; }

// Blocks until every write end of the pipe is closed, which for a Stub means until the child has
// ended. A read error stops the loop just as end of file does, and whatever arrived before it is
// returned.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// One run of the stand-in; killed when it goes out of scope.
class Stub {
 public:
  explicit Stub(std::vector<std::string> args) {
    int out[2], err[2];
    // Close-on-exec keeps the original pipe descriptors out of the child. The copies that adddup2
    // makes at 1 and 2 do not inherit the flag, so they survive the exec.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::string binary = StubBinary().string();
    args.insert(args.begin(), binary);
    std::vector<char*> argv;
    // These pointers refer to the strings inside args, so args must not change from here until
    // posix_spawn has returned. That is why the binary's name was inserted first.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns the error number itself instead of setting errno, so 0 is the only
    // success value.
    EXPECT_EQ(posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ), 0);
    // With the parent's write ends closed below, the child holds the last ones, and its exit shows
    // up as end of file on out_ and err_.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  ~Stub() {
    // After Wait the child has been reaped and its pid may belong to another process, so it must
    // not be signalled again.
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // Waits for the ready line and returns the API base it names, or nullopt when the stand-in
  // ended or stayed silent.
  std::optional<std::string> WaitReady() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      // A timeout (0) and an error (-1) both go round again to check the deadline, so silence is
      // noticed within about 100 ms of the 20 s limit.
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      // poll also wakes when the pipe is hung up. The read then yields 0, meaning the child closed
      // its output before announcing itself.
      if (::read(out_, &c, 1) != 1) return std::nullopt;
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      constexpr std::string_view kReady = "discord-stub listening on ";
      if (line.starts_with(kReady)) return "http://" + line.substr(kReady.size()) + "/api/v10";
      line.clear();
    }
    return std::nullopt;
  }

  // Waits for the process to end; its exit status.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Follows the shell convention for a death by signal: SIGTERM, number 15, gives 143. Storing
    // the result also tells the destructor that nothing is left to kill.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *exit_status_;
  }
  std::string Stderr() { return ReadAll(err_); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<int> exit_status_;
};

// A data file of the test's own, removed afterwards.
class DataFile {
 public:
  // The pid keeps concurrent test processes apart and the counter separates files within one
  // process: the first file of process 4321 is discord-stub-test-4321-1.json.
  explicit DataFile(std::string_view text)
      : path_(fs::temp_directory_path() / ("discord-stub-test-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(++count_) + ".json")) {
    // The temporary stream closes at the end of this statement, so the text is written out before
    // a child can be told to read the file.
    std::ofstream(path_) << text;
  }
  ~DataFile() { fs::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  static inline int count_ = 0;
  fs::path path_;
};

// Account order matters: sign-in without an "as" parameter is expected to pick the first entry.
// Account "two" leaves out the optional fields.
constexpr char kFixture[] = R"({
  "accounts": [
    {"code": "c-one", "access_token": "t-one", "id": "11", "username": "one", "discriminator": "0",
     "avatar": null, "email": "one@example.com", "verified": true},
    {"code": "c-two", "access_token": "t-two", "id": "22", "username": "two"},
    {"code": "c-fail", "access_token": "t-fail", "id": "99", "username": "fail",
     "token_error": {"status": 500, "body": "token service down"}}
  ],
  "applications": [
    {"id": "501", "name": "Plain", "icon": null, "flags": 64, "tags": ["a"], "extra": {"k": 1}},
    {"id": "502", "name": "Stalls", "stall_ms": 5000},
    {"id": "503", "name": "Garbage", "not_json": true}
  ]
})";

class StubTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so ClientWith can dereference base_
  // without checking it.
  void SetUp() override {
    base_ = stub_.WaitReady();
    ASSERT_TRUE(base_.has_value()) << stub_.Stderr();
  }

  // The defaults match the credentials stub_ was started with, so a test overrides just the value
  // it wants to be wrong.
  discord::Client ClientWith(std::string id = kID, std::string secret = kSecret,
                             std::string redirect = kRedirect,
                             std::chrono::milliseconds timeout = discord::kTimeout) {
    return discord::Client(id, secret, redirect, *base_, timeout);
  }

  // Must be declared before stub_, whose arguments use its path. Destruction runs in reverse, so
  // the process is gone before its file is removed.
  DataFile data_{kFixture};
  // Port 0 lets the kernel pick a free port, so parallel runs do not collide; the ready line tells
  // which one it was.
  Stub stub_{{"--listen", "127.0.0.1:0", "--data", data_.path(), "--client-id", kID,
              "--client-secret", kSecret, "--redirect-uri", kRedirect}};
  std::optional<std::string> base_;
};

TEST_F(StubTest, SignsInThroughTheAuthorisationPage) {
  auto client = ClientWith();
  httpclient::Options no_redirects;
  // The 302 itself is under test, and following it would lead to kRedirect, where no server is
  // started.
  no_redirects.max_redirects = 0;
  httpclient::Client browser(no_redirects);

  struct Case {
    std::string suffix;
    std::string code;
  };
  // "as" selects an account by username or by id.
  const Case cases[] = {{"", "c-one"}, {"&as=two", "c-two"}, {"&as=22", "c-two"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + c.suffix);
    httpclient::Request page;
    // The state holds a space and a slash to prove it survives the round trip; it comes back
    // form-encoded as st+a%2Fte.
    page.url = client.AuthURL("st a/te") + c.suffix;
    auto res = RunSync(browser.Do(page));
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->headers.Get("Location"),
              std::string(kRedirect) + "?code=" + c.code + "&state=st+a%2Fte");
  }

  auto token = RunSync(client.ExchangeCode({}, "c-one"));
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_EQ(token->AccessToken, "t-one");
  EXPECT_EQ(token->TokenType, "Bearer");
  EXPECT_EQ(token->ExpiresIn, 604800);
  EXPECT_EQ(token->Scope, "identify email");

  auto user = RunSync(client.GetCurrentUser({}, token->AccessToken));
  ASSERT_TRUE(user.has_value()) << user.error().Message();
  EXPECT_EQ(user->ID, "11");
  EXPECT_EQ(user->Username, "one");
  // A null avatar reads as nullopt, whereas a null application icon reads as an empty string in
  // the Applications test.
  EXPECT_EQ(user->Avatar, std::nullopt);
  EXPECT_EQ(user->Email, "one@example.com");
  EXPECT_TRUE(user->Verified);
}

TEST_F(StubTest, AuthorisationPageRedirectsOnlyToTheRegisteredURI) {
  httpclient::Options no_redirects;
  no_redirects.max_redirects = 0;
  httpclient::Client browser(no_redirects);
  // Each URL spoils one thing: the redirect address, the client id, or the account asked for.
  const std::string cases[] = {
      ClientWith(kID, kSecret, "https://elsewhere.example/cb").AuthURL("s"),
      ClientWith("other-client").AuthURL("s"),
      ClientWith().AuthURL("s") + "&as=nobody",
  };
  for (const auto& url : cases) {
    SCOPED_TRACE(url);
    httpclient::Request page;
    page.url = url;
    auto res = RunSync(browser.Do(page));
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->status, 400);
    EXPECT_FALSE(res->headers.Has("Location"));
  }
}

TEST_F(StubTest, RefusedExchanges) {
  struct Case {
    const char* name;
    discord::Client client;
    std::string code;
    std::string want;
  };
  // Each row changes one input of a good exchange. A wrong secret and a wrong client id give the
  // same answer, so the reply does not tell which was wrong.
  const Case cases[] = {
      {"wrong secret", ClientWith(kID, "guess"), "c-one",
       R"(discord API error 401: {"error":"invalid_client"})"},
      {"wrong client", ClientWith("someone", kSecret), "c-one",
       R"(discord API error 401: {"error":"invalid_client"})"},
      {"unknown code", ClientWith(), "c-none",
       R"(discord API error 400: {"error":"invalid_grant","error_description":"Invalid \"code\" in request."})"},
      {"other redirect", ClientWith(kID, kSecret, "http://127.0.0.1:2/cb"), "c-one",
       R"(discord API error 400: {"error":"invalid_grant","error_description":"Invalid \"redirect_uri\" in request."})"},
      {"failing account", ClientWith(), "c-fail", "discord API error 500: token service down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = RunSync(c.client.ExchangeCode({}, c.code));
    ASSERT_FALSE(token.has_value());
    // The message carries both status and raw body, so one comparison pins the two exactly.
    EXPECT_EQ(token.error().Message(), c.want);
  }
  auto user = RunSync(ClientWith().GetCurrentUser({}, "t-none"));
  ASSERT_FALSE(user.has_value());
  EXPECT_EQ(user.error().Message(),
            R"(discord API error 401: {"message":"401: Unauthorized","code":0})");
}

TEST_F(StubTest, Applications) {
  auto client = ClientWith();
  auto plain = RunSync(client.GetApplication({}, "501"));
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(plain->Name, "Plain");
  EXPECT_EQ(plain->Icon, "");
  EXPECT_EQ(plain->Flags, 64);
  EXPECT_EQ(plain->Tags, std::vector<std::string>{"a"});

  auto unknown = RunSync(client.GetApplication({}, "404"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(),
            R"(discord API error 404: {"message":"Unknown Application","code":10002})");

  auto garbage = RunSync(client.GetApplication({}, "503"));
  ASSERT_FALSE(garbage.has_value());
  // The reply arrives but cannot be parsed, which must stay distinguishable from a refusal by the
  // API.
  EXPECT_FALSE(errors::Is(garbage.error(), discord::ErrAPI)) << garbage.error().Message();

  // The client gives up after 300 ms, well inside the fixture's 5000 ms stall.
  auto stalled = RunSync(ClientWith(kID, kSecret, kRedirect, 300ms).GetApplication({}, "502"));
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(errors::Is(stalled.error(), httpclient::ErrTimeout)) << stalled.error().Message();
}

bool HasIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // Creating the socket can succeed on a host that has no ::1 address, so only a bind proves the
  // loopback usable. The zeroed port asks for any free one.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(StubStartTest, BundledDataSignsInTheFirstAccount) {
  // Without --data the stand-in reads the data.json beside it, and without credentials it
  // expects the defaults that a local run writes into .env.
  for (std::string listen : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(listen);
    if (listen.starts_with('[') && !HasIPv6Loopback()) continue;
    Stub stub({"--listen", listen});
    auto base = stub.WaitReady();
    ASSERT_TRUE(base.has_value()) << stub.Stderr();
    EXPECT_TRUE(base->starts_with("http://" + listen.substr(0, listen.rfind(':')) + ":")) << *base;
    discord::Client client("stub-client-id", "stub-client-secret",
                           "http://localhost:8080/auth/callback", *base);
    auto token = RunSync(client.ExchangeCode({}, "code-ada"));
    ASSERT_TRUE(token.has_value()) << token.error().Message();
    auto user = RunSync(client.GetCurrentUser({}, token->AccessToken));
    ASSERT_TRUE(user.has_value()) << user.error().Message();
    EXPECT_EQ(user->Username, "ada");
  }
}

TEST(StubStartTest, BadStartIsReportedWithStatus) {
  DataFile not_json("{accounts");
  DataFile missing_code(R"({"accounts": [{"access_token": "t", "id": "1", "username": "u"}]})");
  // Only the code is repeated; the tokens differ, so the clash can come from nothing else. Entries
  // count from 0, hence accounts[1] in the message.
  DataFile duplicate(
      R"({"accounts": [{"code": "c", "access_token": "t", "id": "1", "username": "u"},
                                      {"code": "c", "access_token": "u", "id": "2", "username": "v"}]})");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"--data", not_json.path()}, "not JSON"},
      {{"--data", missing_code.path()}, "accounts[0]: \"code\" must be a non-empty string"},
      {{"--data", duplicate.path()}, "accounts[1]: code and access_token must be unique"},
      {{"--data", not_json.path() + ".absent"}, "cannot read the data file"},
      {{"--listen", "nowhere"}, "--listen wants HOST:PORT"},
      {{"--bogus"}, "unknown option --bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Stub stub(c.args);
    // Wait comes first so that the child has ended and Stderr reads through to end of file. The
    // text is searched for, not compared whole, which leaves room for details around it.
    EXPECT_EQ(stub.Wait(), 2);
    EXPECT_NE(stub.Stderr().find(c.want), std::string::npos);
  }
}

}  // namespace
}  // namespace botshelf::tools::discordstub
