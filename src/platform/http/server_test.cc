/*
 * Drives a real Server over loopback sockets and compares what comes back with exact expected
 * status, fields and body. A blocking client writes raw request bytes, so malformed, split and
 * pipelined input can be sent as it stands, and its reader keeps surplus bytes so that several
 * answers can be taken from one connection. On the server's side a handler picks its behaviour by
 * route path, and reports through atomics what a client that has gone away could not be told. A
 * server must listen before its port is known and start before it answers. The probe given to its
 * handler has to outlive it.
 */
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace botshelf::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Header fields stay in the order received, duplicates included, since one test checks positions
// as well as values.
struct ParsedResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Matches names without regard to case and returns the first hit. An absent field gives nullopt,
  // which the tests tell apart from a field with an empty value.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (EqualFold(k, name)) return v;
    }
    return std::nullopt;
  }
};

// A blocking client over a plain socket, so the tests see exactly the bytes on the wire.
class Client {
 public:
  // Connects to the loopback address of the given family. A failed connect is only recorded in
  // connected_; later sends and reads on the socket then fail by their return values.
  explicit Client(int port, int family = AF_INET) {
    fd_ = ::socket(family, SOCK_STREAM, 0);
    // Receives give up after five seconds, so an answer that never comes fails the test instead of
    // hanging it.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int rc;
    if (family == AF_INET6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(static_cast<uint16_t>(port));
      addr.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    connected_ = rc == 0;
  }
  ~Client() { Close(); }

  bool connected() const { return connected_; }
  // Resetting the descriptor makes a second call harmless: the destructor calls this again after
  // an explicit Close, and the number may belong to another socket by then.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Sends the end of the stream to the server but leaves the receiving direction open, so an
  // answer can still be read.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // The port the kernel chose for this end at connect, which is the one the server sees as its
  // peer's port.
  int LocalPort() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  }

