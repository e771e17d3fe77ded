/*
 * Exercises the client over real sockets, mostly against a TestServer whose handler decides the
 * answer and which records what arrived. Make, Get and Ok build the two sides, and Send runs one
 * exchange to its end on the test's own thread, so the server's records can be read right after
 * it. Failures are checked both by the error they wrap and, where it matters, by their text. Tests
 * that need other work on the awaiting thread use an io_context of their own instead of Send.
 */
#include "platform/httpclient/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <thread>

#include "platform/httpclient/test_server.h"
#include "platform/testing/run_sync.h"

namespace botshelf::httpclient {
namespace {

namespace asio = boost::asio;
using botshelf::testing::RunSync;
using testing::TestServer;
using namespace std::chrono_literals;

// Blocks until Do has finished. A temporary such as Client() passed here lives until the whole
// call has returned, so tests may create one in the argument list.
errors::Result<Response> Send(const Client& client, Request req, std::stop_token stop = {}) {
  // Returning at all shows that the outstanding request kept the context alive until its
  // answer was delivered.
  return RunSync(client.Do(std::move(req), std::move(stop)));
}

// No headers are set, so a test that adds none sees what the client sends by itself.
Request Make(std::string method, std::string url, std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

Request Get(std::string url) { return Make("GET", std::move(url)); }

// Leaves the status at the Reply's default, which the redirect test expects to be 200.
TestServer::Reply Ok(std::string body) {
  TestServer::Reply r;
  r.body = std::move(body);
  return r;
}

// "http://127.0.0.1:PORT" on a port that was just free: bind, read it back, close.
std::string DeadPeer() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port makes bind pick any free port, and getsockname then tells which one. The
  // socket never listens, and once it is closed a connection to that port is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // sin_port is in network byte order; printed without ntohs it would name another port on a
  // little-endian machine.
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

TEST(ClientTest, SendsRequestAndReadsResponse) {
  TestServer server([](const TestServer::Received&) {
    TestServer::Reply r;
    // A status other than 200 shows that the number is taken from the answer and not assumed.
    r.status = 201;
    r.headers.Add("X-Reply", "yes");
    r.body = "created";
    return r;
  });
  Client client;
  Request req = Make("POST", server.URL() + "/things?x=1", "a=b");
  req.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  // An empty value takes the "X-Empty;" form in Start. Written as "X-Empty:" libcurl would leave
  // the header out, and the Has check below would fail.
  req.headers.Add("X-Empty", "");

  auto res = Send(client, req);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->status, 201);
  // Asked for in lower case although the server sent "X-Reply": header names match regardless of
  // case.
  EXPECT_EQ(res->headers.Get("x-reply"), "yes");
  EXPECT_EQ(res->body, "created");

  auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/things?x=1");
  EXPECT_EQ(got[0].body, "a=b");
  EXPECT_EQ(got[0].headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_TRUE(got[0].headers.Has("X-Empty"));
  EXPECT_EQ(got[0].headers.Get("User-Agent"), "botshelf");
  EXPECT_FALSE(got[0].headers.Has("Expect"));
}

// libcurl would otherwise ask for "100 Continue" first and wait for it before sending the body.
TEST(ClientTest, LargeBodyGoesWithoutAskingToContinue) {
  TestServer server([](const TestServer::Received&) { return Ok("stored"); });
  // 2 << 20 is 2097152 bytes, large enough for libcurl to add "Expect: 100-continue" if Start did
  // not suppress it. The client's max_body_bytes bounds answers only, so it does not limit this
  // upload.
  const std::string body(2 << 20, 'x');
  auto res = Send(Client(), Make("POST", server.URL() + "/upload", body));
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].headers.Has("Expect")) << got[0].headers.Get("Expect");
  EXPECT_EQ(got[0].body.size(), body.size());
}

// The cases cover each branch in Start: HEAD sets NOBODY, POST or a non-empty body goes through
// POSTFIELDS (PUT and PATCH then rename the method), DELETE without a body only renames it, and
// GET needs no option.
TEST(ClientTest, MethodsAndBodies) {
  struct Case {
    std::string method;
    std::string body;
  };
  const Case cases[] = {
      {"GET", ""},
      {"POST", ""},
      {"POST", "p"},
      {"PUT", "put body"},
      {"PATCH", "{}"},
      {"DELETE", ""},
      {"HEAD", ""},
      {"POST", std::string("a\0b", 3)},  // sent by its size, not up to the first NUL
  };
  TestServer server([](const TestServer::Received&) { return Ok("answer"); });
  // One client serves all cases, so easy handles are reused between them. ReturnEasy must reset
  // each one: if NOBODY survived from the HEAD case, the POST after it would come back without its
  // "answer".
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    auto res = Send(client, Make(c.method, server.URL() + "/m", c.body));
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->body, c.method == "HEAD" ? "" : "answer");
    // Requests go out one after another, so the last record belongs to this case.
    auto got = server.Requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body);
    // No type is claimed for a body whose caller named none.
    EXPECT_FALSE(got.headers.Has("Content-Type")) << got.headers.Get("Content-Type");
    // An empty POST must still announce "Content-Length: 0"; that is why Start picks the
    // POSTFIELDS branch by method as well as by body.
    if (c.method == "POST") {
      EXPECT_EQ(got.headers.Get("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

// libcurl counts a 503 as a completed transfer, because Start does not ask it to fail on error
// statuses. Outcome therefore takes its CURLE_OK path and returns the status with the whole body.
TEST(ClientTest, ErrorStatusIsAResponse) {
  TestServer server([](const TestServer::Received&) {
    TestServer::Reply r;
    r.status = 503;
    r.body = "busy";
    return r;
  });
  auto res = Send(Client(), Get(server.URL() + "/"));
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "busy");
}

// The answer's status and headers came, then its body stopped short of its Content-Length:
// the peer hung up, or went quiet until the time-out.
TEST(ClientTest, BodyThatBreaksOffKeepsTheAnswer) {
  struct Case {
    const char* name;
    int status;
    bool hang_up;
    // A reference is enough, since the errors named in the table are namespace-scope objects that
    // outlive it.
    const errors::Error& want;
    const char* location = nullptr;
  };
  const Case cases[] = {
      {"error status, peer hangs up", 502, true, ErrTransport},
      {"success, peer hangs up", 200, true, ErrTransport},
      {"error status, peer goes quiet", 429, false, ErrTimeout},
      // Neither is a redirect that is followed, so each is the final answer.
      {"redirect status without a Location", 300, true, ErrTransport},
      {"error status with a Location", 400, true, ErrTransport, "/elsewhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const TestServer::Received&) {
      TestServer::Reply r;
      r.status = c.status;
      // Promises 100 bytes while the body below has 40, so libcurl keeps waiting for 60 more.
      r.headers.Add("Content-Length", "100");
      r.headers.Add("X-Seen", "yes");
      if (c.location != nullptr) r.headers.Add("Location", c.location);
      r.body = "the first forty bytes of a longer answer";
      // Closing ends the wait at once with a transport error; left open, the connection stays
      // quiet until the time-out ends it. Both reach Outcome after OnHeader has stored
      // final_status, which is what turns the failure into a Response.
      r.close = c.hang_up;
      return r;
    });
    Options options;
    // The quiet case lasts this whole time, so it is kept short.
    options.timeout = 300ms;
    auto res = Send(Client(options), Get(server.URL() + "/"));
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->headers.Get("X-Seen"), "yes");
    EXPECT_EQ(res->body, "the first forty bytes of a longer answer");
    ASSERT_TRUE(res->body_error);
    EXPECT_TRUE(errors::Is(res->body_error, c.want)) << res->body_error.Message();
  }
}

