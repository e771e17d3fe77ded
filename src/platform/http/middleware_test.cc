/*
 * Runs the request logger, the recoverer, the request id and the client-address middleware around
 * small handlers written in the tests, with no server involved. A test builds a Request, passes it
 * with a fresh ResponseWriter through the wrapped handler by RunHandler, and then checks what is
 * left behind: the response status, the request fields, the captured log records or the text on
 * standard error. The logger tests share a fixture whose capturing log handler stores records in
 * memory. They read attributes by position, so the order and number of attributes in a record are
 * part of what is checked.
 */
#include "platform/http/middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/http/router_test_util.h"

namespace botshelf::http {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testutil::MakeRequest;
using testutil::RunHandler;

// Keeps every record it is given.
class CaptureHandler : public log::Handler {
 public:
  bool Enabled(log::Level level) const override { return level >= log::kDebug; }
  errors::Status Handle(const log::Record& r) const override {
    records->push_back(r);
    return {};
  }
  // Drops the attributes, so a record shows just what was passed with the log call itself. The
  // copy shares `records` with the original, so whatever a derived logger writes still reaches the
  // test.
  std::shared_ptr<const log::Handler> WithAttrs(std::vector<log::Attr>) const override {
    return std::make_shared<CaptureHandler>(*this);
  }
  std::shared_ptr<const log::Handler> WithGroup(std::string) const override {
    return std::make_shared<CaptureHandler>(*this);
  }

