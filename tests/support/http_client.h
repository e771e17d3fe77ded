#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace botshelf::tests {

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (names compared without case), or "".
  std::string Header(std::string_view name) const;
  std::vector<std::string> Headers(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A blocking HTTP/1.1 client for tests: one connection per call, Connection: close.
Response Do(int port, const Call& call);
// A plain GET of `target`.
Response Get(int port, std::string target);
// Sends raw bytes and returns whatever the server answers until it closes the connection.
std::string DoRaw(int port, std::string_view bytes);

}  // namespace botshelf::tests
