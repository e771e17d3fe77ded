/*
 * Turns RFC 3339 text into a clock time and finds the local zone's offset at a given time. The
 * parser moves one position from left to right through the text: small readers check the bytes
 * there and step past them, and a failure at any step ends the parse with ErrInvalidTime. Date and
 * time are combined as whole seconds, shifted by the written offset and checked against the
 * clock's range before the fraction is added.
 */
#include "token/rfc3339.h"

#include <ctime>

namespace botshelf::token {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Reads exactly `width` decimal digits at `pos`.
bool ReadDigits(std::string_view s, std::size_t& pos, int width, int& value) {
  // Checking the length first keeps the loop inside the text.
  if (pos + width > s.size()) return false;
  value = 0;
  for (int i = 0; i < width; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += width;
  return true;
}

// '\0' for b means there is no second choice. It is tested for explicitly, or a NUL byte in the
// text would pass as a separator.
bool Expect(std::string_view s, std::size_t& pos, char a, char b = '\0') {
  if (pos >= s.size() || (s[pos] != a && (b == '\0' || s[pos] != b))) return false;
  ++pos;
  return true;
}

}  // namespace

minutes LocalOffset(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  if (localtime_r(&secs, &local) == nullptr) return minutes::zero();
  // tm_gmtoff counts seconds east of UTC: 19800 / 60 gives 330 minutes for +05:30.
  return minutes(local.tm_gmtoff / 60);
}

errors::Result<Time> ParseRFC3339(std::string_view s) {
  auto fail = [s] {
    std::string text = "\"";
    // Quotes at most 64 bytes, so long input cannot swell the message.
    text.append(s.substr(0, 64));
    text += "\" is not an RFC 3339 time";
    return errors::Fail(errors::Error::Wrap(ErrInvalidTime, std::move(text)));
  };

  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!ReadDigits(s, pos, 4, year) || !Expect(s, pos, '-') || !ReadDigits(s, pos, 2, month) ||
      !Expect(s, pos, '-') || !ReadDigits(s, pos, 2, day) || !Expect(s, pos, 'T', 't') ||
      !ReadDigits(s, pos, 2, hour) || !Expect(s, pos, ':') || !ReadDigits(s, pos, 2, minute) ||
      !Expect(s, pos, ':') || !ReadDigits(s, pos, 2, second)) {
    return fail();
  }
  std::chrono::year_month_day date{std::chrono::year(year),
                                   std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses days such as February 30th. Second 60 is refused too, so a leap second does not
  // parse.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return fail();

  nanoseconds fraction{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The first digit is worth 100,000,000 ns, so ".5" adds 500,000,000. After nine digits the
    // scale has been divided down to 0.
    long scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits beyond nanoseconds cannot change the instant we keep.
      fraction += nanoseconds((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail();
  }

  minutes offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    bool negative = s[pos] == '-';
    ++pos;
    int off_hours, off_minutes;
    if (!ReadDigits(s, pos, 2, off_hours) || !Expect(s, pos, ':') ||
        !ReadDigits(s, pos, 2, off_minutes) || off_hours > 23 || off_minutes > 59) {
      return fail();
    }
    // Positive means ahead of UTC, so it is subtracted below: 17:30+05:30 becomes 12:00 UTC.
    offset = hours(off_hours) + minutes(off_minutes);
    if (negative) offset = -offset;
  } else {
    return fail();
  }
  if (pos != s.size()) return fail();

  auto local = std::chrono::sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
  // Time counts nanoseconds, which reach only from 1677 to 2262; a time past either end would
  // wrap around to some other instant. The bounds are whole seconds inside the range, so the
  // fraction cannot carry it out.
  const auto instant = local - offset;
  if (instant < std::chrono::ceil<seconds>(Time::min()) ||
      instant >= std::chrono::floor<seconds>(Time::max())) {
    return fail();
  }
  return std::chrono::time_point_cast<Time::duration>(instant + fraction);
}

}  // namespace botshelf::token
