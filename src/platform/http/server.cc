// HTTP/1.x over plain TCP. Each serving thread runs an io_context of its own and accepted
// connections are dealt out to them in turn; each connection is a coroutine on its thread's
// io_context, parsing with Beast's basic_parser straight into our Request and writing the
// collected response in one gather write.
//
// One io_context shared by all threads was measured first: its one scheduler lock and the
// wake-ups between threads cost a third of the throughput on the bare request path, more on a
// busy machine. Handlers never block a thread, so pinning a connection to one costs nothing.
// Only one thread ever runs each io_context, which already serializes a connection's
// handlers; a strand per connection would only add a lock to every completion.
#include "platform/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/ascii.h"
#include "platform/log/log.h"

namespace botshelf::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Executor = asio::io_context::executor_type;
using Socket = tcp::socket::rebind_executor<Executor>::other;

constexpr std::size_t kMinRead = 4096;
constexpr std::size_t kMaxRead = 64 * 1024;
// Buffers that grew for one large request are given back once it is done.
constexpr std::size_t kKeepCapacity = 64 * 1024;
// The same for the header fields: room for this many is kept between requests.
constexpr std::size_t kKeepFields = 256;
// How long a connection that is being closed after an error answer keeps swallowing what the
// client still sends, so that closing does not reset the connection before the answer is read.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

void AppendInt(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  AppendInt(out, static_cast<uint64_t>(status));
  out += ' ';
  std::string_view reason = ReasonPhrase(status);
  if (reason.empty()) {
    out += "status code ";
    AppendInt(out, static_cast<uint64_t>(status));
  } else {
    out += reason;
  }
  out += "\r\n";
}

// The Date value in the IMF-fixdate form, formatted at most once a second per thread.
std::string_view HttpDate() {
  struct Cache {
    std::time_t second = -1;
    char text[32];
    std::size_t size = 0;
  };
  thread_local Cache cache;
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cache.second) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    int n = std::snprintf(cache.text, sizeof cache.text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
    cache.size = n > 0 ? static_cast<std::size_t>(n) : 0;
    cache.second = now;
  }
  return {cache.text, cache.size};
}

