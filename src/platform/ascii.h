#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Byte helpers shared by the text encoders and decoders. The scans serve the encoders (JSON
// strings, log lines): most text they see is plain ASCII that is copied as it stands, so
// finding where it ends is their hot loop.
namespace botshelf::ascii {

// A space or a tab.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// White space as C's isspace sees it in the C locale: blanks, line ends, \f and \v.
constexpr bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// `s` without the blanks at either end.
constexpr std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether `a` and `b` are the same text with ASCII letters compared without case.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

// A character of an HTTP token (methods, header names, list items): letters, digits and
// !#$%&'*+-.^_`|~.
constexpr bool IsTokenChar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A token: one or more token characters.
constexpr bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// A decimal integer as settings, query strings and form fields write it: an optional sign,
// then one or more digits and nothing else, within 64 bits.
inline std::optional<int64_t> ParseInt64(std::string_view s) {
  // from_chars takes a leading "-" but not "+"; a "+" must still be followed by a digit.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || err != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The words for true and false: 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
constexpr std::optional<bool> ParseBoolWord(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace detail {

template <char... Special>
struct PlainTable {
  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7F; ++c) t[c] = ((c != static_cast<unsigned char>(Special)) && ...);
    return t;
  }();
};

}  // namespace detail

// Length of the longest prefix of `s` made of printable ASCII bytes (0x20 to 0x7E) other than
// the `Special` ones.
template <char... Special>
std::size_t PlainPrefix(std::string_view s) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  for (; i + 16 <= s.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Signed compare: bytes of 0x80 and above count as negative, so they fall below space
    // together with the control bytes.
    __m128i stop = _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del));
    ((stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8(Special)))), ...);
    if (int mask = _mm_movemask_epi8(stop); mask != 0) {
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
#endif
  const auto& plain = detail::PlainTable<Special...>::kPlain;
  while (i < s.size() && plain[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace botshelf::ascii
