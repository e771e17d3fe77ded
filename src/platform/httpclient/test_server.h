#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/headers.h"

namespace botshelf::httpclient::testing {

// A scripted HTTP/1.1 peer on 127.0.0.1 for tests of outbound clients. Each connection gets a
// thread of its own and is kept alive between requests; every request is recorded as it came.
class TestServer {
 public:
  struct Received {
    std::string method;
    std::string target;
    http::Headers headers;
    std::string body;
  };

  struct Reply {
    int status = 200;
    http::Headers headers;
    std::string body;
    // Waits this long before answering; a client that hangs up meanwhile is noticed.
    std::chrono::milliseconds delay{0};
    // Hangs up once the reply is out. With a Content-Length above the body's size, the client
    // sees the body break off.
    bool close = false;
  };

  using Responder = std::function<Reply(const Received&)>;

  explicit TestServer(Responder responder);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string URL() const;

  std::vector<Received> Requests() const;
  int Connections() const { return connections_.load(); }
  // Connections whose client hung up while a reply was being delayed.
  int Abandoned() const { return abandoned_.load(); }

 private:
  void Accept();
  void Serve(int fd);
  bool ServeOne(int fd, std::string& buf);

  Responder responder_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> abandoned_{0};
  mutable std::mutex mu_;
  std::vector<Received> requests_;
  std::vector<int> conn_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace botshelf::httpclient::testing
