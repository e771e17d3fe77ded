// What the running server does with malformed, oversized, truncated and abandoned requests,
// the router's own answers as a client sees them, and the request log they leave.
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
#include "tests/support/checks.h"
#include "tests/support/sockets.h"
#include "tests/support/suite.h"

namespace botshelf::tests {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Takes the three characters at offset 9, right after "HTTP/1.x ", so "HTTP/1.1 404" with its 12
// characters is the shortest text that yields a status. Anything shorter or with another prefix
// gives 0, which is how a connection closed without an answer shows up in the tests.
int StatusOf(std::string_view response) {
  if (response.size() < 12 || !response.starts_with("HTTP/1.")) return 0;
  return std::stoi(std::string(response.substr(9, 3)));
}

// Cuts after the first blank line; the 4 skips its "\r\n\r\n". The result is also empty when no
// blank line was found, so an empty body says something only together with a check of the status.
std::string BodyOf(const std::string& response) {
  std::size_t head_end = response.find("\r\n\r\n");
  return head_end == std::string::npos ? std::string() : response.substr(head_end + 4);
}

// The tests share one running app that holds a single seeded bot, 77. Requests that need a missing
// bot use other ids, such as 1 or 424242.
class Robustness : public AppSuite<Robustness> {
 public:
  static void Seed(App& app) {
    app.Exec(
        "INSERT INTO users (id, username) VALUES ('7', 'owner');"
        "INSERT INTO bots (id, username, is_slash, install_context, main_owner_id, status)"
        " VALUES ('77', 'Present', false, 'guild', '7', 'approved')");
  }

 protected:
  // The server still answers an ordinary request on a fresh connection.
  static void ExpectStillServing() {
    Response r = app().Get("/nope");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }

  // Log lines after `mark` that contain `text`, waiting up to `timeout` for the first.
  static std::vector<std::string> WaitForLines(std::size_t mark, std::string_view text,
                                               std::chrono::milliseconds timeout) {
    // The steady clock keeps the wait the same length even if the system time is changed
    // meanwhile.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::vector<std::string> found = LinesWith(app(), mark, text);
      // The deadline is tested after the search, so even a zero timeout looks once. On expiry the
      // empty list is returned and no failure is recorded here; callers assert the size before
      // they index into it.
      if (!found.empty() || std::chrono::steady_clock::now() >= deadline) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

TEST_F(Robustness, RejectedRequestsCloseTheConnectionAndLeaveTheServerServing) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  // The garbage case passes an explicit length because its bytes include zeros, at which a plain C
  // string would end; 16 covers the 15 bytes written out and the literal's own terminator. The
  // oversized header passes 1 MiB by its value alone. The last case declares 8388609 bytes but
  // sends only "{", so the 413 has to come from the declared length, not from counting what
  // arrived.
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
      // The inner block ends this connection's lifetime before the next check opens a fresh one.
      RawConnection conn(app().port());
      // The result is left unchecked on purpose: the server may answer and close while the long
      // header is still being written, and then sending can fail although the answer is the
      // expected one.
      conn.Send(c.bytes);
      std::string answer;
      EXPECT_TRUE(conn.ReadToClose(&answer)) << "the connection is closed after the answer";
      EXPECT_EQ(StatusOf(answer), c.status) << answer.substr(0, 200);
    }
    ExpectStillServing();
  }
}

