/*
 * Writes text as a double-quoted literal on one line. AppendQuoted alternates between copying runs
 * of plain ASCII whole and handling a single character, which DecodeRune reads and which is then
 * either copied or escaped. Each pass removes at least one byte from the front, so the loop ends
 * on malformed input too.
 */
#include "console/quote.h"

#include <cstdint>

#include "console/printable.h"
#include "platform/ascii.h"
#include "platform/utf8.h"

namespace botshelf::console {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Highest digit first, with leading zeros kept: 0xAD with 4 digits gives "00ad".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

Rune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  char32_t cp = 0;
  const std::size_t n = utf8::ValidSequence(s, cp);
  if (n == 0) return {kRuneError, 1};
  return {cp, static_cast<int>(n)};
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
    // Width tells a bad byte from a genuine U+FFFD, which takes three bytes. Only the bad byte is
    // consumed, so the truncated pair e2 82 becomes \xe2\x82 in two passes.
    if (r.value == kRuneError && r.width == 1) {
      out += "\\x";
      AppendHex(out, c, 2);
      s.remove_prefix(1);
      continue;
    }
    // The quote and the backslash are printable, so they need their cases ahead of the IsPrint
    // test.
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