// Handlers may put request data into header values; a line break there would let it forge
// header fields or a second response, so line breaks go out as blanks.
void AppendFieldValue(std::string& out, std::string_view value) {
  for (char c : value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view part = ascii::TrimBlanks(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (EqualFold(part, token)) return true;
  }
  return false;
}

std::string FormatAddress(const asio::ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  std::string host = FormatAddress(addr);
  bool v6 = addr.is_v6() && !addr.to_v6().is_v4_mapped();
  std::string out = v6 ? "[" + host + "]" : host;
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

// System messages as Go's net package words them: "address already in use".
std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The path part of a request target in any of its forms; nullopt when the target has none of
// the forms a server accepts.
std::optional<std::string_view> PathOfTarget(std::string_view target, std::string_view method) {
  if (target.starts_with('/')) return target.substr(0, target.find('?'));
  if (target == "*") return target;
  std::size_t scheme_end = target.find("://");
  if (scheme_end != std::string_view::npos && scheme_end > 0 && target.find('/') > scheme_end) {
    std::string_view rest = target.substr(scheme_end + 3);
    std::size_t slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos || rest[slash] == '?') return std::string_view("/");
    rest = rest.substr(slash);
    return rest.substr(0, rest.find('?'));
  }
  if (method == "CONNECT") return std::string_view();
  return std::nullopt;
}

// Whether the request line in `input` ends in a well-formed version other than 1.0 and 1.1,
// which the parser refuses alike with malformed ones.
bool NamesAnotherVersion(const beast::flat_buffer& input) {
  auto data = input.cdata();
  std::string_view text(static_cast<const char*>(data.data()), data.size());
  // The parser refuses the version before the line has ended, so only a CR may have come.
  text = text.substr(0, text.find_first_of("\r\n"));
  // Method, target and version are parted by exactly two blanks; a line with more is
  // malformed whatever its last word says.
  if (std::count(text.begin(), text.end(), ' ') != 2) return false;
  std::string_view v = text.substr(text.rfind(' ') + 1);
  if (v == "HTTP/1.0" || v == "HTTP/1.1") return false;
  return v.size() == 8 && v.starts_with("HTTP/") &&
         std::isdigit(static_cast<unsigned char>(v[5])) && v[6] == '.' &&
         std::isdigit(static_cast<unsigned char>(v[7]));
}

// Drops the CR and LF bytes at the front of `buffer`.
void SkipLineBreaks(beast::flat_buffer& buffer) {
  auto data = buffer.cdata();
  const auto* p = static_cast<const char*>(data.data());
  std::size_t n = 0;
  while (n < data.size() && (p[n] == '\r' || p[n] == '\n')) ++n;
  buffer.consume(n);
}

// Parses one request head and body straight into a Request.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}

  int version() const { return version_; }
  int host_fields() const { return host_fields_; }
  bool expects_continue() const { return expect_continue_; }
  // Chunked is the only transfer coding we can take apart.
  bool unsupported_coding() const { return te_fields_ > 1 || te_other_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     error_code&) override {
    // Fields after the head are a chunked body's trailer. They are not headers: a Cookie or a
    // Content-Type sent after the body, past whatever looked at the head, must not count.
    if (header_done_) return;
    std::string_view v(value.data(), value.size());
    req_.header.Add(std::string_view(name.data(), name.size()), v);
    if (f == bhttp::field::transfer_encoding) {
      ++te_fields_;
      if (!EqualFold(v, "chunked")) te_other_ = true;
    } else if (f == bhttp::field::host) {
      ++host_fields_;
    } else if (f == bhttp::field::expect) {
      expect_continue_ = EqualFold(v, "100-continue");
    }
  }
  void on_header_impl(error_code&) override { header_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // Only a hint: a client that declares a large body has not sent it yet.
    if (length) req_.body.reserve(std::min<std::uint64_t>(*length, kKeepCapacity));
  }
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  Request& req_;
  int version_ = 0;
  int host_fields_ = 0;
  int te_fields_ = 0;
  bool te_other_ = false;
  bool expect_continue_ = false;
  bool header_done_ = false;
};