  // Held by pointer for two reasons: Handle is const yet has to append, and copies of this handler
  // must fill the same vector.
  std::shared_ptr<std::vector<log::Record>> records = std::make_shared<std::vector<log::Record>>();
};

// Answers with `status` (none when 0) and `body`.
Handler Answer(int status, std::string body = "") {
  // The captures live in the closure, not in the coroutine frame, so the returned Handler has to
  // outlive the run of the coroutine it starts.
  return [=](Request&, ResponseWriter& w) -> boost::asio::awaitable<void> {
    // With status 0 and an empty body neither call happens and the writer still reports status 0,
    // which is how the tests get a handler that never answers. With a body alone, Write records
    // 200.
    if (status != 0) w.WriteHeader(status);
    if (!body.empty()) w.Write(body);
    co_return;
  };
}

class RequestLoggerTest : public ::testing::Test {
 protected:
  // The logger is a temporary: the middleware must keep its own copy.
  Handler Logged(Handler h) { return RequestLogger(log::Logger(capture_))(std::move(h)); }
  // The list that the logger's handler appends to. A test that runs several requests clears it
  // between them.
  std::vector<log::Record>& Records() { return *capture_->records; }

  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
};

// Below 400 and for 429 the level is info, for other 4xx it is warning, from 500 up it is error.
// An OPTIONS request with a status below 400, or with none, leaves no record at all.
TEST_F(RequestLoggerTest, LevelByStatusAndMethod) {
  struct Case {
    std::string method;
    int status;  // 0: the handler sets none
    // nullopt means that no record may be written; `recorded_status` is then not looked at.
    std::optional<log::Level> level;
    int64_t recorded_status;
  };
  // The rows sit on the edges of the ranges: 399 and 400, 499 and 500, with 429 as the exception
  // among the 4xx. A handler that sets no status is expected in the record as 200, not as the
  // writer's 0.
  const std::vector<Case> cases = {
      {"GET", 0, log::kInfo, 200},       {"GET", 200, log::kInfo, 200},
      {"POST", 201, log::kInfo, 201},    {"GET", 302, log::kInfo, 302},
      {"GET", 399, log::kInfo, 399},     {"GET", 400, log::kWarn, 400},
      {"GET", 404, log::kWarn, 404},     {"GET", 429, log::kInfo, 429},
      {"GET", 499, log::kWarn, 499},     {"GET", 500, log::kError, 500},
      {"GET", 503, log::kError, 503},    {"HEAD", 200, log::kInfo, 200},
      {"OPTIONS", 0, std::nullopt, 0},   {"OPTIONS", 204, std::nullopt, 0},
      {"OPTIONS", 399, std::nullopt, 0}, {"OPTIONS", 404, log::kWarn, 404},
      {"OPTIONS", 429, log::kInfo, 429}, {"OPTIONS", 502, log::kError, 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    Records().clear();
    Request req = MakeRequest(c.method, "/x");
    ResponseWriter w;
    RunHandler(Logged(Answer(c.status)), req, w);
    if (!c.level) {
      EXPECT_TRUE(Records().empty());
      continue;
    }
    ASSERT_EQ(Records().size(), 1u);
    const log::Record& r = Records()[0];
    EXPECT_EQ(r.level, *c.level);
    EXPECT_THAT(r.message, HasSubstr(" => HTTP " + std::to_string(c.recorded_status) + " ("));
    // Thirteen is the size of a record without an error; position 10 is http.response.status_code,
    // as the table in MessageAndAttributes shows. The size is asserted first because indexing past
    // the end would be undefined.
    ASSERT_EQ(r.attrs.size(), 13u);
    EXPECT_EQ(r.attrs[10].value.AsInt64(), c.recorded_status);
  }
}

TEST_F(RequestLoggerTest, MessageAndAttributes) {
  Request req = MakeRequest("POST", "/bots/a%20b?x=1&y=%3C",
                            {{"Host", "example.org:8080"},
                             {"User-Agent", "curl/8.0"},
                             {"Referer", "https://ref.example/"},
                             {"X-Forwarded-For", "203.0.113.9"}});
  req.version = "HTTP/1.0";
  req.content_length = 11;
  // Differs from remote_addr on purpose: client.ip is expected to hold this connection address
  // even after the client-address middleware has replaced the other one.
  req.peer_addr = "[::1]:5555";
  req.remote_addr = "203.0.113.9";  // what the client-address middleware made of it
  ResponseWriter w;
  RunHandler(Logged(Answer(201, "hello")), req, w);

  ASSERT_EQ(Records().size(), 1u);
  const log::Record& r = Records()[0];
  EXPECT_EQ(r.level, log::kInfo);
  // MatchesRegex has to match the whole message. The target appears still encoded, and the unit is
  // left open because the elapsed time varies from run to run.
  EXPECT_THAT(r.message,
              MatchesRegex(R"(POST /bots/a%20b\?x=1&y=%3C => HTTP 201 \([0-9.]+(ns|µs|ms|s)\))"));
  // The source location has to point into the middleware, not into the logging library or this
  // test.
  ASSERT_TRUE(r.source.has_value());
  EXPECT_THAT(r.source->file_name(), EndsWith("middleware.cc"));

  using K = log::Value::Kind;
  struct Want {
    std::string key;
    K kind;
    std::string text;  // for strings
    int64_t number;    // for integers
  };
  // In the order the record must have. The path is decoded in url.path ("/bots/a b") but stays
  // encoded in url.full ("/bots/a%20b"). The 11 is the declared content_length, the 5 is the size
  // of "hello", and -1 marks a duration that can't be known beforehand.
  const std::vector<Want> want = {
      {"url.full", K::kString, "http://example.org:8080/bots/a%20b?x=1&y=%3C", 0},
      {"http.request.method", K::kString, "POST", 0},
      {"url.path", K::kString, "/bots/a b", 0},
      {"client.ip", K::kString, "[::1]:5555", 0},
      {"url.domain", K::kString, "example.org:8080", 0},
      {"url.scheme", K::kString, "http", 0},
      {"http.version", K::kString, "HTTP/1.0", 0},
      {"http.request.body.bytes", K::kInt64, "", 11},
      {"user_agent.original", K::kString, "curl/8.0", 0},
      {"http.request.referrer", K::kString, "https://ref.example/", 0},
      {"http.response.status_code", K::kInt64, "", 201},
      {"event.duration", K::kInt64, "", -1},
      {"http.response.body.bytes", K::kInt64, "", 5},
  };
  ASSERT_EQ(r.attrs.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].key);
    const log::Attr& a = r.attrs[i];
    EXPECT_EQ(a.key, want[i].key);
    // Asserted before the value is read, since the accessor used below depends on the kind.
    ASSERT_EQ(a.value.kind(), want[i].kind);
    if (want[i].kind == K::kString) {
      EXPECT_EQ(a.value.AsString(), want[i].text);
    } else if (want[i].number >= 0) {
      EXPECT_EQ(a.value.AsInt64(), want[i].number);
    }
  }
  EXPECT_GE(r.attrs[11].value.AsInt64(), 0);
}