  void Send(std::string_view data) {
    while (!data.empty()) {
      // One send may take only part of the data, hence the loop. MSG_NOSIGNAL matters because the
      // server may close in the middle of a request it refuses; without it the SIGPIPE would end
      // the whole test process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      // A failed send is not reported here; it shows in what the test reads afterwards.
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads one response; `no_body` for the answer to a HEAD request.
  std::optional<ParsedResponse> Read(bool no_body = false) {
    // Searches what is left from earlier reads before receiving more, so a second pipelined answer
    // that came along with the first is found without touching the socket.
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    std::string head = pending_.substr(0, end);
    // Drops the head and its empty line (the 4 bytes searched for); what remains is the start of
    // the body or of the next answer.
    pending_.erase(0, end + 4);

    ParsedResponse r;
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // Also catches stray bytes left over from a previous answer, as they would stand in front of
    // this status line. Requests of version 1.0 are expected to get a 1.1 status line too.
    if (!status_line.starts_with("HTTP/1.1 ")) return std::nullopt;
    // The prefix checked above is 9 characters long, so in "HTTP/1.1 404 Not Found" the three from
    // index 9 are "404".
    r.status = std::stoi(status_line.substr(9, 3));
    // A head with no fields has no line break left in it; starting at its end skips the loop.
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t next = head.find("\r\n", pos);
      // The last field line has lost its line break, which was part of the separator cut off
      // above. It runs to the end of the head, and pos then moves past the end and stops the loop.
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = next + 2;
    }
    // These answers have no body, whatever Content-Length says. Waiting for one would run into the
    // receive timeout, or swallow the next answer on the connection.
    if (no_body || r.status < 200 || r.status == 204 || r.status == 304) return r;
    std::size_t length = 0;
    if (auto cl = r.Header("Content-Length")) {
      length = std::stoul(*cl);
    } else {
      // Without a length the body runs until the connection ends. Fill also returns false on the
      // receive timeout, so on a connection left open this takes five seconds and then accepts
      // what has come.
      while (Fill()) {
      }
      length = pending_.size();
    }
    while (pending_.size() < length) {
      // A body cut short of its declared length counts as no answer, not as a shorter one.
      if (!Fill()) return std::nullopt;
    }
    r.body = pending_.substr(0, length);
    // Removes just this body, so the next Read starts at the following status line.
    pending_.erase(0, length);
    return r;
  }

  // True when the server closes the connection (rather than leaving it idle) within a while.
  bool PeerClosed() {
    // Bytes not yet read mean the server sent more than the test took, which is not the plain
    // close asked about.
    if (!pending_.empty()) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    // Zero is an orderly end and other errors, such as a reset, count as closed too. EAGAIN or
    // EWOULDBLOCK is the five-second timeout: the connection is still open. A byte received (n is
    // 1) gives false.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // True when nothing at all arrives within `wait`.
  bool Quiet(std::chrono::milliseconds wait) {
    // An end of stream makes the socket readable as well, so poll returns 0 only if the server has
    // neither sent anything nor closed.
    pollfd p{fd_, POLLIN, 0};
    return pending_.empty() && ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
  }

 private:
  // Appends whatever one receive yields. End of stream, error and timeout all return false, and
  // callers cannot tell them apart.
  bool Fill() {
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // -1 once closed, or if the socket could not be created.
  int fd_ = -1;
  bool connected_ = false;
  // Received but not yet handed out. It lives across calls of Read, as one receive can hold the
  // end of one answer and the start of the next.
  std::string pending_;
};

// What the handlers saw, for the tests that look behind the wire.
struct Probe {
  // Written on a server thread and polled from the test's thread, hence atomic.
  std::atomic<bool> slow_started{false};
  std::atomic<bool> slow_stopped{false};
};

// Suspends the coroutine and not its thread, so the server can go on reading the connection and
// notice the client leaving. The timer lives in the coroutine's frame until the wait is over.
asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// A small handler tree: enough paths to look at every part of a request and response.
Handler TestHandler(Probe& probe) {
  // The probe is held by reference, so it must outlive every request. The capture itself lives in
  // the lambda object and not in the coroutine's frame, so that object must also last until the
  // coroutine has finished.
  return [&probe](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    const std::string& path = req.route_path;
    if (path == "/echo") {
      // Joined with "|": method, target, version, route path, declared length, actual body size,
      // then the fields as name=value. A chunked body of 5 bytes gives "-1|5", since its length is
      // not declared.
      std::string out = req.method + "|" + req.target + "|" + req.version + "|" + req.route_path +
                        "|" + std::to_string(req.content_length) + "|" +
                        std::to_string(req.body.size());
      for (const auto& f : req.header.Fields()) out += "|" + f.name + "=" + f.value;
      w.Header().Set("Content-Type", "text/plain");
      w.Write(out);
    } else if (path == "/body") {
      w.Write(req.body);
    } else if (path == "/mark") {
      // What one request stores in its context or binds as a path parameter must be gone for
      // the next on the connection.
      static const ContextKey<int> kMark{"mark"};
      // Answers "seen" if either trace of an earlier request is still there, so one word covers
      // both the context and the path parameters.
      w.Write(req.ctx.Get(kMark) || !req.PathValue("mark").empty() ? "seen" : "fresh");
      req.ctx.Set(kMark, 1);
      req.path_params.emplace_back("mark", "1");
    } else if (path == "/peer") {
      // Both addresses are written, so a test can see that neither is taken from a request header.
      w.Write(req.peer_addr + " " + req.remote_addr);
    } else if (path == "/nocontent") {
      w.Header().Set("X-Kind", "none");
      w.WriteHeader(204);
      // A 204 has no body. If this text were sent all the same, it would stand before the next
      // answer's status line.
      w.Write("dropped");
    } else if (path == "/headers") {
      w.Header().Add("X-First", "1");
      w.Header().Add("X-Second", "2");
      // A line break in a value would start a new field on the wire. The framing test expects the
      // CR and the LF to arrive as one blank each, leaving a single field.
      w.Header().Add("X-Evil", "a\r\nSet-Cookie: injected=1");
      // A field name may not contain a blank; this field is expected to be missing from the
      // answer.
      w.Header().Add("Bad Name", "x");
      w.Write("plain bytes, no type");
    } else if (path == "/close") {
      w.Header().Set("Connection", "close");
      w.Write("bye");
    } else if (path == "/big") {
      // Eight MiB, meant to exceed what the socket buffers take at once. The repeating alphabet
      // lets the reader compute the letter due at an index, so lost or shifted bytes show.
      std::string out(8 << 20, '\0');
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + i % 26);
      w.Write(out);
    } else if (path == "/sleep") {
      co_await Sleep(200ms);
      // The sleep is not cut short by cancellation; the full 200 ms pass and only then is the
      // context looked at.
      w.Write(req.ctx.Cancelled() ? "cancelled" : "slept");
    } else if (path == "/slow") {
      probe.slow_started = true;
      // Ends within about 10 ms of the cancellation, or after some five seconds without one, so a
      // missed cancellation cannot keep the handler running for good.
      for (int i = 0; i < 500 && !req.ctx.Cancelled(); ++i) co_await Sleep(10ms);
      // Stays false if the loop simply ran out, which is how the test tells a stopped request from
      // one that lasted its full time.
      probe.slow_stopped = req.ctx.StopToken().stop_requested();
      w.Write("late");
    } else if (path == "/throw") {
      throw std::runtime_error("handler blew up");
    } else if (path == "/throw-late") {
      // Sets a field, a status and a body before throwing, so the test can look for each of them
      // in the answer.
      w.Header().Set("X-Half", "done");
      w.WriteHeader(201);
      w.Write("half an answer");
      throw std::runtime_error("handler blew up after writing");
    } else {
      w.WriteHeader(404);
    }
    co_return;
  };
}

// Small limits keep the oversized cases short: 8000 bytes of header exceed 4096, and a body of
// 300000 exceeds 262144 while one of 204800 still fits.
ServerOptions TestOptions() {
  ServerOptions o;
  o.max_header_bytes = 4096;
  o.max_body_bytes = 256 * 1024;
  o.threads = 2;
  return o;
}

// GoogleTest builds a new fixture for each test, so each gets its own server, port and probe
// flags.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(TestHandler(probe_), TestOptions());
    // Port 0 lets the system pick a free one, so tests running side by side do not collide.
    // Clients ask Port() for the number.
    auto st = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    ASSERT_GT(server_->Port(), 0);
    server_->Start();
  }

