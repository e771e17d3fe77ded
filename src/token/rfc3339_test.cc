/*
 * Checks the RFC 3339 parser with tables of texts it must read, texts it must refuse and times
 * near both ends of the clock's range, then reads back what timetext writes. Accepted texts are
 * compared with instants built by calendar arithmetic. Refused ones must also carry
 * ErrInvalidTime, so that callers can tell the kind of failure without reading the message.
 */
#include "token/rfc3339.h"

#include <gtest/gtest.h>

#include "platform/timetext/timetext.h"

namespace botshelf::token {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Does not use the parser, so a mistake there cannot hide in the expected value.
Time At(int y, unsigned mo, unsigned d, hours h = 0h, minutes mi = 0min, seconds s = 0s) {
  return sys_days(year(y) / month(mo) / day(d)) + h + mi + s;
}

TEST(ParseRFC3339, ReadsAnyOffsetAndFractions) {
  const Time base = At(2022, 1, 1, 12h);
  struct Case {
    std::string_view text;
    Time want;
  };
  // The 13-digit fraction must equal the nine-digit one, because further digits are dropped and
  // not rounded. The 1969 row lies before the epoch, where the clock's count is negative.
  const Case cases[] = {
      {"2022-01-01T12:00:00Z", base},
      {"2022-01-01t12:00:00z", base},
      {"2022-01-01T12:00:00+00:00", base},
      {"2022-01-01T17:30:00+05:30", base},
      {"2022-01-01T04:00:00-08:00", base},
      {"2022-01-01T12:00:00.5Z", base + 500ms},
      {"2022-01-01T12:00:00.123456789Z", base + 123456789ns},
      {"2022-01-01T12:00:00.1234567891234Z", base + 123456789ns},
      {"2024-02-29T00:00:00Z", At(2024, 2, 29)},
      {"1969-12-31T23:59:59Z", At(1970, 1, 1) - 1s},
  };
  for (const Case& c : cases) {
    auto got = ParseRFC3339(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseRFC3339, RejectsMalformedTimes) {
  // The NUL is added as a char because a literal converted to std::string would end at it. It
  // stands where the first '-' belongs.
  const std::string nul_separator = std::string("2022") + '\0' + "01-01T12:00:00Z";
  // The element type is spelled out because the list mixes literals with a std::string, from which
  // no common type can be deduced.
  for (std::string_view text : std::initializer_list<std::string_view>{
           "",
           "2022-01-01",
           "2022-01-01T12:00Z",
           "2022-01-01T12:00:00",
           "2022-01-01 12:00:00Z",
           "2022-1-01T12:00:00Z",
           "2022-02-30T12:00:00Z",
           "2023-02-29T12:00:00Z",
           "2022-13-01T12:00:00Z",
           "2022-01-01T24:00:00Z",
           "2022-01-01T12:60:00Z",
           "2022-01-01T12:00:60Z",
           "2022-01-01T12:00:00.Z",
           "2022-01-01T12:00:00+0530",
           "2022-01-01T12:00:00+24:00",
           "2022-01-01T12:00:00+05:60",
           "2022-01-01T12:00:00+05.30",
           "2022-01-01T12:00:00,5Z",
           "2022-01-01T12:0::00Z",
           nul_separator,
           "2022-01-01T12:00:00Zjunk",
           "+2022-01-01T12:00:00Z",
       }) {
    auto got = ParseRFC3339(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(errors::Is(got.error(), ErrInvalidTime)) << got.error().Message();
  }
}

TEST(ParseRFC3339, RejectsTimesTheClockCannotHold) {
  // The clock counts nanoseconds from 1970 in 64 bits: from 1677-09-21T00:12:43.145224192Z
  // to 2262-04-11T23:47:16.854775807Z.
  for (std::string_view text :
       {"2262-04-12T00:00:00Z", "2614-07-01T00:00:00Z", "9999-12-31T23:59:59.999Z",
        "1677-09-21T00:00:00Z", "0000-01-01T00:00:00Z", "2262-04-11T23:59:59-23:59",
        "2262-04-11T23:47:16.9Z"}) {
    // The last row misses the end by a fraction: second 16 alone would fit, but .9 lies past
    // .854775807.
    auto got = ParseRFC3339(text);
    ASSERT_FALSE(got.has_value()) << text << " read as " << got->time_since_epoch().count();
    EXPECT_TRUE(errors::Is(got.error(), ErrInvalidTime)) << got.error().Message();
  }
  struct Case {
    std::string_view text;
    Time want;
  };
  // 23:47:15 is the last whole second the parser accepts. The last row is written as September
  // 21st, but 12:00 at -12:00 is midnight UTC on the 22nd.
  const Case near_the_ends[] = {
      {"2262-04-10T23:59:59.5Z", At(2262, 4, 10, 23h, 59min, 59s) + 500ms},
      {"2262-04-11T23:47:15.9Z", At(2262, 4, 11, 23h, 47min, 15s) + 900ms},
      {"1677-09-22T00:00:00Z", At(1677, 9, 22)},
      {"1677-09-21T12:00:00-12:00", At(1677, 9, 22)},
  };
  for (const Case& c : near_the_ends) {
    auto got = ParseRFC3339(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(RFC3339, ReadsWhatItWrites) {
  // The 999 ms must be gone after the round trip, as the written text holds whole seconds.
  const Time t = At(2031, 7, 15, 3h, 4min, 5s) + 999ms;
  for (minutes offset : {0min, 60min, -90min, minutes(14h), minutes(-12h)}) {
    std::string text;
    timetext::AppendRFC3339(text, t, offset);
    auto back = ParseRFC3339(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, floor<seconds>(t)) << text;
  }
}

}  // namespace
}  // namespace botshelf::token
