/*
 * Turns texts and key/value pairs into percent-encoded form. Both public escapers share one
 * byte-wise loop and differ only in how a blank is written; the form encoder sorts its own copy of
 * the pairs, then escapes each side.
 */
#include "platform/httpclient/form.h"

#include <algorithm>

namespace botshelf::httpclient {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string Escape(std::string_view s, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that bytes from 0x80 up give a valid index: 0xC3 yields 12 and 3, hence "%C3".
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, true); }

std::string PathEscape(std::string_view s) { return Escape(s, false); }

std::string EncodeForm(FormValues values) {
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : values) {
    // Even an empty pair leaves "=" in the output, so this is true only before the first pair.
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(key);
    out.push_back('=');
    out += QueryEscape(value);
  }
  return out;
}

}  // namespace botshelf::httpclient
