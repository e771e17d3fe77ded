#include "console/quote.h"

#include <cstdint>

#include "console/printable.h"
#include "platform/ascii.h"

namespace botshelf::console {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsContinuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return b >= lo && b <= hi;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

Rune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  const Rune bad{kRuneError, 1};
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (s.size() < 2 || !IsContinuation(at(1))) return bad;
    return {char32_t(b0 & 0x1F) << 6 | (at(1) & 0x3F), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The second byte's range excludes overlong forms (E0) and surrogates (ED).
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (s.size() < 3 || !IsContinuation(at(1), lo, hi) || !IsContinuation(at(2))) return bad;
    return {char32_t(b0 & 0x0F) << 12 | char32_t(at(1) & 0x3F) << 6 | (at(2) & 0x3F), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // Overlong forms (F0) and code points above U+10FFFF (F4) are excluded the same way.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (s.size() < 4 || !IsContinuation(at(1), lo, hi) || !IsContinuation(at(2)) ||
        !IsContinuation(at(3))) {
      return bad;
    }
    return {char32_t(b0 & 0x07) << 18 | char32_t(at(1) & 0x3F) << 12 | char32_t(at(2) & 0x3F) << 6 |
                (at(3) & 0x3F),
            4};
  }
  return bad;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  while (!s.empty()) {
    // Plain ASCII is by far the most common case: copied a run at a time.
    if (std::size_t n = ascii::PlainPrefix<'"', '\\'>(s); n > 0) {
      out.append(s.data(), n);
      s.remove_prefix(n);
      continue;
    }
    auto c = static_cast<unsigned char>(s[0]);
    Rune r = DecodeRune(s);
    if (r.value == kRuneError && r.width == 1) {
      out += "\\x";
      AppendHex(out, c, 2);
      s.remove_prefix(1);
      continue;
    }
    switch (r.value) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrint(r.value)) {
          out.append(s.substr(0, r.width));
        } else if (r.value < 0x20 || r.value == 0x7F) {
          out += "\\x";
          AppendHex(out, r.value, 2);
        } else if (r.value < 0x10000) {
          out += "\\u";
          AppendHex(out, r.value, 4);
        } else {
          out += "\\U";
          AppendHex(out, r.value, 8);
        }
    }
    s.remove_prefix(r.width);
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

}  // namespace botshelf::console
