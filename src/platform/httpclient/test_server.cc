/*
 * Runs a small HTTP server on loopback, with one accepting thread and one thread per connection.
 * Each connection thread reads a request, records it, asks the responder for a reply and sends
 * that, until the client leaves, the reply asks to close or the server stops. The mutex guards the
 * recorded requests, descriptors and thread list; the stop flag and counters are atomic. Shutdown
 * relies on waits being short polls that recheck the flag.
 */
#include "platform/httpclient/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "platform/ascii.h"

namespace botshelf::httpclient::testing {
namespace {

constexpr int kPollMs = 20;

// Waits for input on fd; false when the peer went away or the server is stopping.
bool WaitReadable(int fd, const std::atomic<bool>& stopping) {
  // A timeout gives 0 and loops, so a stop is noticed within about 20 ms even on a silent socket.
  while (!stopping.load()) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, kPollMs);
    if (n < 0) return false;
    if (n > 0) return true;
  }
  return false;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL makes a vanished
    // client an error return; otherwise SIGPIPE could end the whole test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

TestServer::TestServer(Responder responder) : responder_(std::move(responder)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which is read back below once the socket is bound.
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread uses the listening socket at once.
  acceptor_ = std::thread([this] { Accept(); });
}

TestServer::~TestServer() {
  stopping_.store(true);
  // Joined first: after this nothing adds to the descriptors or threads, so the lists below are
  // complete.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    // Moved out so that the joins run without the lock; a connection thread may still need it to
    // record its request, and joining while holding it would deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  for (int fd : conn_fds_) ::close(fd);
}

std::string TestServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<TestServer::Received> TestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TestServer::Accept() {
  while (WaitReadable(listen_fd_, stopping_)) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    connections_.fetch_add(1);
    std::lock_guard lock(mu_);
    conn_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void TestServer::Serve(int fd) {
  std::string buf;
  while (ServeOne(fd, buf)) {
  }
  // Closed by the destructor, so that no other thread can be handed this descriptor while
  // it is still listed.
  ::shutdown(fd, SHUT_RDWR);
}

bool TestServer::ServeOne(int fd, std::string& buf) {
  auto fill = [&]() {
    char chunk[4096];
    if (!WaitReadable(fd, stopping_)) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };

  size_t head_end;
  // The buffer may already hold the next request's head, left over from the previous read, so it
  // is searched before more is received.
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }

  Received req;
  std::string_view head(buf.data(), head_end);
  size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.find(' ', sp1 + 1);
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.Add(line.substr(0, colon), ascii::TrimBlanks(line.substr(colon + 1)));
  }
  // Text without leading digits converts to 0, which means no body is awaited.
  size_t length = std::strtoul(std::string(req.headers.Get("Content-Length")).c_str(), nullptr, 10);
  buf.erase(0, head_end + 4);
  while (buf.size() < length) {
    if (!fill()) return false;
  }
  req.body = buf.substr(0, length);
  // Bytes past the body stay in the buffer as the start of the next request.
  buf.erase(0, length);

  {
    // The lock ends before the responder runs, so a slow responder holds up no other connection
    // and may itself call Requests().
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  Reply reply = responder_(req);

  auto deadline = std::chrono::steady_clock::now() + reply.delay;
  // Waits in poll steps of up to 20 ms: with a quiet client, a 50 ms delay ends after the third
  // step, at about 60 ms.
  while (std::chrono::steady_clock::now() < deadline) {
    if (stopping_.load()) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) > 0) {
      char c;
      // Peeking leaves the byte for the next request's read; a result of 0 means the client closed
      // its side.
      if (::recv(fd, &c, 1, MSG_PEEK) <= 0) {
        abandoned_.fetch_add(1);
        return false;
      }
    }
  }

  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
  for (const auto& f : reply.headers.Fields()) out += f.name + ": " + f.value + "\r\n";
  if (!reply.headers.Has("Content-Length")) {
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  out += "\r\n";
  // A HEAD reply keeps the length header computed above but carries no body.
  if (req.method != "HEAD") out += reply.body;
  return SendAll(fd, out) && !reply.close;
}

}  // namespace botshelf::httpclient::testing
