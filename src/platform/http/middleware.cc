#include "platform/http/middleware.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cxxabi.h>
#include <atomic>
#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <random>
#include <source_location>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/ascii.h"
#include "platform/http/throw_site.h"
#include "platform/timetext/timetext.h"

namespace botshelf::http {
namespace {

const errors::Error& ErrClientAborted() {
  static const errors::Error err =
      errors::New("request aborted: client disconnected before response was sent");
  return err;
}

log::Level LevelFor(int status, std::string_view method) {
  if (status >= 500) return log::kError;
  if (status == 429) return log::kInfo;
  if (status >= 400) return log::kWarn;
  if (method == "OPTIONS") return log::kDebug;
  return log::kInfo;
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// `target` with the non-empty values of its query's `key` pairs written as REDACTED; the
// rest stays as received.
std::string RedactQuery(std::string_view target, std::string_view key) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out;
  std::size_t copied = 0;
  ForEachQueryPair(target.substr(q + 1), [&](std::string_view k, std::string_view v) {
    if (!v.empty() && DecodeQueryPart(k) == key) {
      const std::size_t at = static_cast<std::size_t>(v.data() - target.data());
      out.append(target.substr(copied, at - copied));
      out += "REDACTED";
      copied = at + v.size();
    }
    return true;
  });
  out.append(target.substr(copied));
  return out;
}

void WriteRecord(const log::Logger& logger, const RequestLoggerOptions& options, const Request& req,
                 const ResponseWriter& w, int status, std::chrono::nanoseconds elapsed) {
  log::Level level = LevelFor(status, req.method);
  // The request log never goes below INFO, whatever the handler would take.
  if (level < log::kInfo || !logger.Enabled(level)) return;

  std::string_view target = req.target;
  std::string redacted;
  for (const auto& [path, key] : options.secret_query) {
    if (req.Path() != path) continue;
    redacted = RedactQuery(target, key);
    target = redacted;
  }

  std::string message;
  message.reserve(req.method.size() + target.size() + 32);
  message += req.method;
  message += ' ';
  message += target;
  message += " => HTTP ";
  AppendInt(message, status);
  message += " (";
  timetext::AppendDuration(message, elapsed);
  message += ')';

  std::string_view scheme = req.tls ? "https" : "http";
  std::string_view host = req.Host();
  std::string url;
  url.reserve(scheme.size() + 3 + host.size() + target.size());
  url += scheme;
  url += "://";
  url += host;
  url += target;

  std::vector<log::Attr> attrs;
  attrs.reserve(15);
  // The request outlives the logging call, so its fields are referred to, not copied.
  attrs.push_back(log::String("url.full", std::move(url)));
  attrs.push_back(log::StringView("http.request.method", req.method));
  // A path with no escapes in it is shown as it stands.
  if (std::string_view path = req.Path(); path.find('%') == std::string_view::npos) {
    attrs.push_back(log::StringView("url.path", path));
  } else {
    attrs.push_back(log::String("url.path", req.DecodedPath()));
  }
  attrs.push_back(log::StringView("client.ip", req.peer_addr));
  attrs.push_back(log::StringView("url.domain", host));
  attrs.push_back(log::StringView("url.scheme", scheme));
  attrs.push_back(log::StringView("http.version", req.version));
  attrs.push_back(log::Int("http.request.body.bytes", req.content_length));
  attrs.push_back(log::StringView("user_agent.original", req.header.Get("User-Agent")));
  attrs.push_back(log::StringView("http.request.referrer", req.header.Get("Referer")));
  attrs.push_back(log::Int("http.response.status_code", status));
  attrs.push_back(log::Int("event.duration", elapsed.count()));
  attrs.push_back(log::Int("http.response.body.bytes", static_cast<int64_t>(w.BytesWritten())));
  if (req.ctx.Cancelled()) {
    attrs.push_back(log::Error("error", ErrClientAborted()));
    attrs.push_back(log::StringView("error.type", "ClientAborted"));
  }
  logger.Log(level, std::move(message), std::move(attrs), std::source_location::current());
}

// Called from inside a catch block: the report names the exception and the stack where it was
// thrown. That stack is known for exceptions derived from std::exception thrown on this
// thread; for others the report gives the stack where the abort was caught.
void ReportAbort(const Request& req) {
  std::string what;
  const void* object = nullptr;
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
    object = dynamic_cast<const void*>(&e);
  } catch (...) {
    what = "(not a std::exception)";
  }
  std::string type = "unknown";
  if (const std::type_info* t = abi::__cxa_current_exception_type())
    type = boost::core::demangle(t->name());

