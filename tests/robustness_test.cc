// What the running server does with malformed, oversized, truncated and abandoned requests,
// the router's own answers as a client sees them, and the request log they leave.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/middleware.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "tests/support/app.h"

namespace botshelf::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// One client connection over which the test controls every byte and the moment of closing.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // False when the server stopped taking bytes (it may answer and close early).
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One response, framed by its Content-Length; empty when the connection ended first.
  std::string ReadResponse() {
    for (;;) {
      std::size_t head_end = buf_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        std::smatch m;
        std::string head = buf_.substr(0, head_end);
        if (std::regex_search(head, m, std::regex("\r\n[Cc]ontent-[Ll]ength: *([0-9]+)"))) {
          length = std::stoul(m[1]);
        }
        if (buf_.size() >= head_end + 4 + length) {
          std::string out = buf_.substr(0, head_end + 4 + length);
          buf_.erase(0, out.size());
          return out;
        }
      }
      if (!Fill()) return {};
    }
  }

  // Everything until the server closes; false when it kept the connection open instead.
  bool ReadToClose(std::string* rest = nullptr) {
    while (Fill()) {
    }
    if (rest != nullptr) *rest = buf_;
    return closed_;
  }

  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool Fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) closed_ = true;
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool closed_ = false;
};

int StatusOf(std::string_view response) {
  if (response.size() < 12 || !response.starts_with("HTTP/1.")) return 0;
  return std::stoi(std::string(response.substr(9, 3)));
}

std::string BodyOf(const std::string& response) {
  std::size_t head_end = response.find("\r\n\r\n");
  return head_end == std::string::npos ? std::string() : response.substr(head_end + 4);
}

class Robustness : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A failure here is kept for every test to report: a suite whose set-up fails would
    // otherwise only show its tests as skipped.
    try {
      app_ = new App();
    } catch (const std::exception& e) {
      setup_error_ = e.what();
      return;
    }
    auto st = app_->database().Exec(
        "INSERT INTO users (id, username) VALUES ('7', 'owner');"
        "INSERT INTO bots (id, username, is_slash, install_context, main_owner_id, status)"
        " VALUES ('77', 'Present', false, 'guild', '7', 'approved')");
    if (!st) setup_error_ = st.error().Message();
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(setup_error_.empty()) << setup_error_; }

  // The server still answers an ordinary request on a fresh connection.
  static void ExpectStillServing() {
    Response r = app_->Get("/nope");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }

  // Log lines after `mark` that contain `text`, waiting up to `timeout` for the first.
  static std::vector<std::string> WaitForLines(std::size_t mark, std::string_view text,
                                               std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::vector<std::string> found;
      for (auto& line : app_->LinesSince(mark)) {
        if (line.find(text) != std::string::npos) found.push_back(line);
      }
      if (!found.empty() || std::chrono::steady_clock::now() >= deadline) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static App* app_;
  static std::string setup_error_;
};
App* Robustness::app_ = nullptr;
std::string Robustness::setup_error_;

TEST_F(Robustness, RejectedRequestsCloseTheConnectionAndLeaveTheServerServing) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  const std::vector<Case> cases = {
      {"malformed request line", "GET/nope\r\n\r\n", 400},
      {"request line of words", "NOT A REQUEST\r\n\r\n", 400},
      {"garbage bytes", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 16),
       400},
      {"header over 1 MiB",
       "GET /nope HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string((1 << 20) + 1024, 'a') + "\r\n\r\n",
       431},
      {"declared body over 8 MiB",
       "POST /bots HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string((8 << 20) + 1) + "\r\n\r\n{",
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Conn conn(app_->port());
      conn.Send(c.bytes);
      std::string answer;
      EXPECT_TRUE(conn.ReadToClose(&answer)) << "the connection is closed after the answer";
      EXPECT_EQ(StatusOf(answer), c.status) << answer.substr(0, 200);
    }
    ExpectStillServing();
  }
}