// The body is bounded once decoded, so a small compressed answer cannot stand for a huge one.
TEST(ClientTest, BodyLargerThanTheBoundFailsTheExchange) {
  // 2 KiB of "a", gzipped.
  const std::string gzipped(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x4c\x1c\x05\xa3\x60\x14\x8c\x82\x51\x30"
      "\x0a\x46\xc1\x48\x03\x00\xec\x72\x3d\x44\x00\x08\x00\x00",
      35);
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* encoding;
    // Goes into Options::max_body_bytes, where 0 switches the check in OnBody off.
    std::size_t bound;
    bool fails;
  };
  const Case cases[] = {
      {"plain, past the bound", 200, std::string(2048, 'a'), nullptr, 1024, true},
      {"gzipped, past the bound once decoded", 200, gzipped, "gzip", 1024, true},
      {"error status, past the bound", 500, std::string(2048, 'a'), nullptr, 1024, true},
      {"exactly the bound", 200, std::string(2048, 'a'), nullptr, 2048, false},
      {"gzipped, within the bound", 200, gzipped, "gzip", 4096, false},
      {"no bound", 200, std::string(2048, 'a'), nullptr, 0, false},
      // Counted over the whole body, not per piece read.
      {"past the bound over many reads", 200, std::string(128 << 10, 'a'), nullptr, 32 << 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const TestServer::Received&) {
      TestServer::Reply r;
      r.status = c.status;
      if (c.encoding != nullptr) r.headers.Add("Content-Encoding", c.encoding);
      r.body = c.body;
      return r;
    });
    Options options;
    options.max_body_bytes = c.bound;
    auto res = Send(Client(options), Get(server.URL() + "/big"));
    // Even a body past the bound yields a Response: the headers came first and set final_status,
    // so Outcome puts the failure into body_error.
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->status, c.status);
    if (!c.fails) {
      EXPECT_FALSE(res->body_error) << res->body_error.Message();
      // The one expected text fits every case that gets here: each of them sends 2048 times "a",
      // plain or gzipped.
      EXPECT_EQ(res->body, std::string(2048, 'a'));
      continue;
    }
    ASSERT_TRUE(res->body_error);
    EXPECT_TRUE(errors::Is(res->body_error, ErrTransport));
    // The text gives the configured bound and not the size of the body, which is unknown because
    // reading stopped early.
    EXPECT_EQ(res->body_error.Message(), "GET http://127.0.0.1:" + std::to_string(server.Port()) +
                                             "/big: answer larger than " + std::to_string(c.bound) +
                                             " bytes");
    // OnBody drops the piece that would cross the bound as a whole, so less than the bound may be
    // kept. If 2048 bytes came in one piece against 1024, then 2048 > 1024 - 0 and the body would
    // stay empty.
    EXPECT_LE(res->body.size(), c.bound);
  }
}