int ThreadCount(const ServerOptions& options) {
  if (options.threads > 0) return options.threads;
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// What the connections share with the server object.
class Connection;

struct ServerCore {
  ServerCore(Handler h, ServerOptions o)
      : root(std::move(h)), options(o), threads(ThreadCount(o)), contexts(MakeContexts(threads)) {
    // A context without connections yet must not run out of work and let its thread go.
    for (auto& c : contexts) guards.emplace_back(c->get_executor());
  }
  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(int n) {
    std::vector<std::unique_ptr<asio::io_context>> v;
    for (int i = 0; i < n; ++i) v.push_back(std::make_unique<asio::io_context>(1));
    return v;
  }

  Handler root;
  ServerOptions options;
  int threads;
  // One per serving thread; the first also runs the accept loop.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  asio::io_context& ioc = *contexts.front();
  std::size_t next_context = 0;  // used by the accept loop only
  Executor accept_executor{ioc.get_executor()};
  tcp::acceptor acceptor{accept_executor};
  int port = 0;
  std::atomic<bool> stopped{false};
  std::atomic<bool> running{false};
  std::vector<std::thread> workers;

  // The open connections and whether the accept loop runs, so that Stop can end them all and
  // wait for it: a coroutine left suspended when the io_context goes is never freed.
  std::mutex mu;
  std::condition_variable idle;
  std::unordered_set<Connection*> connections;
  bool accept_loop = false;
};

class Connection {
 public:
  Connection(ServerCore& server, Socket socket) : server_(server), socket_(std::move(socket)) {
    std::lock_guard lock(server_.mu);
    server_.connections.insert(this);
  }
  ~Connection() {
    std::lock_guard lock(server_.mu);
    server_.connections.erase(this);
    server_.idle.notify_all();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::awaitable<void> Serve();

  const Executor& executor() { return socket_.get_executor(); }
  // Ends the connection from outside (the server is stopping): the running request is
  // cancelled and every pending operation fails.
  void Abort() {
    stop_.request_stop();
    error_code ec;
    socket_.close(ec);
  }

 private:
  enum class ReadResult { kRequest, kClosed, kRejected };

  asio::awaitable<ReadResult> ReadRequest();
  asio::awaitable<ReadResult> Reject(int status, std::string_view detail);
  asio::awaitable<error_code> Write(std::string_view head, std::string_view body);
  asio::awaitable<void> Close(bool linger);
  asio::awaitable<void> DrainReads();
  void ResetRequest();
  // Serializes the status line and header fields of rw_; returns whether the body goes out.
  bool BuildHead(bool close);
  std::size_t ReadSize() const {
    return std::clamp(buffer_.capacity() - buffer_.size(), kMinRead, kMaxRead);
  }

  // While a handler runs, a read is kept pending on the connection: end of stream or an error
  // means the client went away, which stops the request's context. The bytes it brings (a
  // pipelined request) join the buffer behind what is already there. Once the response is out
  // it doubles as the read that waits for the next request.
  void StartWatch();
  void ArmWatch();
  // Brings more input into buffer_: the pending watch if there is one, else a read.
  asio::awaitable<error_code> ReadMore();
  template <class Token>
  auto AsyncWaitWatch(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          // Constructed and swapped in: move assignment of this type is broken in Boost 1.81.
          asio::any_completion_handler<void()> erased(std::move(handler));
          watch_waiter_.swap(erased);
        },
        token);
  }

  ServerCore& server_;
  Socket socket_;
  beast::flat_buffer buffer_;
  std::string peer_addr_;
  Request req_;
  ResponseWriter rw_;
  std::string head_;
  std::stop_source stop_;
  int version_ = 11;
  bool keep_alive_ = false;

  bool handler_running_ = false;
  bool watch_pending_ = false;
  error_code watch_ec_;  // how the last watch ended; an error ends the connection
  asio::any_completion_handler<void()> watch_waiter_;
  // The watch reads here rather than into buffer_, which the parser may still be working on.
  std::array<char, kMinRead> watch_buf_;
};

void Connection::StartWatch() {
  // A watch re-armed during the previous request may still be pending; it serves this one.
  if (watch_pending_) return;
  watch_ec_ = {};
  ArmWatch();
}

void Connection::ArmWatch() {
  watch_pending_ = true;
  socket_.async_read_some(asio::buffer(watch_buf_), [this](error_code ec, std::size_t n) {
    watch_pending_ = false;
    watch_ec_ = ec;
    if (n > 0) {
      asio::buffer_copy(buffer_.prepare(n), asio::buffer(watch_buf_.data(), n));
      buffer_.commit(n);
    }
    if (ec && handler_running_) stop_.request_stop();
    if (!ec && handler_running_ && !watch_waiter_ && buffer_.size() < kMaxRead) {
      // Pipelined input does not end the watch; the client may still go away.
      ArmWatch();
      return;
    }
    // The waiting coroutine runs on this thread, so it may resume right here.
    if (watch_waiter_) {
      auto waiter = std::move(watch_waiter_);
      std::move(waiter)();
    }
  });
}