TEST_F(RequestLoggerTest, SecretQueryValuesAreRedacted) {
  struct Case {
    std::string target;
    std::string shown;
  };
  // Keys are compared decoded but shown as received: "co%64e" decodes to "code", so its value is
  // hidden while the key keeps its escape. A repeated key is redacted at both places and the
  // trailing "&" survives. Empty values stay empty, and "codes" or "xcode" don't match because the
  // whole key must be equal. The path must be equal too, so a trailing slash or another path
  // leaves the query as it is.
  const Case cases[] = {
      {"/auth/callback?code=abc&state=def", "/auth/callback?code=REDACTED&state=def"},
      {"/auth/callback?state=s&code=a%20b&code=xyz&",
       "/auth/callback?state=s&code=REDACTED&code=REDACTED&"},
      {"/auth/callback?co%64e=abc", "/auth/callback?co%64e=REDACTED"},
      {"http://h/auth/callback?code=abc", "http://h/auth/callback?code=REDACTED"},
      {"/auth/callback?code=&code", "/auth/callback?code=&code"},
      {"/auth/callback?codes=abc&xcode=abc", "/auth/callback?codes=abc&xcode=abc"},
      {"/auth/callback", "/auth/callback"},
      {"/auth/callback/?code=abc", "/auth/callback/?code=abc"},
      {"/bots/search?code=abc", "/bots/search?code=abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Records().clear();
    Request req = MakeRequest("GET", c.target, {{"Host", "h"}});
    ResponseWriter w;
    RunHandler(RequestLogger(log::Logger(capture_),
                             {.secret_query = {{"/auth/callback", "code"}}})(Answer(401)),
               req, w);
    ASSERT_EQ(Records().size(), 1u);
    const log::Record& r = Records()[0];
    EXPECT_THAT(r.message, StartsWith("GET " + c.shown + " => HTTP 401 ("));
    EXPECT_EQ(r.attrs[0].value.AsString(), "http://h" + c.shown);
    EXPECT_EQ(req.target, c.target) << "the request itself is left as it came";
  }
}

// Missing User-Agent and Referer are recorded as empty strings and an unknown length as -1, rather
// than being left out, so the later attributes keep their positions.
TEST_F(RequestLoggerTest, AbsentHeadersAndUnknownLength) {
  Request req = MakeRequest("GET", "/", {{"Host", "h"}});
  req.content_length = -1;
  // Switches the scheme to https in both url.full and url.scheme.
  req.tls = true;
  ResponseWriter w;
  RunHandler(Logged(Answer(0)), req, w);
  ASSERT_EQ(Records().size(), 1u);
  const auto& attrs = Records()[0].attrs;
  ASSERT_EQ(attrs.size(), 13u);
  EXPECT_EQ(attrs[0].value.AsString(), "https://h/");
  EXPECT_EQ(attrs[5].value.AsString(), "https");
  EXPECT_EQ(attrs[7].value.AsInt64(), -1);
  EXPECT_EQ(attrs[8].value.AsString(), "");
  EXPECT_EQ(attrs[9].value.AsString(), "");
  EXPECT_EQ(attrs[12].value.AsInt64(), 0);
}

TEST_F(RequestLoggerTest, ClientGoneAway) {
  std::stop_source client;
  Request req = MakeRequest("GET", "/slow");
  req.ctx.SetStopToken(client.get_token());
  ResponseWriter w;
  Handler h = [&](Request&, ResponseWriter& w) -> boost::asio::awaitable<void> {
    // Stops the request's token while the handler is still running, so the logger finds the client
    // gone only after the chain has returned. The write that follows still succeeds, because it
    // just fills the buffer.
    client.request_stop();
    w.Write("late");
    co_return;
  };
  RunHandler(Logged(h), req, w);
  ASSERT_EQ(Records().size(), 1u);
  const auto& attrs = Records()[0].attrs;
  // The usual thirteen attributes, then "error" and "error.type" at the end, so positions 0 to 12
  // mean the same as in other records.
  ASSERT_EQ(attrs.size(), 15u);
  EXPECT_EQ(attrs[13].key, "error");
  EXPECT_EQ(attrs[13].value.kind(), log::Value::Kind::kAny);
  EXPECT_EQ(attrs[13].value.AsAny(),
            "request aborted: client disconnected before response was sent");
  EXPECT_EQ(attrs[14].key, "error.type");
  EXPECT_EQ(attrs[14].value.AsString(), "ClientAborted");
}

TEST_F(RequestLoggerTest, AbortRecoveredInsideIsAnError) {
  Handler boom = [](Request&, ResponseWriter&) -> boost::asio::awaitable<void> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // plain call that creates the awaitable, instead of coming out when that awaitable is awaited.
    co_return;
  };
  Request req = MakeRequest("GET", "/boom");
  ResponseWriter w;
  ::testing::internal::CaptureStderr();
  // The recoverer is the inner one, so the exception has become a 500 on the writer before control
  // returns to the logger, which sees an ordinary finished response.
  RunHandler(Logged(Recoverer()(boom)), req, w);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0].level, log::kError);
  EXPECT_EQ(Records()[0].attrs[10].value.AsInt64(), 500);
}