TEST(ClientTest, FollowsRedirects) {
  TestServer server([](const TestServer::Received& req) {
    if (req.target == "/old") {
      TestServer::Reply r;
      r.status = 302;
      // A relative target, which libcurl resolves against the URL of the first request.
      r.headers.Add("Location", "/new");
      // Marks the first hop. OnHeader clears the collected headers at every new "HTTP/" line, so
      // this one must be gone from the final response.
      r.headers.Add("X-Hop", "first");
      return r;
    }
    return Ok("moved here");
  });
  auto res = Send(Client(), Get(server.URL() + "/old"));
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "moved here");
  EXPECT_FALSE(res->headers.Has("X-Hop"));
}

TEST(ClientTest, RedirectsAreBoundedInNumberAndProtocol) {
  const std::string dead = DeadPeer();
  // The handler refers to the server that is still being constructed here. That works because it
  // runs only when a request arrives, and the first one is sent after the construction.
  TestServer server([&](const TestServer::Received& req) {
    TestServer::Reply r;
    r.status = 302;
    if (req.target == "/loop") r.headers.Add("Location", "/loop");
    if (req.target == "/ftp")
      r.headers.Add("Location", "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/");
    if (req.target == "/dead") r.headers.Add("Location", dead + "/");
    return r;
  });
  struct Case {
    const char* name;
    std::string target;
    int max_redirects;
    int status;  // of the answer; 0 for an error
    // Requests this server should see for the case, the first one included: with max_redirects 3
    // that is 1 + 3 = 4 before libcurl gives up.
    std::size_t requests;
  };
  const Case cases[] = {
      {"none followed", "/loop", 0, 302, 1},
      {"too many", "/loop", 3, 0, 4},
      {"to another protocol", "/ftp", 10, 0, 1},
      // The redirect is no answer of its own when the next hop fails.
      {"to a dead peer", "/dead", 10, 0, 1},
  };
  // The server's records grow over all cases, so each case counts only what was added since the
  // one before.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    // With 0, follows_redirects stays false and OnHeader takes the 302 as final. Otherwise a 302
    // with a Location leaves final_status at 0, and a failure after it comes back as an error
    // without a Response.
    options.max_redirects = c.max_redirects;
    options.timeout = 2s;
    auto res = Send(Client(options), Get(server.URL() + c.target));
    if (c.status != 0) {
      ASSERT_TRUE(res.has_value()) << res.error().Message();
      EXPECT_EQ(res->status, c.status);
      EXPECT_EQ(res->headers.Get("Location"), "/loop");
    } else {
      ASSERT_FALSE(res.has_value()) << res->status;
      EXPECT_TRUE(errors::Is(res.error(), ErrTransport)) << res.error().Message();
    }
    EXPECT_EQ(server.Requests().size() - seen, c.requests);
    seen = server.Requests().size();
  }
}

