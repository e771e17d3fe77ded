#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/errors/errors.h"
#include "platform/http/headers.h"

namespace botshelf::httpclient {

// Every failure of Do wraps one of these; the text names the method and the URL (without its
// query) and the cause.
inline const errors::Error ErrCanceled = errors::New("context canceled");
inline const errors::Error ErrTimeout = errors::New("request timed out");
inline const errors::Error ErrTransport = errors::New("transport failure");
inline const errors::Error ErrInvalidRequest = errors::New("invalid request");
inline const errors::Error ErrClosed = errors::New("http client closed");

struct Request {
  std::string method = "GET";
  std::string url;  // http or https only
  http::Headers headers;
  std::string body;
};

struct Response {
  int status = 0;
  http::Headers headers;  // those of the final response when redirects were followed
  std::string body;       // decoded when the server compressed it
  // Set when the body broke off (the peer hung up, the time-out came) after the status and
  // headers had arrived; `body` then holds what was read.
  errors::Error body_error;
};

struct Options {
  // Bounds the whole exchange: connecting, sending, following redirects and reading the body.
  // Zero means no bound.
  std::chrono::milliseconds timeout{30000};
  // Redirects followed per request (to http and https only); zero follows none.
  int max_redirects = 10;
  // The most body an answer may have once decoded; a longer one fails the exchange as a
  // transport failure (its status kept, when it came), so that a peer cannot fill the memory.
  // Zero means no bound.
  std::size_t max_body_bytes = 8 << 20;
  std::string user_agent = "botshelf";
};

// An HTTP/1.1 and HTTPS client on libcurl. Certificates and host names are always verified.
// Transfers run on one worker thread of the client that drives all of them at once, and
// connections are kept and reused between requests. Copies share that worker; the worker stops
// when the last copy goes, failing what is still in flight with ErrClosed. Safe for concurrent
// use.
class Client {
 public:
  explicit Client(Options options = {});

  // Performs one exchange. Any status is a Response, also one whose body broke off (see
  // Response::body_error); an error means no final status and headers were received. The awaiting
  // coroutine is resumed on its own executor and its thread is never blocked. When `stop` is
  // stopped the transfer is aborted and the result is ErrCanceled.
  boost::asio::awaitable<errors::Result<Response>> Do(Request request,
                                                      std::stop_token stop = {}) const;

  const Options& options() const { return options_; }

 private:
  struct Impl;
  Options options_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace botshelf::httpclient
