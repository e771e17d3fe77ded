#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/headers.h"

namespace botshelf::http {

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  int max_age = 0;  // > 0: Max-Age=N; < 0: Max-Age=0 (delete); 0: no Max-Age attribute
  bool http_only = false;
  enum class SameSite { kUnset, kLax, kStrict, kNone } same_site = SameSite::kUnset;
};

// The Set-Cookie header value for a cookie, attributes in the conventional order
// (Path, Max-Age, HttpOnly, SameSite).
std::string FormatSetCookie(const Cookie& c);

// Collects one response. The server writes it once the handler chain has finished, so
// middlewares can look at the status and size afterwards.
class ResponseWriter {
 public:
  Headers& Header() { return header_; }
  const Headers& Header() const { return header_; }

  // Records the status; only the first call counts.
  void WriteHeader(int status) {
    if (status_ == 0) status_ = status;
  }
  // Appends body bytes; a write without a recorded status records 200.
  void Write(std::string_view data) {
    if (status_ == 0) status_ = 200;
    body_.append(data);
  }
  // The same for a string given up by the caller: the first write takes over its buffer. (A
  // template, so that a literal still picks the overload above instead of being ambiguous.)
  template <class S>
    requires std::same_as<S, std::string>
  void Write(S&& data) {
    if (body_.empty()) {
      if (status_ == 0) status_ = 200;
      body_ = std::move(data);
    } else {
      Write(std::string_view(data));
    }
  }
  void SetCookie(const Cookie& c) { header_.Add("Set-Cookie", FormatSetCookie(c)); }

  int Status() const { return status_; }  // 0 while nothing was recorded
  bool WroteHeader() const { return status_ != 0; }
  std::size_t BytesWritten() const { return body_.size(); }
  const std::string& Body() const { return body_; }

  // Back to the state of a new writer for the next response on a connection. The header
  // list keeps its room; a body buffer larger than `keep_body` is let go.
  void Reset(std::size_t keep_body) {
    header_.Clear();
    status_ = 0;
    if (body_.capacity() > keep_body) {
      std::string().swap(body_);
    } else {
      body_.clear();
    }
  }

  void Redirect(std::string_view location, int status) {
    header_.Set("Location", location);
    WriteHeader(status);
  }

 private:
  Headers header_;
  int status_ = 0;
  std::string body_;
};

}  // namespace botshelf::http