TEST_F(Robustness, BodyOfExactlyTheLimitIsRead) {
  Conn conn(app_->port());
  ASSERT_TRUE(conn.Send(
      "POST /nope HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(8 << 20) + "\r\n\r\n"));
  ASSERT_TRUE(conn.Send(std::string(8 << 20, 'x')));
  std::string answer = conn.ReadResponse();
  EXPECT_EQ(StatusOf(answer), 404);
}

TEST_F(Robustness, ClientThatSendsLessThanItDeclaredAndLeaves) {
  for (bool half_close : {false, true}) {
    SCOPED_TRACE(half_close ? "half-closed" : "closed");
    {
      Conn conn(app_->port());
      ASSERT_TRUE(
          conn.Send("POST /bots HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                    "Content-Length: 100\r\n\r\n{\"id\":"));
      if (half_close) {
        // The request can never be complete now, so it must not reach a handler (which would
        // answer 401 here, for want of a session).
        conn.ShutdownWrite();
        std::string answer;
        EXPECT_TRUE(conn.ReadToClose(&answer));
        EXPECT_THAT(StatusOf(answer), ::testing::AnyOf(0, 400)) << answer;
      }
    }
    ExpectStillServing();
  }
}

TEST_F(Robustness, HTTP10RequestIsAnsweredAndClosed) {
  std::size_t mark = app_->Mark();
  Conn conn(app_->port());
  ASSERT_TRUE(conn.Send("GET /nope HTTP/1.0\r\n\r\n"));
  std::string answer;
  EXPECT_TRUE(conn.ReadToClose(&answer)) << "no keep-alive unless the client asks for it";
  EXPECT_EQ(StatusOf(answer), 404);
  EXPECT_EQ(BodyOf(answer), "404 page not found\n");
  auto lines = WaitForLines(mark, "GET /nope => HTTP 404", std::chrono::seconds(5));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(" http.version=\"HTTP/1.0\" "));
}

TEST_F(Robustness, KeepAliveServesRequestsInTurnAndPipelined) {
  const std::string nope = "GET /nope HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string bot = "GET /bots/424242 HTTP/1.1\r\nHost: h\r\n\r\n";
  {
    Conn conn(app_->port());
    ASSERT_TRUE(conn.Send(nope));
    EXPECT_EQ(StatusOf(conn.ReadResponse()), 404);
    ASSERT_TRUE(conn.Send(bot));
    std::string second = conn.ReadResponse();
    EXPECT_EQ(StatusOf(second), 404);
    EXPECT_EQ(BodyOf(second), "{\"status\":\"resource not found\"}\n");
  }
  {
    Conn conn(app_->port());
    const std::string nope10 = "GET /nope HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
    ASSERT_TRUE(conn.Send(nope10));
    std::string first = conn.ReadResponse();
    EXPECT_EQ(StatusOf(first), 404);
    EXPECT_THAT(first, HasSubstr("\r\nConnection: keep-alive\r\n"));
    ASSERT_TRUE(conn.Send(nope10));
    EXPECT_EQ(StatusOf(conn.ReadResponse()), 404);
  }
  {
    Conn conn(app_->port());
    ASSERT_TRUE(conn.Send(bot + nope + bot));
    EXPECT_EQ(BodyOf(conn.ReadResponse()), "{\"status\":\"resource not found\"}\n");
    EXPECT_EQ(BodyOf(conn.ReadResponse()), "404 page not found\n");
    EXPECT_EQ(BodyOf(conn.ReadResponse()), "{\"status\":\"resource not found\"}\n");
  }
}

TEST_F(Robustness, RouterAnswers) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::vector<std::string> allow;
    std::string body;
  };
  const std::string not_found = "404 page not found\n";
  const std::vector<Case> cases = {
      {"GET", "/", 404, {}, not_found},
      {"GET", "/nope", 404, {}, not_found},
      {"POST", "/bots-and-more", 404, {}, not_found},
      {"GET", "/bots", 405, {"POST"}, ""},
      {"GET", "/bots/", 405, {"POST"}, ""},
      {"FOO", "/bots/1", 405, {}, ""},
      {"FOO", "/nope", 405, {}, ""},
      // The bot lookup runs before the group's router looks for a route, so the bot must exist.
      {"HEAD", "/bots/77", 405, {"GET"}, ""},
      {"HEAD", "/bots/1", 404, {}, ""},
      {"DELETE", "/auth/me", 405, {"GET"}, ""},
      // With the trailing slash this is a bot lookup of the id "search", not the search.
      {"GET", "/bots/search/", 404, {}, "{\"status\":\"resource not found\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response r = app_->Send(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Headers("Allow"), c.allow);
    EXPECT_EQ(r.body, c.body);
    if (c.body == not_found) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(Robustness, RequestRecordShowsThePeerAndTheAttributesInOrder) {
  std::size_t mark = app_->Mark();
  Response r = app_->Get("/nope", {{"X-Forwarded-For", "1.2.3.4"},
                                   {"User-Agent", "probe/1.0"},
                                   {"Referer", "http://example.test/from"}});
  ASSERT_EQ(r.status, 404);
  auto lines = WaitForLines(mark, "GET /nope => HTTP 404 (", std::chrono::seconds(5));
  ASSERT_EQ(lines.size(), 1u) << "one record per request";
  const std::string& line = lines[0];
  EXPECT_THAT(line, HasSubstr(" WARN  GET /nope => HTTP 404 ("));
  const std::string port = std::to_string(app_->port());
  const std::string pattern =
      " url\\.full=\"http://127\\.0\\.0\\.1:" + port + "/nope\"" +
      " http\\.request\\.method=\"GET\"" + " url\\.path=\"/nope\"" +
      " client\\.ip=\"127\\.0\\.0\\.1:[0-9]+\"" + " url\\.domain=\"127\\.0\\.0\\.1:" + port + "\"" +
      " url\\.scheme=\"http\"" + " http\\.version=\"HTTP/1\\.1\"" +
      " http\\.request\\.body\\.bytes=0" + " user_agent\\.original=\"probe/1\\.0\"" +
      " http\\.request\\.referrer=\"http://example\\.test/from\"" +
      " http\\.response\\.status_code=404" + " event\\.duration=[0-9]+" +
      " http\\.response\\.body\\.bytes=19$";
  EXPECT_TRUE(std::regex_search(line, std::regex(pattern))) << line;
  EXPECT_THAT(line, ::testing::Not(HasSubstr("1.2.3.4")));
}

TEST_F(Robustness, ClientGoneBeforeTheAnswerIsRecordedAsAborted) {
  const std::string cookie = app_->SignIn("code-ada");
  std::size_t mark = app_->Mark();
  const std::string body =
      "{\"id\":\"300000000000000003\",\"overview\":\"A bot that takes its time\","
      "\"install_context\":\"guild\"}";
  {
    Conn conn(app_->port());
    ASSERT_TRUE(conn.Send("POST /bots HTTP/1.1\r\nHost: h\r\nCookie: " + cookie +
                          "\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
    // Long enough for the submission to be under way before the client leaves.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  auto lines = WaitForLines(mark, "POST /bots => HTTP ", std::chrono::seconds(20));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_search(
      lines[0],
      std::regex(" http\\.response\\.body\\.bytes=[0-9]+ error=request aborted: client "
                 "disconnected before response was sent error\\.type=\"ClientAborted\"$")))
      << lines[0];
  ExpectStillServing();
}

TEST(RecovererOnTheWire, AbortedHandlerAnswers500WithEmptyBody) {
  http::Handler aborting = [](http::Request&,
                              http::ResponseWriter&) -> boost::asio::awaitable<void> {
    throw std::runtime_error("handler broke");
    co_return;
  };
  std::vector<http::Middleware> chain = {http::RequestLogger(log::Default()), http::Recoverer()};
  http::Server server(http::Chain(chain, aborting), http::ServerOptions{.threads = 1});
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  server.Start();
  for (const char* connection : {"close", "Upgrade"}) {
    SCOPED_TRACE(connection);
    ::testing::internal::CaptureStderr();
    Conn conn(server.Port());
    ASSERT_TRUE(conn.Send("GET /x HTTP/1.1\r\nHost: h\r\nConnection: " + std::string(connection) +
                          "\r\nUpgrade: websocket\r\n\r\n"));
    std::string answer = conn.ReadResponse();
    std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(StatusOf(answer), 500);
    EXPECT_THAT(BodyOf(answer), IsEmpty());
    EXPECT_THAT(report, HasSubstr("handler broke"));
  }
  server.Stop();
}

}  // namespace
}  // namespace botshelf::testing