TEST_F(RequestLoggerTest, AbortNothingRecoveredFromIsRecordedAs500AndPassedOn) {
  Handler boom = [](Request&, ResponseWriter&) -> boost::asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  Request req = MakeRequest("GET", "/boom");
  ResponseWriter w;
  // With no recoverer inside, the exception reaches the logger itself. It must write its record
  // with 500 and then let the same exception go on to the caller.
  EXPECT_THROW(RunHandler(Logged(boom), req, w), std::runtime_error);
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0].level, log::kError);
  EXPECT_EQ(Records()[0].attrs[10].value.AsInt64(), 500);
}

TEST_F(RequestLoggerTest, DurationIsInNanoseconds) {
  Handler slow = [](Request&, ResponseWriter& w) -> boost::asio::awaitable<void> {
    // The timer runs on the executor that drives this coroutine, so the wait suspends the handler
    // without blocking the thread.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(3));
    co_await timer.async_wait(boost::asio::use_awaitable);
    w.Write("ok");
  };
  Request req = MakeRequest("GET", "/slow");
  ResponseWriter w;
  RunHandler(Logged(slow), req, w);
  ASSERT_EQ(Records().size(), 1u);
  const log::Record& r = Records()[0];
  EXPECT_EQ(r.attrs[11].key, "event.duration");
  // 3 ms is 3,000,000 ns, so a value counted in microseconds, about 3,000, would fail here. The
  // upper bound of 60 s is wide enough for a slow machine.
  EXPECT_GE(r.attrs[11].value.AsInt64(), 3'000'000);
  EXPECT_LT(r.attrs[11].value.AsInt64(), 60'000'000'000);
  EXPECT_THAT(r.message, MatchesRegex(R"(GET /slow => HTTP 200 \([0-9.]+(ms|s)\))"));
}

TEST(RecovererTest, AbortBecomes500) {
  struct Case {
    std::string name;
    int status_before;  // set by the handler before it aborts; 0 for none
    bool upgrade;
    bool std_exception;
    int want;
  };
  // A status recorded before the exception stays, since only the first WriteHeader counts: 403
  // remains 403 when the recoverer tries to set 500. An upgrade request and a thrown int get the
  // same 500 as the plain case.
  const std::vector<Case> cases = {
      {"plain", 0, false, true, 500},
      {"status already set stands", 403, false, true, 403},
      {"upgrade request", 0, true, true, 500},
      {"not a std::exception", 0, false, false, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handler h = [c](Request&, ResponseWriter& w) -> boost::asio::awaitable<void> {
      if (c.status_before != 0) w.WriteHeader(c.status_before);
      if (c.std_exception) throw std::logic_error("handler broke: index 7");
      throw 42;
      co_return;
    };
    Request req = MakeRequest("GET", "/x");
    if (c.upgrade) req.header.Add("Connection", "Upgrade");
    ResponseWriter w;
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(RunHandler(Recoverer()(h), req, w));
    std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.Status(), c.want);
    EXPECT_EQ(w.Body(), "");
    EXPECT_THAT(report, HasSubstr("GET /x"));
    // The type name and the text can be expected only from a std::exception; for the thrown int
    // the report is checked for the request alone.
    if (c.std_exception) {
      EXPECT_THAT(report, HasSubstr("std::logic_error"));
      EXPECT_THAT(report, HasSubstr("handler broke: index 7"));
    }
  }
}

// Kept out of line so that it has a stack frame of its own, whose name the report can show.
[[gnu::noinline]] void ThrowFromDeepInsideTheHandler() { throw std::runtime_error("deep"); }

// A coroutine below the handler that is suspended once before it throws, so the exception
// travels up the coroutine frames rather than the call stack.
boost::asio::awaitable<void> ThrowAfterSuspending() {
  // Posting to the coroutine's own executor gives control back to the event loop, which resumes
  // this coroutine later in a new call.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  ThrowFromDeepInsideTheHandler();
}

// The report's stack goes down to the frame that threw, which had been unwound by the time
// the recoverer caught the abort.
TEST(RecovererTest, ReportShowsWhereTheAbortWasThrown) {
  const std::vector<std::pair<std::string, Handler>> cases = {
      {"thrown by a call",
       [](Request&, ResponseWriter&) -> boost::asio::awaitable<void> {
         ThrowFromDeepInsideTheHandler();
         co_return;
       }},
      {"thrown in a coroutine after a suspension",
       [](Request&, ResponseWriter&) -> boost::asio::awaitable<void> {
         co_await ThrowAfterSuspending();
       }},
  };
  for (const auto& [name, h] : cases) {
    SCOPED_TRACE(name);
    Request req = MakeRequest("GET", "/x");
    ResponseWriter w;
    ::testing::internal::CaptureStderr();
    RunHandler(Recoverer()(h), req, w);
    std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.Status(), 500);
    EXPECT_THAT(report, HasSubstr("std::runtime_error: deep"));
    // The function name must appear in the text, so this check needs a binary whose stack frames
    // can be resolved to symbols.
    EXPECT_THAT(report, HasSubstr("ThrowFromDeepInsideTheHandler"));
  }
}

