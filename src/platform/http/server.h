#pragma once

#include <chrono>
#include <cstdint>

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/http/handler.h"

namespace botshelf::http {

struct ServerOptions {
  std::size_t max_header_bytes = 1 << 20;  // request line and header fields together
  std::size_t max_body_bytes = 8 << 20;
  int threads = 0;  // 0: one per hardware thread
  // TCP keep-alive probes on every connection, after this long without traffic and as often
  // again, so that a peer whose network vanished without a word is found and its connection
  // closed; zero leaves them off.
  std::chrono::seconds tcp_keepalive{15};
};

// HTTP/1.x over plain TCP, with keep-alive. Each connection is a coroutine; while a handler
// runs, a read on the same connection notices the client going away and stops the request's
// context.
class Server {
 public:
  explicit Server(Handler root, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on address:port (an IPv6 address in square brackets); port 0 picks one.
  errors::Status Listen(std::string_view address, int64_t port);
  int Port() const;  // the bound port

  // Serves on the calling thread and the others of the pool until Stop.
  void Run();
  // Serves on background threads (tests).
  void Start();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace botshelf::http
