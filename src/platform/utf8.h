#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

// UTF-8 checks and encoding shared by the text encoders and decoders (JSON, XML and form
// bodies, log lines, the moderation listing's lower-casing).
namespace botshelf::utf8 {

// Length of the well-formed UTF-8 sequence at the start of `s` (which starts with a byte of
// 0x80 or above), or 0 when that byte does not begin one. Overlong forms, surrogates and
// values above U+10FFFF are ill-formed.
inline size_t ValidSequence(std::string_view s, char32_t& cp) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c0 = b(0);
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return 0;
    cp = (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c0 == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c0 == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    cp = (char32_t(c0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c0 == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c0 == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    cp = (char32_t(c0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
         (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    return 4;
  }
  return 0;
}

// Length of the longest well-formed UTF-8 start of `s`.
inline size_t ValidPrefix(std::string_view s) {
  size_t i = 0;
  char32_t cp;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = ValidSequence(s.substr(i), cp);
    if (n == 0) break;
    i += n;
  }
  return i;
}

inline bool Valid(std::string_view s) { return ValidPrefix(s) == s.size(); }

// Replaces each byte that is not part of well-formed UTF-8 with U+FFFD. Leaves valid text
// untouched without copying it.
inline void Sanitize(std::string& s) {
  size_t i = ValidPrefix(s);
  if (i == s.size()) return;
  char32_t cp;
  std::string out(s, 0, i);
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    size_t n = ValidSequence(std::string_view(s).substr(i), cp);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  s = std::move(out);
}

// Appends the UTF-8 encoding of `cp`, a code point of at most U+10FFFF.
inline void AppendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace botshelf::utf8
