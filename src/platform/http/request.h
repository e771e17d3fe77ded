#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/context.h"
#include "platform/http/headers.h"

namespace botshelf::http {

struct Request {
  std::string method;
  std::string target;   // the request target as received: path, then "?" and the query if any
  std::string version;  // as received, e.g. "HTTP/1.1"
  Headers header;
  std::string body;
  int64_t content_length = 0;  // the declared body length; -1 when unknown
  bool tls = false;
  std::string peer_addr;    // the connection's peer: "ip:port", "[ipv6]:port"
  std::string remote_addr;  // starts as peer_addr; the client-address middleware may replace it
  std::string request_id;
  Context ctx;

  // Routing state. `route_path` is the part of the path the current router matches; a mount
  // replaces it with what lies below the mount point.
  std::string route_path;
  std::vector<std::pair<std::string, std::string>> path_params;

  std::string_view Path() const;      // the raw path of the target
  std::string_view RawQuery() const;  // what follows "?", without it
  std::string DecodedPath() const;
  std::string_view Host() const { return header.Get("Host"); }

  // The value of a one-segment path parameter, or "".
  std::string_view PathValue(std::string_view name) const;
  // The first value of a query parameter, percent-decoded with "+" as a blank; nullopt when
  // the key is absent.
  std::optional<std::string> QueryValue(std::string_view key) const;
  // The value of the first cookie with this name.
  std::optional<std::string> Cookie(std::string_view name) const;
};

// Query strings and form bodies: pairs split at "&", then at the first "="; keys and values
// percent-decoded with "+" as a blank. Malformed escapes are kept as they stand.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);
// The same pairs one at a time and still encoded (empty ones skipped), in order, until `visit`
// returns false; a reader that stops at a pair decodes and keeps nothing of the rest.
template <class Visit>
void ForEachQueryPair(std::string_view query, Visit&& visit) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!visit(pair.substr(0, eq), value)) return;
  }
}
// Decodes a key or value of such a pair.
std::string DecodeQueryPart(std::string_view s);
// Strict percent-decoding; nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space);

}  // namespace botshelf::http