asio::awaitable<error_code> Connection::ReadMore() {
  if (watch_pending_) {
    co_await AsyncWaitWatch(asio::use_awaitable);
    co_return watch_ec_;
  }
  if (watch_ec_) co_return watch_ec_;
  error_code ec;
  std::size_t n = co_await socket_.async_read_some(buffer_.prepare(ReadSize()),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  buffer_.commit(n);
  co_return ec;
}

void Connection::ResetRequest() {
  // What grew for one large request is given back, or an idle connection would keep it.
  auto reset = [](std::string& s) {
    if (s.capacity() > kKeepCapacity) {
      std::string().swap(s);
    } else {
      s.clear();
    }
  };
  reset(req_.method);
  reset(req_.target);
  req_.version.clear();
  req_.header.Clear(kKeepFields);
  reset(req_.body);
  req_.content_length = 0;
  req_.tls = false;
  req_.peer_addr = peer_addr_;
  req_.remote_addr = peer_addr_;
  req_.request_id.clear();
  // A stop source that never fired can serve the next request; a fired one cannot.
  if (stop_.stop_requested()) stop_ = std::stop_source();
  req_.ctx.Reset(stop_.get_token());
  reset(req_.route_path);
  req_.path_params.clear();
  rw_.Reset(kKeepCapacity);
  if (buffer_.size() == 0 && buffer_.capacity() > kKeepCapacity) buffer_.shrink_to_fit();
}

asio::awaitable<Connection::ReadResult> Connection::ReadRequest() {
  ResetRequest();
  RequestParser parser(req_);
  parser.header_limit(static_cast<std::uint32_t>(
      std::clamp<std::size_t>(server_.options.max_header_bytes, 1, UINT32_MAX)));
  parser.body_limit(server_.options.max_body_bytes);

  // Feeds buffered bytes to the parser and reads more until `done` holds. Returns the parse
  // error, or end_of_stream when the connection ended first.
  std::size_t head_taken = 0;
  auto fill = [&](auto done) -> asio::awaitable<error_code> {
    error_code ec;
    for (;;) {
      if (done()) co_return error_code();
      // Empty lines before a request line are passed over, as clients that end a body with
      // a line break of their own expect.
      if (head_taken == 0) SkipLineBreaks(buffer_);
      if (buffer_.size() > 0) {
        const bool in_head = !parser.is_header_done();
        std::size_t used = parser.put(buffer_.data(), ec);
        buffer_.consume(used);
        // The parser takes each field line as it completes and bounds only what it has not
        // taken yet, so a head sent in pieces that each end inside a line would never reach
        // its limit: what it took of the head is counted here.
        if (in_head && (head_taken += used) > server_.options.max_header_bytes) {
          co_return bhttp::error::header_limit;
        }
        if (ec == bhttp::error::need_more) {
          ec = {};
        } else if (ec) {
          co_return ec;
        }
        if (done()) co_return error_code();
        if (used > 0) continue;
        // The parser bounds the head but not a chunk's size line or the trailer: past the
        // head, a line that has not ended within the head's limit is refused the same way.
        if (parser.is_header_done() && buffer_.size() >= server_.options.max_header_bytes) {
          co_return bhttp::error::header_limit;
        }
      }
      if (co_await ReadMore()) co_return bhttp::error::end_of_stream;
    }
  };
  auto parse_error = [&](error_code ec) -> asio::awaitable<ReadResult> {
    if (ec == bhttp::error::end_of_stream) co_return ReadResult::kClosed;
    if (ec == bhttp::error::header_limit) co_return co_await Reject(431, {});
    if (ec == bhttp::error::body_limit) co_return co_await Reject(413, {});
    if (ec == bhttp::error::bad_version && NamesAnotherVersion(buffer_)) {
      co_return co_await Reject(505, "unsupported protocol version");
    }
    co_return co_await Reject(400, {});
  };

  if (error_code ec = co_await fill([&] { return parser.is_header_done(); })) {
    co_return co_await parse_error(ec);
  }

  version_ = parser.version();
  req_.version = version_ == 11 ? "HTTP/1.1" : "HTTP/1.0";
  if (version_ == 11 && parser.host_fields() == 0 && req_.method != "CONNECT") {
    co_return co_await Reject(400, "missing required Host header");
  }
  if (parser.host_fields() > 1) co_return co_await Reject(400, "too many Host headers");
  if (parser.unsupported_coding()) co_return co_await Reject(501, "unsupported transfer encoding");
  std::optional<std::string_view> path = PathOfTarget(req_.target, req_.method);
  if (!path) co_return co_await Reject(400, "malformed request target");
  req_.route_path.assign(path->data(), path->size());
  if (parser.chunked()) {
    req_.content_length = -1;
  } else if (auto n = parser.content_length()) {
    req_.content_length = static_cast<int64_t>(*n);
  }
  keep_alive_ = parser.keep_alive();

  if (!parser.is_done()) {
    if (parser.expects_continue() && version_ == 11 && buffer_.size() == 0) {
      if (co_await Write("HTTP/1.1 100 Continue\r\n\r\n", {})) co_return ReadResult::kClosed;
    }
    parser.eager(true);
    if (error_code ec = co_await fill([&] { return parser.is_done(); })) {
      co_return co_await parse_error(ec);
    }
  }
  co_return ReadResult::kRequest;
}

asio::awaitable<Connection::ReadResult> Connection::Reject(int status, std::string_view detail) {
  std::string body;
  AppendInt(body, static_cast<uint64_t>(status));
  body += ' ';
  body += ReasonPhrase(status);
  if (!detail.empty()) {
    body += ": ";
    body += detail;
  }
  head_.clear();
  AppendStatusLine(head_, status);
  head_ += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  AppendInt(head_, body.size());
  head_ += "\r\n\r\n";
  co_await Write(head_, body);
  co_await Close(true);
  co_return ReadResult::kRejected;
}

asio::awaitable<error_code> Connection::Write(std::string_view head, std::string_view body) {
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head.data(), head.size()),
                                         asio::buffer(body.data(), body.size())};
  // Small answers usually fit the socket buffer at once, which saves a trip through the
  // reactor; what does not fit is written asynchronously.
  error_code ec;
  std::size_t n = socket_.write_some(bufs, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    n = 0;
    ec = {};
  }
  if (ec) co_return ec;
  if (n == head.size() + body.size()) co_return ec;
  if (n < head.size()) {
    head.remove_prefix(n);
  } else {
    body.remove_prefix(n - head.size());
    head = {};
  }
  bufs = {asio::buffer(head.data(), head.size()), asio::buffer(body.data(), body.size())};
  co_await asio::async_write(socket_, bufs, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<void> Connection::DrainReads() {
  error_code ec;
  for (;;) {
    buffer_.consume(buffer_.size());
    std::size_t n = co_await socket_.async_read_some(buffer_.prepare(kMinRead),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    buffer_.commit(n);
    if (ec) co_return;
  }
}

asio::awaitable<void> Connection::Close(bool linger) {
  error_code ec;
  if (watch_pending_) {
    socket_.cancel(ec);
    co_await AsyncWaitWatch(asio::use_awaitable);
  }
  if (!socket_.is_open()) co_return;
  // Unread input makes close() reset the connection, which can destroy an answer still on its
  // way; so the sending side is shut first and the rest of the input is read away for a while.
  if (linger || buffer_.size() > 0) {
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(socket_.get_executor(), kLingerTime);
    error_code timer_ec;
    co_await (DrainReads() ||
              timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
  }
  socket_.close(ec);
}

bool Connection::BuildHead(bool close) {
  int status = rw_.Status() == 0 ? 200 : rw_.Status();
  // A status that cannot go on a status line is a handler bug; the client learns only that.
  if (status < 100 || status > 999) status = 500;
  bool is_head = req_.method == "HEAD";
  bool body_allowed = status >= 200 && status != 204 && status != 304;
  const std::string& body = rw_.Body();

  head_.clear();
  AppendStatusLine(head_, status);
  bool have_date = false, have_length = false, have_connection = false;
  for (const auto& f : rw_.Header().Fields()) {
    if (!ascii::IsToken(f.name)) continue;
    // Framing is ours: the body is sent whole with its real length.
    if (EqualFold(f.name, "Transfer-Encoding")) continue;
    if (EqualFold(f.name, "Content-Length")) {
      // A HEAD answer may announce the length of the body a GET would get.
      if (!(is_head && body_allowed && body.empty()) && status != 304) continue;
      have_length = true;
    } else if (EqualFold(f.name, "Date")) {
      have_date = true;
    } else if (EqualFold(f.name, "Connection")) {
      have_connection = true;
    }
    head_ += f.name;
    head_ += ": ";
    AppendFieldValue(head_, f.value);
    head_ += "\r\n";
  }
  if (!have_connection) {
    if (close && version_ >= 11) {
      head_ += "Connection: close\r\n";
    } else if (!close && version_ == 10) {
      head_ += "Connection: keep-alive\r\n";
    }
  }
  if (!have_date) {
    head_ += "Date: ";
    head_ += HttpDate();
    head_ += "\r\n";
  }
  if (body_allowed && !have_length && !(is_head && body.empty())) {
    head_ += "Content-Length: ";
    AppendInt(head_, body.size());
    head_ += "\r\n";
  }
  head_ += "\r\n";
  return body_allowed && !is_head;
}

asio::awaitable<void> Connection::Serve() {
  error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  if (const auto idle = server_.options.tcp_keepalive; idle.count() > 0) {
    const int secs = static_cast<int>(std::min<std::chrono::seconds::rep>(idle.count(), 32767));
    socket_.set_option(asio::socket_base::keep_alive(true), ec);
    socket_.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(secs), ec);
    socket_.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(secs), ec);
  }
  socket_.non_blocking(true, ec);
  tcp::endpoint peer = socket_.remote_endpoint(ec);
  if (ec) {
    co_await Close(false);
    co_return;
  }
  peer_addr_ = FormatEndpoint(peer);
  head_.reserve(512);

  for (;;) {
    ReadResult r = co_await ReadRequest();
    if (r == ReadResult::kRejected) co_return;
    if (r == ReadResult::kClosed) break;

    handler_running_ = true;
    StartWatch();
    std::string failure;
    try {
      co_await server_.root(req_, rw_);
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "exception";
    } catch (...) {
      failure = "unknown exception";
    }
    handler_running_ = false;

    if (!failure.empty()) {
      log::Info(std::string("http: panic serving ") + peer_addr_ + ": " + failure);
      rw_ = ResponseWriter();
      rw_.WriteHeader(500);
      keep_alive_ = false;
    }
    bool peer_gone = !watch_pending_ && watch_ec_;
    bool close = !keep_alive_ || peer_gone || HasToken(rw_.Header().Get("Connection"), "close");
    bool send_body = BuildHead(close);
    ec = co_await Write(head_, send_body ? std::string_view(rw_.Body()) : std::string_view());
    if (ec || close) break;
  }
  co_await Close(false);
}

asio::awaitable<void> ServeConnection(ServerCore* server, Socket socket) {
  Connection conn(*server, std::move(socket));
  co_await conn.Serve();
}

asio::awaitable<void> AcceptLoop(ServerCore* server) {
  struct Done {
    ServerCore* server;
    ~Done() {
      std::lock_guard lock(server->mu);
      server->accept_loop = false;
      server->idle.notify_all();
    }
  } done{server};
  std::chrono::milliseconds backoff{0};
  for (;;) {
    error_code ec;
    asio::io_context& home = *server->contexts[server->next_context++ % server->contexts.size()];
    Socket socket = co_await server->acceptor.async_accept(
        home.get_executor(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !server->acceptor.is_open()) co_return;
      // Running out of descriptors and the like pass; keep serving the open connections and
      // try again a little later.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      log::Info("http: Accept error: " + LowerFirst(ec.message()) + "; retrying in " +
                std::to_string(backoff.count()) + "ms");
      asio::steady_timer timer(server->ioc, backoff);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, ServeConnection(server, std::move(socket)), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log::Info(std::string("http: connection failed: ") + ex.what());
      } catch (...) {
        log::Info("http: connection failed");
      }
    });
  }
}