// The limit is inclusive: 8388608 bytes pass, while one more is the 413 case above. The 404 is the
// router's answer for an unknown path, so it shows that the size did not stop the request.
TEST_F(Robustness, BodyOfExactlyTheLimitIsRead) {
  RawConnection conn(app().port());
  ASSERT_TRUE(conn.Send(
      "POST /nope HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(8 << 20) + "\r\n\r\n"));
  ASSERT_TRUE(conn.Send(std::string(8 << 20, 'x')));
  std::string answer = conn.ReadResponse();
  EXPECT_EQ(StatusOf(answer), 404);
}

// Six of the 100 declared body bytes are sent. The first round drops the connection at once and
// can only check that the server survives; the second closes just the sending side, so an answer
// can still be read.
TEST_F(Robustness, ClientThatSendsLessThanItDeclaredAndLeaves) {
  for (bool half_close : {false, true}) {
    SCOPED_TRACE(half_close ? "half-closed" : "closed");
    {
      RawConnection conn(app().port());
      ASSERT_TRUE(
          conn.Send("POST /bots HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                    "Content-Length: 100\r\n\r\n{\"id\":"));
      if (half_close) {
        // The request can never be complete now, so it must not reach a handler (which would
        // answer 401 here, for want of a session).
        conn.ShutdownWrite();
        std::string answer;
        EXPECT_TRUE(conn.ReadToClose(&answer));
        // Both outcomes are accepted: 0 when the server closes without a word, 400 when it reports
        // the incomplete request first.
        EXPECT_THAT(StatusOf(answer), ::testing::AnyOf(0, 400)) << answer;
      }
    }
    ExpectStillServing();
  }
}

TEST_F(Robustness, HTTP10RequestIsAnsweredAndClosed) {
  // Taken before the request, so that lines other tests left for the same path are not counted.
  std::size_t mark = app().Mark();
  RawConnection conn(app().port());
  ASSERT_TRUE(conn.Send("GET /nope HTTP/1.0\r\n\r\n"));
  std::string answer;
  EXPECT_TRUE(conn.ReadToClose(&answer)) << "no keep-alive unless the client asks for it";
  EXPECT_EQ(StatusOf(answer), 404);
  EXPECT_EQ(BodyOf(answer), "404 page not found\n");
  // The record may be written after the client has its answer, so the log is polled instead of
  // read once.
  auto lines = WaitForLines(mark, "GET /nope => HTTP 404", std::chrono::seconds(5));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(" http.version=\"HTTP/1.0\" "));
}

// Three connections cover three ways of reuse: one request after another in HTTP/1.1, the same in
// HTTP/1.0 where the client must ask for it, and several requests sent at once.
TEST_F(Robustness, KeepAliveServesRequestsInTurnAndPipelined) {
  const std::string nope = "GET /nope HTTP/1.1\r\nHost: h\r\n\r\n";
  // No such bot is seeded, so this path gets a JSON 404 while /nope gets the plain text one. The
  // two bodies tell the answers apart when the status is the same.
  const std::string bot = "GET /bots/424242 HTTP/1.1\r\nHost: h\r\n\r\n";
  {
    RawConnection conn(app().port());
    ASSERT_TRUE(conn.Send(nope));
    EXPECT_EQ(StatusOf(conn.ReadResponse()), 404);
    ASSERT_TRUE(conn.Send(bot));
    std::string second = conn.ReadResponse();
    EXPECT_EQ(StatusOf(second), 404);
    EXPECT_EQ(BodyOf(second), "{\"status\":\"resource not found\"}\n");
  }
  {
    RawConnection conn(app().port());
    const std::string nope10 = "GET /nope HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
    ASSERT_TRUE(conn.Send(nope10));
    std::string first = conn.ReadResponse();
    EXPECT_EQ(StatusOf(first), 404);
    // An HTTP/1.0 connection closes by default, so the server has to say that it keeps this one
    // open; the second request then proves that it did.
    EXPECT_THAT(first, HasSubstr("\r\nConnection: keep-alive\r\n"));
    ASSERT_TRUE(conn.Send(nope10));
    EXPECT_EQ(StatusOf(conn.ReadResponse()), 404);
  }
  {
    RawConnection conn(app().port());
    // All three requests go out in one write. With the plain text answer expected between two JSON
    // ones, answers sent out of order would fail the body checks.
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
  // A method the server does not know gets 405 without Allow, even on a path that does not exist.
  // A known method on a path that serves others gets 405 with those listed. GET routes do not
  // serve HEAD, and a HEAD answer has no body even where GET would have one, as for the missing
  // bot 1.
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
      {"GET", "/auth", 404, {}, not_found},
      {"POST", "/auth/login", 405, {"GET"}, ""},
      // The moderation area's guard runs before its router looks for a route.
      {"GET", "/admin", 401, {}, std::string(kUnauthorized)},
      {"GET", "/admin/nope", 401, {}, std::string(kUnauthorized)},
      // With the trailing slash this is a bot lookup of the id "search", not the search.
      {"GET", "/bots/search/", 404, {}, "{\"status\":\"resource not found\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response r = app().Send(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    // Compared as a list, so that an absent header, a single value and a repeated header are all
    // told apart.
    EXPECT_EQ(r.Headers("Allow"), c.allow);
    EXPECT_EQ(r.body, c.body);
    if (c.body == not_found) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(Robustness, RequestRecordShowsThePeerAndTheAttributesInOrder) {
  std::size_t mark = app().Mark();
  Response r = app().Get("/nope", {{"X-Forwarded-For", "1.2.3.4"},
                                   {"User-Agent", "probe/1.0"},
                                   {"Referer", "http://example.test/from"}});
  ASSERT_EQ(r.status, 404);
  auto lines = WaitForLines(mark, "GET /nope => HTTP 404 (", std::chrono::seconds(5));
  ASSERT_EQ(lines.size(), 1u) << "one record per request";
  const std::string& line = lines[0];
  EXPECT_THAT(line, HasSubstr(" WARN  GET /nope => HTTP 404 ("));
  const std::string port = std::to_string(app().port());
  // One pattern running to the end of the line pins the order of the attributes and lets nothing
  // stand between or after them. Only the peer's port and the duration vary between runs, so they
  // match any digits. The 19 response bytes are "404 page not found" plus its newline.
  const std::string pattern =
      " url\\.full=\"http://127\\.0\\.0\\.1:" + port + "/nope\"" +
      " http\\.request\\.method=\"GET\"" + " url\\.path=\"/nope\"" +
      " client\\.ip=\"127\\.0\\.0\\.1:[0-9]+\"" + " url\\.domain=\"127\\.0\\.0\\.1:" + port + "\"" +
      " url\\.scheme=\"http\"" + " http\\.version=\"HTTP/1\\.1\"" +
      " http\\.request\\.body\\.bytes=0" + " user_agent\\.original=\"probe/1\\.0\"" +
      " http\\.request\\.referrer=\"http://example\\.test/from\"" +
      " http\\.response\\.status_code=404" + " event\\.duration=[0-9]+" +
      " http\\.response\\.body\\.bytes=19$";
  // A search and not a full match, because the level and the message come before the attributes.
  EXPECT_TRUE(std::regex_search(line, std::regex(pattern))) << line;
  EXPECT_THAT(line, ::testing::Not(HasSubstr("1.2.3.4")));
}

TEST_F(Robustness, ClientGoneBeforeTheAnswerIsRecordedAsAborted) {
  // Signing in comes before the mark, so its own log lines stay outside the part that is searched.
  const std::string cookie = app().SignIn("code-ada");
  std::size_t mark = app().Mark();
  const std::string body =
      "{\"id\":\"300000000000000003\",\"overview\":\"A bot that takes its time\","
      "\"install_context\":\"guild\"}";
  {
    RawConnection conn(app().port());
    // The declared length equals the body's size, so the request is complete and reaches its
    // handler, unlike the truncated one above. The block then ends the connection without reading
    // an answer.
    ASSERT_TRUE(conn.Send("POST /bots HTTP/1.1\r\nHost: h\r\nCookie: " + cookie +
                          "\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
    // Long enough for the submission to be under way before the client leaves.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The text stops before the status, because the test does not fix which one is recorded. The
  // long timeout leaves room for the abandoned submission to finish.
  auto lines = WaitForLines(mark, "POST /bots => HTTP ", std::chrono::seconds(20));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_search(
      lines[0],
      std::regex(" http\\.response\\.body\\.bytes=[0-9]+ error=request aborted: client "
                 "disconnected before response was sent error\\.type=\"ClientAborted\"$")))
      << lines[0];
  ExpectStillServing();
}

// Runs a server of its own, without the app or its store, because the handler has to fail on
// demand.
TEST(RecovererOnTheWire, AbortedHandlerAnswers500WithEmptyBody) {
  http::Handler aborting = [](http::Request&,
                              http::ResponseWriter&) -> boost::asio::awaitable<void> {
    // The co_return below is never reached, but it makes the lambda a coroutine. Without it the
    // exception would leave the call itself instead of surfacing when the result is awaited.
    throw std::runtime_error("handler broke");
    co_return;
  };
  std::vector<http::Middleware> chain = {http::RequestLogger(log::Default()), http::Recoverer()};
  http::Server server(http::Chain(chain, aborting), http::ServerOptions{.threads = 1});
  // Port 0 lets the system pick a free one, which Port() reports afterwards.
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  server.Start();
  // Both rounds send an Upgrade header, but only the second names it in Connection and so really
  // asks for an upgrade. The failure must be answered alike in both.
  for (const char* connection : {"close", "Upgrade"}) {
    SCOPED_TRACE(connection);
    ::testing::internal::CaptureStderr();
    RawConnection conn(server.Port());
    ASSERT_TRUE(conn.Send("GET /x HTTP/1.1\r\nHost: h\r\nConnection: " + std::string(connection) +
                          "\r\nUpgrade: websocket\r\n\r\n"));
    std::string answer = conn.ReadResponse();
    // Collected after the answer has been read, since the report is written while the request is
    // handled. Each round must end its capture, because GoogleTest allows only one capture of
    // standard error at a time.
    std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(StatusOf(answer), 500);
    EXPECT_THAT(BodyOf(answer), IsEmpty());
    EXPECT_THAT(report, HasSubstr("handler broke"));
  }
  server.Stop();
}

}  // namespace
}  // namespace botshelf::tests
