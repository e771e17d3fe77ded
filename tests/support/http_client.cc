/*
 * Formats HTTP/1.1 requests as text, sends each over its own loopback connection and splits the
 * answer into status, headers and body. Get fills a Call for Do, which builds the request and
 * passes its bytes to DoRaw; DoRaw connects, sends and reads until the peer closes. The end of the
 * connection marks the end of the answer, which is why Do asks for Connection: close.
 */
#include "tests/support/http_client.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/sockets.h"

namespace botshelf::tests {

namespace {

// A read that waits 30 seconds without data fails, and ReadAll takes that as the end, so a silent
// server delays a test instead of hanging it.
int Connect(int port) {
  int fd = ConnectLoopback(port, 30);
  if (fd < 0) throw std::runtime_error("connect failed");
  return fd;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. Without MSG_NOSIGNAL a peer that has
    // closed would end the test process with SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The sizes are compared first because strncasecmp stops after k.size() characters: "Content"
    // would otherwise match "Content-Type".
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

std::vector<std::string> Response::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0)
      out.push_back(v);
  }
  return out;
}

bool Response::HasHeader(std::string_view name) const { return !Headers(name).empty(); }

std::string DoRaw(int port, std::string_view bytes) {
  int fd = Connect(port);
  try {
    SendAll(fd, bytes);
  } catch (...) {
    ::close(fd);
    throw;
  }
  std::string out = ReadAll(fd);
  ::close(fd);
  return out;
}

Response Get(int port, std::string target) {
  Call call;
  call.target = std::move(target);
  return Do(port, call);
}

Response Do(int port, const Call& call) {
  std::string req = call.method + " " + call.target +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : call.headers) req += k + ": " + v + "\r\n";
  // A POST without a body still announces Content-Length: 0.
  if (!call.body.empty() || call.method == "POST") {
    req += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  }
  req += "\r\n" + call.body;
  std::string raw = DoRaw(port, req);

  Response res;
  std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) throw std::runtime_error("no response head: " + raw);
  std::string_view head(raw.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the version and its space take 9 characters, so the three digits start at
  // offset 9.
  res.status = std::stoi(std::string(status_line.substr(9, 3)));
  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    std::size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    res.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  res.body = raw.substr(head_end + 4);
  return res;
}

}  // namespace botshelf::tests