  // Uses a connection of its own that closes on return, so nothing about connection reuse can be
  // seen through it.
  std::optional<ParsedResponse> RoundTrip(std::string_view raw, bool no_body = false) {
    Client c(server_->Port());
    c.Send(raw);
    return c.Read(no_body);
  }

  // Declared before server_ and so destroyed after it: handlers still running while the server is
  // torn down refer to this object.
  Probe probe_;
  std::unique_ptr<Server> server_;
};

// The echo answer is compared as one string, which fixes the order and spelling of fields as well
// as their values. "x-b:  two " must arrive as "x-b=two", name unchanged and blanks around the
// value gone.
TEST_F(ServerTest, RequestReachesHandlerAsReceived) {
  std::string big(200 * 1024, 'b');
  struct Case {
    std::string name;
    std::string raw;
    std::string want;
  } cases[] = {
      {"query kept in target, not in route path",
       "GET /echo?q=a%20b&x HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nx-b:  two \r\n\r\n",
       "GET|/echo?q=a%20b&x|HTTP/1.1|/echo|0|0|Host=h|X-A=1|x-b=two"},
      {"unknown method", "FOO /echo HTTP/1.1\r\nHost: h\r\n\r\n",
       "FOO|/echo|HTTP/1.1|/echo|0|0|Host=h"},
      {"declared body", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
       "POST|/echo|HTTP/1.1|/echo|5|5|Host=h|Content-Length=5"},
      {"chunked body has unknown length",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "POST|/echo|HTTP/1.1|/echo|-1|5|Host=h|Transfer-Encoding=chunked"},
      {"a chunked body's trailer fields are not headers",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"
       "Cookie: session=x\r\nX-Late: 1\r\n\r\n",
       "POST|/echo|HTTP/1.1|/echo|-1|3|Host=h|Transfer-Encoding=chunked"},
      {"HTTP/1.0 needs no Host", "GET /echo HTTP/1.0\r\n\r\n", "GET|/echo|HTTP/1.0|/echo|0|0"},
      {"absolute form routes by its path", "GET http://h:1/echo?z HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET|http://h:1/echo?z|HTTP/1.1|/echo|0|0|Host=h"},
      {"body larger than one read",
       "PUT /echo HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(big.size()) +
           "\r\n\r\n" + big,
       "PUT|/echo|HTTP/1.1|/echo|204800|204800|Host=h|Content-Length=204800"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RoundTrip(c.raw);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.want);
  }
}

