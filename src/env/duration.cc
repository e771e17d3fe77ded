#include <cstdint>

#include "env/env.h"

namespace botshelf::env {

namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // one past the largest positive duration

// Reads leading decimal digits; fails when their value exceeds 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads the digits of a fraction, keeping as many as fit; returns how many were read.
size_t LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
  return i;
}

std::optional<uint64_t> UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return std::nullopt;
}

bool IsNumberChar(char c) { return c == '.' || (c >= '0' && c <= '9'); }

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;

  uint64_t total = 0;
  while (!s.empty()) {
    if (!IsNumberChar(s[0])) return std::nullopt;
    uint64_t whole = 0;
    const size_t before = s.size();
    if (!LeadingInt(s, whole)) return std::nullopt;
    const bool pre = s.size() != before;

    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      post = LeadingFraction(s, frac, scale) > 0;
    }
    if (!pre && !post) return std::nullopt;  // ".s" has no digits at all

    size_t unit_len = 0;
    while (unit_len < s.size() && !IsNumberChar(s[unit_len])) ++unit_len;
    if (unit_len == 0) return std::nullopt;
    auto unit = UnitNanos(s.substr(0, unit_len));
    s.remove_prefix(unit_len);
    if (!unit) return std::nullopt;

    if (whole > kLimit / *unit) return std::nullopt;
    uint64_t v = whole * *unit;
    if (frac > 0) {
      // A double is exact enough here: the fraction of an hour is below 3.6e12 nanoseconds.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(*unit) / scale));
      if (v > kLimit) return std::nullopt;
    }
    // Checked before adding: two terms of 2^63 each would wrap around to zero.
    if (v > kLimit - total) return std::nullopt;
    total += v;
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(-total));
  if (total > kLimit - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace botshelf::env
