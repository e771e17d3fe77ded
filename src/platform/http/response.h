#pragma once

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
  void SetCookie(const Cookie& c) { header_.Add("Set-Cookie", FormatSetCookie(c)); }

  int Status() const { return status_; }  // 0 while nothing was recorded
  bool WroteHeader() const { return status_ != 0; }
  std::size_t BytesWritten() const { return body_.size(); }
  const std::string& Body() const { return body_; }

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
