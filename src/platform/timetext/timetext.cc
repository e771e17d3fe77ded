/*
 * Writes durations and timestamps as text at the end of a caller's string, using integer
 * arithmetic throughout. Three digit helpers do the writing: plain numbers, decimals with trailing
 * zeros dropped, and fixed-width fields. AppendDuration picks a unit by magnitude and
 * AppendRFC3339 splits a shifted time into date and clock fields. Neither keeps state between
 * calls.
 */
#include "platform/timetext/timetext.h"

#include <cstdint>

namespace botshelf::timetext {
namespace {

void AppendUint(std::string& out, uint64_t v) {
  char digits[24];
  int n = 0;
  // Digits come out lowest first and are copied back in reverse. The body runs at least once, so 0
  // gives "0".
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0) out += digits[--n];
}

// v as a number with `prec` decimals, the fraction without trailing zeros.
void AppendFixed(std::string& out, uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  AppendUint(out, v / scale);
  uint64_t frac = v % scale;
  // Whole numbers get no decimal point. The loop below also relies on this, as it would never end
  // on zero.
  if (frac == 0) return;
  int width = prec;
  // Each dropped zero narrows the field: 12500 with 3 decimals leaves 500, which becomes 5 with
  // width 1, giving "12.5".
  while (frac % 10 == 0) {
    frac /= 10;
    --width;
  }
  char digits[24];
  // Filling from the right to the full width keeps leading zeros: 1001001 with 6 decimals has the
  // fraction 1001 and prints "1.001001".
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  out += '.';
  out.append(digits, static_cast<std::size_t>(width));
}

// v as exactly `width` digits (v is below 10^width).
void AppendPadded(std::string& out, uint64_t v, int width) {
  char digits[24];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

}  // namespace

void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) {
    out += "0s";
    return;
  }
  // Unsigned, so that the most negative value has a magnitude too.
  uint64_t u = static_cast<uint64_t>(ns);
  if (ns < 0) {
    out += '-';
    // Two's complement negation in unsigned arithmetic, which turns the lowest int64_t into 2^63
    // without overflow.
    u = ~u + 1;
  }
  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (u < kMicro) {
    AppendUint(out, u);
    out += "ns";
  } else if (u < kMilli) {
    AppendFixed(out, u, 3);
    out += "\xc2\xb5s";  // U+00B5 MICRO SIGN
  } else if (u < kSecond) {
    AppendFixed(out, u, 6);
    out += "ms";
  } else {
    const uint64_t secs = u / kSecond;
    const uint64_t hours = secs / 3600, minutes = secs / 60 % 60;
    if (hours > 0) {
      AppendUint(out, hours);
      out += 'h';
    }
    // Minutes are written even when zero once there are hours, hence "1h0m0s".
    if (hours > 0 || minutes > 0) {
      AppendUint(out, minutes);
      out += 'm';
    }
    // Takes the seconds and their fraction together: 123250000000 leaves 3250000000 after two
    // minutes, which prints as "3.25".
    AppendFixed(out, u % (60 * kSecond), 9);
    out += 's';
  }
}

void AppendRFC3339(std::string& out, std::chrono::sys_time<std::chrono::nanoseconds> t,
                   std::chrono::seconds offset) {
  using namespace std::chrono;
  // Rounding down rather than towards zero puts half a second before 1970 at 23:59:59, not
  // 00:00:00.
  const auto local = floor<seconds>(t + offset);
  // Also rounded down, so the time of day left for the clock is never negative, even before 1970.
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss clock{local - day};

  // A count of nanoseconds reaches from 1677 to 2262: four digits always do.
  AppendPadded(out, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  out += '-';
  AppendPadded(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  AppendPadded(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  AppendPadded(out, static_cast<uint64_t>(clock.hours().count()), 2);
  out += ':';
  AppendPadded(out, static_cast<uint64_t>(clock.minutes().count()), 2);
  out += ':';
  AppendPadded(out, static_cast<uint64_t>(clock.seconds().count()), 2);

  // The cast drops seconds towards zero: -(4min + 56s) becomes -4, and 30s becomes 0 and is
  // written as "Z".
  int64_t total = duration_cast<minutes>(offset).count();
  if (total == 0) {
    out += 'Z';
    return;
  }
  out += total < 0 ? '-' : '+';
  // The sign is already written, so hours and minutes are split from a positive count: 330 gives
  // 05:30.
  if (total < 0) total = -total;
  AppendPadded(out, static_cast<uint64_t>(total / 60), 2);
  out += ':';
  AppendPadded(out, static_cast<uint64_t>(total % 60), 2);
}

}  // namespace botshelf::timetext
