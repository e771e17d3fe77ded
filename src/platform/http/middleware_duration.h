#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace botshelf::http {

// Appends `d` in the compact form the request log uses: "0s", "850ns", "12.5µs", "1.503ms",
// "2m3.25s", "1h0m0s"; the fraction down to the nanosecond, trailing zeros dropped.
inline void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) {
    out += "0s";
    return;
  }
  // Unsigned, so that the most negative value has a magnitude too.
  uint64_t u = static_cast<uint64_t>(ns);
  if (ns < 0) {
    out += '-';
    u = ~u + 1;
  }

  char digits[24];
  auto append_uint = [&](uint64_t v) {
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
    while (n > 0) out += digits[--n];
  };
  // v as a number with `prec` decimals, the fraction without trailing zeros.
  auto append_fixed = [&](uint64_t v, int prec) {
    uint64_t scale = 1;
    for (int i = 0; i < prec; ++i) scale *= 10;
    append_uint(v / scale);
    uint64_t frac = v % scale;
    if (frac == 0) return;
    int width = prec;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out += '.';
    for (int i = width - 1; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    out.append(digits, static_cast<std::size_t>(width));
  };

  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (u < kMicro) {
    append_uint(u);
    out += "ns";
  } else if (u < kMilli) {
    append_fixed(u, 3);
    out += "\xc2\xb5s";  // U+00B5 MICRO SIGN
  } else if (u < kSecond) {
    append_fixed(u, 6);
    out += "ms";
  } else {
    uint64_t secs = u / kSecond;
    uint64_t hours = secs / 3600, minutes = secs / 60 % 60;
    if (hours > 0) {
      append_uint(hours);
      out += 'h';
    }
    if (hours > 0 || minutes > 0) {
      append_uint(minutes);
      out += 'm';
    }
    append_fixed(u % (60 * kSecond), 9);
    out += 's';
  }
}

}  // namespace botshelf::http