  std::string report = "abort serving ";
  report += req.method;
  report += ' ';
  report += req.target;
  if (!req.request_id.empty()) {
    report += " (request ";
    report += req.request_id;
    report += ')';
  }
  report += ": ";
  report += type;
  report += ": ";
  report += what;
  report += "\n";
  std::optional<boost::stacktrace::stacktrace> thrown;
  if (object != nullptr) thrown = detail::ThrowSite(object);
  report += boost::stacktrace::to_string(thrown ? *thrown : boost::stacktrace::stacktrace());
  report += "\n";
  // One write, so that reports from concurrent requests do not interleave.
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

bool IsIPAddress(std::string_view s) {
  char buf[INET6_ADDRSTRLEN + 1];
  if (s.empty() || s.size() >= sizeof buf) return false;
  s.copy(buf, s.size());
  buf[s.size()] = '\0';
  unsigned char addr[sizeof(in6_addr)];
  return inet_pton(AF_INET, buf, addr) == 1 || inet_pton(AF_INET6, buf, addr) == 1;
}

// Eight random characters told apart per process, so that ids from two runs never meet;
// with the counter they stay within the short-string buffer for the first million requests.
const std::string& RequestIDPrefix() {
  static const std::string prefix = [] {
    static constexpr std::string_view kAlphabet =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::random_device rd;
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string p;
    for (int i = 0; i < 8; ++i) p += kAlphabet[pick(rd)];
    return p;
  }();
  return prefix;
}

std::atomic<uint64_t> request_counter{0};

void NewRequestID(std::string& out) {
  uint64_t n = request_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  std::size_t len = static_cast<std::size_t>(end - digits);
  out = RequestIDPrefix();
  out += '-';
  if (len < 6) out.append(6 - len, '0');
  out.append(digits, len);
}

}  // namespace

Middleware RequestLogger(const log::Logger& logger, RequestLoggerOptions options) {
  return [logger, options = std::move(options)](Handler next) -> Handler {
    return [logger, options, next = std::move(next)](
               Request& req, ResponseWriter& w) -> boost::asio::awaitable<void> {
      auto start = std::chrono::steady_clock::now();
      std::exception_ptr escaped;
      try {
        co_await next(req, w);
      } catch (...) {
        escaped = std::current_exception();
      }
      auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now() - start);
      // An abort that nothing inside recovered from is answered 500 by the server.
      int status = w.Status() != 0 ? w.Status() : (escaped ? 500 : 200);
      WriteRecord(logger, options, req, w, status, elapsed);
      if (escaped) std::rethrow_exception(escaped);
    };
  };
}

Middleware Recoverer() {
  return [](Handler next) -> Handler {
    return
        [next = std::move(next)](Request& req, ResponseWriter& w) -> boost::asio::awaitable<void> {
          bool aborted = false;
          try {
            co_await next(req, w);
          } catch (...) {
            ReportAbort(req);
            aborted = true;
          }
          // Also for "Connection: Upgrade": an aborted upgrade is still a failed request.
          if (aborted) w.WriteHeader(500);
        };
  };
}

Middleware RequestID() {
  return [](Handler next) -> Handler {
    return
        [next = std::move(next)](Request& req, ResponseWriter& w) -> boost::asio::awaitable<void> {
          std::string_view given = req.header.Get("X-Request-Id");
          if (!given.empty()) {
            req.request_id.assign(given);
          } else {
            NewRequestID(req.request_id);
          }
          co_await next(req, w);
        };
  };
}

Middleware RealIP() {
  return [](Handler next) -> Handler {
    return
        [next = std::move(next)](Request& req, ResponseWriter& w) -> boost::asio::awaitable<void> {
          // The first of these headers that is present and not blank decides; an invalid value
          // keeps the peer.
          std::string_view ip = ascii::TrimBlanks(req.header.Get("True-Client-IP"));
          if (ip.empty()) ip = ascii::TrimBlanks(req.header.Get("X-Real-IP"));
          if (ip.empty()) {
            std::string_view xff = ascii::TrimBlanks(req.header.Get("X-Forwarded-For"));
            ip = ascii::TrimBlanks(xff.substr(0, xff.find(',')));
          }
          if (IsIPAddress(ip)) req.remote_addr.assign(ip);
          co_await next(req, w);
        };
  };
}

}  // namespace botshelf::http