// The client names another address in X-Forwarded-For; both addresses the handler sees must still
// be those of the socket.
TEST_F(ServerTest, PeerAddressIsTheConnectionsOwn) {
  Client c(server_->Port());
  c.Send("GET /peer HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 10.9.9.9\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  std::string peer = "127.0.0.1:" + std::to_string(c.LocalPort());
  EXPECT_EQ(r->body, peer + " " + peer);
}

// A Connection header is expected only where the answer departs from the default of the request's
// version or the handler set it. HTTP/1.0 closing, its default, goes without one.
TEST_F(ServerTest, KeepAliveFollowsVersionAndConnectionHeader) {
  struct Case {
    std::string name;
    std::string request;
    bool stays_open;
    std::optional<std::string> connection;  // the answer's Connection header
  } cases[] = {
      {"HTTP/1.1 keeps the connection", "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n", true,
       std::nullopt},
      {"HTTP/1.1 with close", "GET /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false,
       "close"},
      {"HTTP/1.0 closes", "GET /echo HTTP/1.0\r\n\r\n", false, std::nullopt},
      {"HTTP/1.0 with keep-alive", "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true,
       "keep-alive"},
      {"handler asks to close", "GET /close HTTP/1.1\r\nHost: h\r\n\r\n", false, "close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_->Port());
    client.Send(c.request);
    auto first = client.Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->Header("Connection"), c.connection);
    if (c.stays_open) {
      // Being open is shown by use: the same request again on the same connection must get the
      // same body.
      client.Send(c.request);
      auto second = client.Read();
      ASSERT_TRUE(second);
      EXPECT_EQ(second->body, first->body);
    } else {
      EXPECT_TRUE(client.PeerClosed());
    }
  }
}

// All four requests share one connection, so a surplus or missing body byte in one answer spoils
// the reading of the next.
TEST_F(ServerTest, ResponseFraming) {
  Client c(server_->Port());
  c.Send("HEAD /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  // The reader must be told, because the answer declares a length for a body that never comes and
  // it would wait for it.
  auto head = c.Read(/*no_body=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The length of the body the handler wrote, which is not sent.
  EXPECT_EQ(head->Header("Content-Length"),
            std::to_string(std::string_view("HEAD|/echo|HTTP/1.1|/echo|0|0|Host=h").size()));
  // The next answer must start right here: any body bytes of the HEAD answer would show.
  c.Send("GET /nocontent HTTP/1.1\r\nHost: h\r\n\r\n");
  auto none = c.Read();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 204);
  EXPECT_EQ(none->Header("Content-Length"), std::nullopt);
  EXPECT_EQ(none->Header("X-Kind"), "none");
  c.Send("GET /headers HTTP/1.1\r\nHost: h\r\n\r\n");
  auto h = c.Read();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "plain bytes, no type");
  EXPECT_EQ(h->Header("Content-Type"), std::nullopt);  // never sniffed
  EXPECT_EQ(h->Header("Set-Cookie"), std::nullopt);
  // Two blanks, one for the CR and one for the LF.
  EXPECT_EQ(h->Header("X-Evil"), "a  Set-Cookie: injected=1");
  EXPECT_EQ(h->Header("Bad Name"), std::nullopt);
  // Stops the test before the indexing below could run past the end. The handler's fields are
  // expected first, in the order it added them.
  ASSERT_GE(h->headers.size(), 4u);
  EXPECT_EQ(h->headers[0].first, "X-First");
  EXPECT_EQ(h->headers[1].first, "X-Second");
  auto date = h->Header("Date");
  ASSERT_TRUE(date);
  EXPECT_THAT(*date, ::testing::MatchesRegex(
                         "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                         "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT"));
  // "plain bytes, no type" is 20 bytes long.
  EXPECT_EQ(h->Header("Content-Length"), "20");
  c.Send("GET /missing HTTP/1.1\r\nHost: h\r\n\r\n");
  auto missing = c.Read();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // An empty answer still declares its length; otherwise a client on a kept connection could not
  // tell where it ends.
  EXPECT_EQ(missing->Header("Content-Length"), "0");
}

// Each case checks the answer, that the connection is closed after it, and that a new connection
// is served as usual. The chunk size 493E0 is hexadecimal for 300000, above the limit of 262144;
// no chunk data follows, so the refusal has to come from the size line alone.
TEST_F(ServerTest, BadInputIsAnsweredAndTheServerGoesOn) {
  std::string huge_header =
      "GET /echo HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(8000, 'x') + "\r\n\r\n";
  struct Case {
    std::string name;
    std::string raw;
    int status;
    std::string body;
  } cases[] = {
      {"garbage request line", "NOT A REQUEST\r\n\r\n", 400, "400 Bad Request"},
      {"bad header line", "GET / HTTP/1.1\r\nHost h\r\n\r\n", 400, "400 Bad Request"},
      {"bad content length", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n", 400,
       "400 Bad Request"},
      {"length and chunked together",
       "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\nabc",
       400, "400 Bad Request"},
      {"missing Host", "GET /echo HTTP/1.1\r\n\r\n", 400,
       "400 Bad Request: missing required Host header"},
      {"two Hosts", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
       "400 Bad Request: too many Host headers"},
      {"relative target", "GET echo HTTP/1.1\r\nHost: h\r\n\r\n", 400,
       "400 Bad Request: malformed request target"},
      {"header too large", huge_header, 431, "431 Request Header Fields Too Large"},
      // Lines of a chunked body that never end are held to the head's limit too.
      {"chunk size line too long",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
           std::string(8000, 'x'),
       431, "431 Request Header Fields Too Large"},
      {"trailer too long",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " +
           std::string(8000, 'x'),
       431, "431 Request Header Fields Too Large"},
      {"declared body too large",
       "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 300000\r\n\r\n", 413,
       "413 Request Entity Too Large"},
      {"chunk too large",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n493E0\r\n", 413,
       "413 Request Entity Too Large"},
      {"unknown transfer coding",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nxyz", 501,
       "501 Not Implemented: unsupported transfer encoding"},
      {"coding stacked on chunked",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501,
       "501 Not Implemented: unsupported transfer encoding"},
      // The parser calls these a bad version, but the line is what is wrong.
      {"blank inside the target", "GET /ec ho HTTP/1.1\r\nHost: h\r\n\r\n", 400, "400 Bad Request"},
      {"two blanks before the version", "GET /echo  HTTP/1.1\r\nHost: h\r\n\r\n", 400,
       "400 Bad Request"},
      {"other protocol version", "GET /echo HTTP/2.0\r\nHost: h\r\n\r\n", 505,
       "505 HTTP Version Not Supported: unsupported protocol version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_->Port());
    client.Send(c.raw);
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->Header("Connection"), "close");
    // Where a bad request ends is unknown, so the bytes after it cannot be taken for a new one and
    // the connection must close.
    EXPECT_TRUE(client.PeerClosed());

    auto next = RoundTrip("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
  }
}

// The parser takes field lines as they complete and bounds only the part of the head it has
// not taken yet; a head whose pieces each end inside a field line must still meet the limit.
TEST_F(ServerTest, HeadSentInPiecesIsHeldToTheLimit) {
  Client c(server_->Port());
  // Ends one byte into a field line. Each piece then starts with the ":" that completes this "a"
  // and ends with the "a" of the following line.
  c.Send("GET /echo HTTP/1.1\r\nHost: h\r\na");
  std::string piece = ":\r\n";
  // 3 bytes to begin with, 255 lines of 4 bytes and the final "a" make 3 + 1020 + 1 = 1024.
  for (int i = 0; i < 255; ++i) piece += "a:\r\n";
  piece += "a";                   // 1024 bytes, ending one byte into the next line
  for (int i = 0; i < 20; ++i) {  // 20 KiB of head against a limit of 4 KiB
    // The pause lets the server take the pieces one by one; sent without it they could arrive as
    // one large head.
    std::this_thread::sleep_for(5ms);
    c.Send(piece);
  }
  c.Send(":\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
}

// The timer the kernel runs for the server's end of a loopback connection, as /proc/net/tcp
// shows it: "02" is the keep-alive timer of an idle connection, "00" none at all.
std::string ServerEndTimer(int server_port, int client_port) {
  // This table exists on Linux and lists IPv4 sockets only, so the server has to be bound to an
  // IPv4 address.
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char want_local[8], want_remote[8];
  // Ports stand there as four upper-case hex digits after the address: 8080 is ":1F90". That is 5
  // characters and the terminator, which fit the 8 bytes.
  std::snprintf(want_local, sizeof want_local, ":%04X", server_port);
  std::snprintf(want_remote, sizeof want_remote, ":%04X", client_port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    fields >> slot >> local >> remote >> state >> queues >> timer;
    // Both ends of a loopback connection have a line of their own; asking for the server's port on
    // the local side picks the server's. The timer column starts with the two-digit code, before
    // its own colon.
    if (local.ends_with(want_local) && remote.ends_with(want_remote)) return timer.substr(0, 2);
  }
  // Equal to neither code, so a connection that is not found fails both cases.
  return "missing";
}

// A peer whose network vanished sends no FIN and no RST; only keep-alive probes find it, so
// every connection has them unless the options turn them off.
TEST(ServerKeepAliveTest, IdleConnectionsAreProbed) {
  for (auto idle : {std::chrono::seconds(15), std::chrono::seconds(0)}) {
    SCOPED_TRACE(idle.count());
    // Must come before the server, which is then destroyed first.
    Probe probe;
    ServerOptions options = TestOptions();
    options.tcp_keepalive = idle;
    Server server(TestHandler(probe), options);
    ASSERT_TRUE(server.Listen("127.0.0.1", 0).has_value());
    server.Start();
    Client c(server.Port());
    c.Send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
    // With the answer read, the server has taken the connection and finished the request, so the
    // socket is idle when the table is looked at.
    ASSERT_TRUE(c.Read());
    EXPECT_EQ(ServerEndTimer(server.Port(), c.LocalPort()), idle.count() > 0 ? "02" : "00");
  }
}

// The parser refuses another version as soon as it has read it, which may be before the line's
// LF has come.
TEST_F(ServerTest, OtherVersionIsTheSameAnswerWhereverTheLineIsCut) {
  // Cut once before the CR and once between CR and LF. The rest sent below then begins with "\r\n"
  // or with "\n" alone.
  for (std::string_view first : {"GET /echo HTTP/2.0", "GET /echo HTTP/2.0\r"}) {
    SCOPED_TRACE(first);
    Client c(server_->Port());
    c.Send(first);
    std::this_thread::sleep_for(20ms);
    c.Send(std::string("GET /echo HTTP/2.0\r\nHost: h\r\n\r\n").substr(first.size()));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 505);
  }
}

// Only line breaks before a request line are passed over; those that end a head or begin a body
// belong to the request, in whatever piece they arrive.
TEST_F(ServerTest, LineBreaksArrivingApartStayPartOfTheRequest) {
  struct Case {
    const char* name;
    std::string first, second;
    std::string body;
  };
  // If the late line break were passed over, the first head would never end and the second body
  // would have only 2 of its 4 bytes; either way no answer would come.
  const Case cases[] = {
      {"the head's empty line", "GET /body HTTP/1.1\r\nHost: h\r\n", "\r\n", ""},
      {"a body that begins with one", "POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\n",
       "\r\nab", "\r\nab"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(server_->Port());
    c.Send(tc.first);
    std::this_thread::sleep_for(20ms);
    c.Send(tc.second);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, tc.body);
  }
}

// Quiet also fails on a close, so this shows that the server is still waiting for the rest and has
// not given up on the request.
TEST_F(ServerTest, IncompleteRequestGetsNoAnswer) {
  Client c(server_->Port());
  c.Send("GET /echo HTTP/1.1\r\nHo");
  EXPECT_TRUE(c.Quiet(100ms));
}

// Two requests sent together on one connection: answered in order, and the second does not
// see what the first stored in its context.
TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrderEachOnItsOwn) {
  struct Case {
    const char* name;
    std::string raw;
    std::string first, second;
  };
  const Case cases[] = {
      {"in order",
       "POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\none"
       "POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\ntwo",
       "one", "two"},
      {"each with its own declared length",
       "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
       "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n",
       "POST|/echo|HTTP/1.1|/echo|3|3|Host=h|Content-Length=3",
       "GET|/echo|HTTP/1.1|/echo|0|0|Host=h"},
      {"each with an empty context and no path parameters",
       "GET /mark HTTP/1.1\r\nHost: h\r\n\r\nGET /mark HTTP/1.1\r\nHost: h\r\n\r\n", "fresh",
       "fresh"},
      // Some clients end a body with a line break of their own; empty lines before a request
      // line are passed over.
      {"behind empty lines",
       "\r\nPOST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}\r\n"
       "\r\n\nPOST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\ntwo",
       "{}", "two"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(server_->Port());
    // Both requests go out in one write, so the server may well receive the second while reading
    // the first and must keep it. In the last case two CRLFs and a bare LF follow the body "{}"
    // and are to be skipped.
    c.Send(tc.raw);
    auto a = c.Read();
    auto b = c.Read();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->body, tc.first);
    EXPECT_EQ(b->body, tc.second);
  }
}

// The second request arrives some 50 ms into a sleep of 200 ms. The read that watches for the
// client leaving then gets data instead of an end: it must not cancel the first request, and the
// bytes must serve as the second.
TEST_F(ServerTest, RequestArrivingDuringHandlerIsKeptAndDoesNotCancel) {
  Client c(server_->Port());
  c.Send("GET /sleep HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(50ms);  // the handler is asleep now
  c.Send("POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nnext");
  auto a = c.Read();
  auto b = c.Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "slept");
  EXPECT_EQ(b->body, "next");
}

TEST_F(ServerTest, ClientGoingAwayStopsTheRequestContext) {
  {
    Client c(server_->Port());
    c.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    // Waits up to five seconds for the handler to start; closing earlier would not test a
    // cancellation during a running handler.
    for (int i = 0; i < 500 && !probe_.slow_started; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(probe_.slow_started);
  }
  // The block's end has closed the socket. Three seconds is shorter than the handler's own limit
  // of about five, and the flag turns true only through a stopped context.
  for (int i = 0; i < 300 && !probe_.slow_stopped; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(probe_.slow_stopped);

  auto next = RoundTrip("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

// An end of stream looks the same to the server whether the client left or only finished sending.
// So the context is cancelled, but the answer is still written, and the connection closes because
// no further request can come.
TEST_F(ServerTest, HalfClosedClientIsCancelledButStillAnswered) {
  Client c(server_->Port());
  c.Send("GET /sleep HTTP/1.1\r\nHost: h\r\n\r\n");
  c.ShutdownWrite();
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "cancelled");
  EXPECT_EQ(r->Header("Connection"), "close");
}

TEST_F(ServerTest, LargeResponseArrivesWhole) {
  Client c(server_->Port());
  c.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(50ms);  // let the socket buffers fill, so the write must wait
  auto r = c.Read();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->body.size(), std::size_t{8 << 20});
  // Looks at about two thousand places instead of all 8388608. As 4099 leaves 17 when divided by
  // 26, neighbouring checks expect different letters.
  for (std::size_t i = 0; i < r->body.size(); i += 4099) {
    ASSERT_EQ(r->body[i], static_cast<char>('a' + i % 26)) << "at " << i;
  }
  // A further request on the connection shows that the long answer ended exactly where its length
  // said.
  c.Send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(ServerTest, EscapedExceptionAnswers500AndClosesTheConnection) {
  // What the handler had written before it threw is not sent: neither status, fields nor body.
  for (std::string path : {"/throw", "/throw-late"}) {
    SCOPED_TRACE(path);
    Client c(server_->Port());
    c.Send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->Header("X-Half"), std::nullopt);
    // An escaped exception costs the client its connection, but the request below shows that the
    // server itself goes on.
    EXPECT_TRUE(c.PeerClosed());

    auto next = RoundTrip("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
  }
}

TEST_F(ServerTest, ExpectContinueGetsTheInterimAnswerBeforeTheBody) {
  Client c(server_->Port());
  c.Send("POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // Read returns a status below 200 right after its head, so the interim answer does not make it
  // wait for a body.
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  // Sent only once the 100 has come: a server that waited for the body first would have failed the
  // read above.
  c.Send("hello");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
}

// An HTTP/1.0 client knows no interim answers: it would take the 100 for the response.
TEST_F(ServerTest, ExpectContinueFromHTTP10GetsNoInterimAnswer) {
  Client c(server_->Port());
  c.Send("POST /body HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // Covers the time before the body is sent. An interim answer sent later would be caught below,
  // where the first status read must be 200.
  EXPECT_TRUE(c.Quiet(100ms));
  c.Send("hello");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
}

// The first server only listens and is never started; that is enough to hold the port. The message
// must name the address and port as well as the system's reason.
TEST(ServerListenTest, PortInUseIsAClearError) {
  Probe probe;
  Server first(TestHandler(probe), TestOptions());
  ASSERT_TRUE(first.Listen("127.0.0.1", 0).has_value());
  Server second(TestHandler(probe), TestOptions());
  auto st = second.Listen("127.0.0.1", first.Port());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "listen tcp 127.0.0.1:" + std::to_string(first.Port()) +
                                      ": bind: address already in use");
}

// Ports out of range must be refused and not cut to sixteen bits, where 65536 would become 0, a
// request for any free port, and 70000 would become 4464. The servers here are destroyed without
// ever listening or running.
TEST(ServerListenTest, InvalidAddressesAreRejected) {
  struct Case {
    std::string address;
    int port;
    std::string want;
  } cases[] = {
      {"::1", 8080, "listen tcp: address ::1:8080: too many colons in address"},
      {"[::1", 8080, "listen tcp: address [::1:8080: missing ']' in address"},
      {"127.0.0.1", 70000, "listen tcp: address 70000: invalid port"},
      {"127.0.0.1", -1, "listen tcp: address -1: invalid port"},
      {"127.0.0.1", 65536, "listen tcp: address 65536: invalid port"},
      {"[zz::1]", 8080, "listen tcp: address [zz::1]:8080: invalid IPv6 address"},
  };
  Probe probe;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Server s(TestHandler(probe), TestOptions());
    auto st = s.Listen(c.address, c.port);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

// On the wildcard address IPv4 clients come in as IPv4-mapped IPv6 addresses; they are shown as
// the IPv4 addresses they are.
TEST(ServerListenTest, WildcardShowsIPv4PeersAsIPv4) {
  Probe probe;
  Server s(TestHandler(probe), TestOptions());
  auto st = s.Listen("", 0);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  s.Start();
  Client c(s.Port());
  ASSERT_TRUE(c.connected());
  c.Send("GET /peer HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  std::string peer = "127.0.0.1:" + std::to_string(c.LocalPort());
  EXPECT_EQ(r->body, peer + " " + peer);
}

TEST(ServerListenTest, ServesIPv6InBrackets) {
  Probe probe;
  Server s(TestHandler(probe), TestOptions());
  auto st = s.Listen("[::1]", 0);
  // A machine without an IPv6 loopback is no fault of the server, so the test is skipped there and
  // not failed.
  if (!st.has_value()) GTEST_SKIP() << "no IPv6 loopback here: " << st.error().Message();
  s.Start();
  Client c(s.Port(), AF_INET6);
  ASSERT_TRUE(c.connected());
  c.Send("GET /peer HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  // The brackets keep the address's own colons apart from the one before the port.
  std::string peer = "[::1]:" + std::to_string(c.LocalPort());
  EXPECT_EQ(r->body, peer + " " + peer);
}

}  // namespace
}  // namespace botshelf::http