// Without an exception the recoverer must leave the handler's status alone.
TEST(RecovererTest, PassesNormalResponsesThrough) {
  Request req = MakeRequest("GET", "/x");
  ResponseWriter w;
  RunHandler(Recoverer()(Answer(204)), req, w);
  EXPECT_EQ(w.Status(), 204);
}

TEST(RequestIDTest, KeepsGivenOrGenerates) {
  std::vector<std::string> seen;
  Handler h = RequestID()([&](Request& req, ResponseWriter&) -> boost::asio::awaitable<void> {
    seen.push_back(req.request_id);
    co_return;
  });
  // The second set shows that the header name is matched without regard to case. The last shows
  // that an empty header counts as absent and gets a generated id.
  for (auto headers :
       {std::vector<std::pair<std::string, std::string>>{{"X-Request-Id", "abc-123"}},
        std::vector<std::pair<std::string, std::string>>{{"x-request-id", "lower"}},
        std::vector<std::pair<std::string, std::string>>{},
        std::vector<std::pair<std::string, std::string>>{{"X-Request-Id", ""}}}) {
    Request req = MakeRequest("GET", "/");
    for (const auto& [k, v] : headers) req.header.Add(k, v);
    ResponseWriter w;
    RunHandler(h, req, w);
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "abc-123");
  EXPECT_EQ(seen[1], "lower");
  EXPECT_FALSE(seen[2].empty());
  EXPECT_FALSE(seen[3].empty());
  // Two requests without an id must not end up sharing one.
  EXPECT_NE(seen[2], seen[3]);
}

TEST(RealIPTest, ForwardingHeaders) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const std::string peer = "192.0.2.1:4000";
  const std::vector<Case> cases = {
      {{}, peer},
      {{{"True-Client-IP", "1.2.3.4"}}, "1.2.3.4"},
      {{{"X-Real-IP", "2001:db8::1"}}, "2001:db8::1"},
      {{{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}, "203.0.113.7"},
      {{{"X-Forwarded-For", " 203.0.113.7 ,10.0.0.1"}}, "203.0.113.7"},
      {{{"X-Forwarded-For", "::ffff:10.1.2.3"}}, "::ffff:10.1.2.3"},
      {{{"X-Forwarded-For", "9.9.9.9"}, {"X-Real-IP", "8.8.8.8"}, {"True-Client-IP", "7.7.7.7"}},
       "7.7.7.7"},
      {{{"X-Forwarded-For", "9.9.9.9"}, {"X-Real-IP", "8.8.8.8"}}, "8.8.8.8"},
      {{{"True-Client-IP", ""}, {"X-Real-IP", "5.6.7.8"}}, "5.6.7.8"},
      // The first header present decides, even when it holds no address.
      {{{"True-Client-IP", "not-an-ip"}, {"X-Real-IP", "5.6.7.8"}}, peer},
      {{{"X-Forwarded-For", "unknown, 1.2.3.4"}}, peer},
      {{{"X-Real-IP", "1.2.3.4:80"}}, peer},
      {{{"X-Real-IP", "[::1]"}}, peer},
      {{{"X-Real-IP", "01.2.3.4"}}, peer},
      {{{"X-Real-IP", "1.2.3"}}, peer},
      {{{"X-Real-IP", std::string(64, '1')}}, peer},
  };
  for (const auto& c : cases) {
    std::string seen;
    Handler h = RealIP()([&](Request& req, ResponseWriter&) -> boost::asio::awaitable<void> {
      // Read inside the chain, because what counts is the address the next handler gets to see.
      seen = req.remote_addr;
      co_return;
    });
    Request req = MakeRequest("GET", "/");
    for (const auto& [k, v] : c.headers) req.header.Add(k, v);
    // Both start out equal, as Request describes, so a changed remote_addr can only come from the
    // middleware. The peer address must survive it untouched, since the request log reports that
    // one.
    req.peer_addr = req.remote_addr = peer;
    ResponseWriter w;
    RunHandler(h, req, w);
    EXPECT_EQ(seen, c.want) << (c.headers.empty() ? "" : c.headers[0].second);
    EXPECT_EQ(req.peer_addr, peer);
  }
}

}  // namespace
}  // namespace botshelf::http