TEST(ClientTest, TimeOutBoundsTheWholeExchange) {
  TestServer server([](const TestServer::Received&) {
    TestServer::Reply r = Ok("late");
    // Ten times the client's time-out, so a result that arrives well before this delay can only
    // come from the client's own clock.
    r.delay = 3s;
    return r;
  });
  Options options;
  options.timeout = 300ms;
  Client client(options);
  auto start = std::chrono::steady_clock::now();
  // The query is there to show that the error text leaves it out.
  auto res = Send(client, Get(server.URL() + "/slow?token=hush"));
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Nothing of the answer had arrived, so final_status is 0 and the time-out is the result itself,
  // not a body_error.
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(errors::Is(res.error(), ErrTimeout)) << res.error().Message();
  EXPECT_EQ(res.error().Message(), "GET " + server.URL() + "/slow: request timed out after 300 ms");
  // The lower limit leaves 50 ms of slack for timer rounding; the upper one stays below the
  // server's 3 s delay.
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 2500ms);
}

TEST(ClientTest, StopTokenAbortsTheTransfer) {
  TestServer server([](const TestServer::Received&) {
    TestServer::Reply r = Ok("never");
    r.delay = 10s;
    return r;
  });
  Client client;
  std::stop_source stop;
  // Stops only after the server has recorded the request. An earlier stop could be caught by the
  // check in Do or when the worker picks the transfer up, and would not show that a running
  // transfer is aborted.
  std::thread canceller([&] {
    while (server.Requests().empty()) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = Send(client, Get(server.URL() + "/hang"), stop.get_token());
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Comes before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(errors::Is(res.error(), ErrCanceled)) << res.error().Message();
  EXPECT_EQ(res.error().Message(), "GET " + server.URL() + "/hang: context canceled");
  EXPECT_LT(elapsed, 5s);
  // The connection was dropped, not left to finish in the background.
  for (int i = 0; i < 200 && server.Abandoned() == 0; ++i) std::this_thread::sleep_for(10ms);
  // The server notices the hang-up in its own time, so the loop above gives it up to 200 * 10 ms =
  // 2 s.
  EXPECT_EQ(server.Abandoned(), 1);
}

TEST(ClientTest, StoppedTokenSendsNothing) {
  TestServer server([](const TestServer::Received&) { return Ok(""); });
  std::stop_source stop;
  // Stopped before Do starts, so Do returns ErrCanceled before it creates a transfer and the
  // worker hears nothing of it.
  stop.request_stop();
  auto res = Send(Client(), Get(server.URL() + "/"), stop.get_token());
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(errors::Is(res.error(), ErrCanceled));
  EXPECT_TRUE(server.Requests().empty());
}

TEST(ClientTest, ReusesConnections) {
  TestServer server([](const TestServer::Received&) { return Ok("again"); });
  // Must be shared by the three requests: connections are kept in the client's multi handle, so a
  // new Client each time would open a new one. Each request ends before the next starts, so one
  // connection is enough.
  Client client;
  for (int i = 0; i < 3; ++i) {
    auto res = Send(client, Get(server.URL() + "/r"));
    ASSERT_TRUE(res.has_value()) << res.error().Message();
  }
  EXPECT_EQ(server.Requests().size(), 3u);
  EXPECT_EQ(server.Connections(), 1);
}

// Requests are driven together, the awaiting thread stays free for other work meanwhile, and
// each coroutine resumes on its own executor's thread.
TEST(ClientTest, RunsRequestsConcurrentlyWithoutBlockingTheIoThread) {
  constexpr int kRequests = 5;
  // Guards arrived, timer_fired and all_arrived_together, which the handlers share with the timer
  // coroutine. The two counters further down are changed only by the request coroutines, which are
  // meant to resume on the I/O thread.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool timer_fired = false;
  bool all_arrived_together = false;
  TestServer server([&](const TestServer::Received&) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // Serialised requests would never get here together. The answers also wait for the
    // timer on the I/O thread, which fires only while that thread is free.
    if (cv.wait_for(lock, 5s, [&] { return arrived == kRequests && timer_fired; })) {
      all_arrived_together = true;
    }
    // Answers even when the wait ran out after 5 s, so requests that are not concurrent fail an
    // expectation instead of hanging the test.
    return Ok("together");
  });
  Client client;
  asio::io_context io;
  std::thread::id io_thread;
  int succeeded = 0;
  int resumed_elsewhere = 0;
  bool timer_fired_meanwhile = false;
  for (int i = 0; i < kRequests; ++i) {
    // Only queues the coroutine; none runs before io.run(). The locals captured by reference stay
    // valid because run() returns only when all coroutines are done.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto res = co_await client.Do(Get(server.URL() + "/c"));
          if (res.has_value() && res->body == "together") ++succeeded;
          if (std::this_thread::get_id() != io_thread) ++resumed_elsewhere;
        },
        asio::detached);
  }
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        co_await timer.async_wait(asio::use_awaitable);
        // Evaluated before timer_fired is set. The handlers hold their answers back until then, so
        // no request can have succeeded yet unless the I/O thread was blocked past their 5 s wait.
        timer_fired_meanwhile = succeeded == 0;
        // Taken after the last co_await, so the coroutine is never suspended while it holds the
        // mutex.
        std::lock_guard lock(mu);
        timer_fired = true;
        cv.notify_all();
      },
      asio::detached);
  // Set before run(), since the coroutines compare their thread with it when they resume.
  io_thread = std::this_thread::get_id();
  io.run();
  EXPECT_EQ(succeeded, kRequests);
  EXPECT_TRUE(all_arrived_together);
  EXPECT_EQ(resumed_elsewhere, 0);
  EXPECT_TRUE(timer_fired_meanwhile);
}