void StartAccepting(ServerCore& core) {
  std::lock_guard lock(core.mu);
  if (core.accept_loop || !core.acceptor.is_open()) return;
  core.accept_loop = true;
  asio::co_spawn(core.accept_executor, AcceptLoop(&core), asio::detached);
}

}  // namespace

struct Server::Impl : ServerCore {
  using ServerCore::ServerCore;
};

Server::Server(Handler root, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(root), options)) {}

Server::~Server() {
  Stop();
  for (auto& t : impl_->workers) {
    if (t.joinable()) t.join();
  }
}

errors::Status Server::Listen(std::string_view address, int64_t port) {
  if (port < 0 || port > 65535) {
    return errors::Fail("listen tcp: address " + std::to_string(port) + ": invalid port");
  }
  std::string host(address);
  std::string joined = host + ":" + std::to_string(port);
  bool bracketed = false;
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) {
      return errors::Fail("listen tcp: address " + joined + ": missing ']' in address");
    }
    host = host.substr(1, host.size() - 2);
    bracketed = true;
  } else if (host.find(':') != std::string::npos) {
    return errors::Fail("listen tcp: address " + joined + ": too many colons in address");
  }

  error_code ec;
  tcp::endpoint endpoint;
  bool wildcard = host.empty();
  if (wildcard) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  } else if (auto addr = asio::ip::make_address(host, ec); !ec) {
    endpoint = tcp::endpoint(addr, static_cast<unsigned short>(port));
  } else if (bracketed && host.find(':') != std::string::npos) {
    return errors::Fail("listen tcp: address " + joined + ": invalid IPv6 address");
  } else {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      std::string why =
          ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again || !ec
              ? "no such host"
              : LowerFirst(ec.message());
      return errors::Fail("listen tcp: lookup " + host + ": " + why);
    }
    // Like Go, a name with both kinds of address is served on its IPv4 one.
    endpoint = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        endpoint = r.endpoint();
        break;
      }
    }
  }

  std::string shown = wildcard ? ":" + std::to_string(port) : FormatEndpoint(endpoint);
  auto fail = [&](std::string_view op, const error_code& e) {
    error_code ignored;
    impl_->acceptor.close(ignored);
    return errors::Fail("listen tcp " + shown + ": " + std::string(op) + ": " +
                        LowerFirst(e.message()));
  };

  tcp::acceptor& acceptor = impl_->acceptor;
  if (acceptor.is_open()) return errors::Fail("listen tcp " + shown + ": already listening");
  acceptor.open(endpoint.protocol(), ec);
  if (ec && wildcard) {
    // No IPv6 on this host: the IPv4 wildcard serves everyone there is.
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (wildcard && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  impl_->port = acceptor.local_endpoint(ec).port();
  return {};
}

int Server::Port() const { return impl_->port; }

void Server::Run() {
  impl_->running = true;
  StartAccepting(*impl_);
  std::vector<std::thread> helpers;
  for (int i = 1; i < impl_->threads; ++i)
    helpers.emplace_back([this, i] { impl_->contexts[i]->run(); });
  impl_->ioc.run();
  for (auto& t : helpers) t.join();
}

void Server::Start() {
  impl_->running = true;
  StartAccepting(*impl_);
  for (int i = 0; i < impl_->threads; ++i) {
    impl_->workers.emplace_back([this, i] { impl_->contexts[i]->run(); });
  }
}

void Server::Stop() {
  ServerCore& core = *impl_;
  if (core.stopped.exchange(true)) return;
  asio::post(core.accept_executor, [&core] {
    error_code ec;
    core.acceptor.close(ec);
  });
  {
    std::lock_guard lock(core.mu);
    for (Connection* c : core.connections) {
      asio::post(c->executor(), [&core, c] {
        // Runs on the connection's thread, where it ends, so it is either still registered
        // and alive or gone.
        std::lock_guard lock(core.mu);
        if (core.connections.contains(c)) c->Abort();
      });
    }
  }
  auto self = std::this_thread::get_id();
  bool on_worker = std::any_of(core.workers.begin(), core.workers.end(),
                               [&](const std::thread& t) { return t.get_id() == self; });
  // A handler that stops the server cannot wait for its own request; the destructor joins.
  if (on_worker) {
    for (auto& c : core.contexts) c->stop();
    return;
  }
  if (core.running) {
    // Handlers that ignore their stop token get a moment, then are abandoned.
    std::unique_lock lock(core.mu);
    core.idle.wait_for(lock, std::chrono::seconds(2),
                       [&] { return core.connections.empty() && !core.accept_loop; });
  }
  for (auto& c : core.contexts) c->stop();
  for (auto& t : core.workers) {
    if (t.joinable()) t.join();
  }
  error_code ec;
  core.acceptor.close(ec);
}

}  // namespace botshelf::http