// The error names the URL without what may carry a secret: user info, query and fragment.
TEST(ClientTest, UnreachablePeerIsATransportError) {
  const std::string peer = DeadPeer();
  const std::string host = peer.substr(7);
  struct Case {
    std::string url, label;
  };
  const Case cases[] = {
      {peer + "/", "GET " + peer + "/"},
      {"http://id:secret@" + host + "/x?token=t#frag", "GET " + peer + "/x"},
      {"http://id:secret@" + host, "GET " + peer},
      {peer + "/x#access_token=t", "GET " + peer + "/x"},
      {peer + "/users/@me", "GET " + peer + "/users/@me"},  // an @ past the host is no user info
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto res = Send(client, Get(c.url));
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(errors::Is(res.error(), ErrTransport)) << res.error().Message();
    // Only the start is compared, because the rest is libcurl's own wording of the cause.
    EXPECT_TRUE(res.error().Message().starts_with(c.label + ": ")) << res.error().Message();
  }
}

TEST(ClientTest, RefusesRequestsThatCouldSmuggleHeadersOrOtherProtocols) {
  // Would answer any request that slipped through, so the empty record at the end shows that
  // nothing was sent.
  TestServer server([](const TestServer::Received&) { return Ok(""); });
  struct Case {
    const char* name;
    Request req;
    errors::Error want;
  };
  auto with_header = [&](std::string name, std::string value) {
    Request r = Get(server.URL() + "/");
    r.headers.Add(name, value);
    return r;
  };
  std::string ftp = "ftp" + server.URL().substr(4) + "/";
  const Case cases[] = {
      {"value with CRLF", with_header("Authorization", "Bearer x\r\nX-Admin: 1"),
       ErrInvalidRequest},
      {"value with LF", with_header("Authorization", "Bearer x\nX-Admin: 1"), ErrInvalidRequest},
      {"value with CR", with_header("Authorization", "Bearer x\rX-Admin: 1"), ErrInvalidRequest},
      {"value with NUL", with_header("Authorization", std::string("Bearer x\0X-Admin: 1", 19)),
       ErrInvalidRequest},
      {"name with blank", with_header("X Admin", "1"), ErrInvalidRequest},
      {"name with colon", with_header("X-Admin:", "1"), ErrInvalidRequest},
      {"method with blank", Make("GET /x", server.URL() + "/"), ErrInvalidRequest},
      {"empty URL", Get(""), ErrInvalidRequest},
      {"other protocol", Get(ftp), ErrTransport},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sends a copy of the table's request, since Do takes its request by value and moves from it.
    auto res = Send(client, c.req);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(errors::Is(res.error(), c.want)) << res.error().Message();
  }
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace botshelf::httpclient
