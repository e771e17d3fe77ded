/*
 * Table tests for the two formatters, comparing whole output strings. The cases concentrate on the
 * places where the form changes: unit boundaries, zero and negative values, offsets that cross a
 * day, and the ends of the 64-bit nanosecond range.
 */
#include "platform/timetext/timetext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace botshelf::timetext {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(AppendDuration, CompactForm) {
  struct Case {
    int64_t ns;
    std::string want;
  };
  // The pairs around 1000, 1000000 and 60000000000 pin the switch to the next unit. At the
  // extremes, 9223372036 whole seconds make 2562047h47m16s, and the last digit differs because the
  // lowest value's magnitude is one larger.
  const std::vector<Case> cases = {
      {0, "0s"},
      {1, "1ns"},
      {850, "850ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {12500, "12.5µs"},
      {999999, "999.999µs"},
      {1000000, "1ms"},
      {1001001, "1.001001ms"},
      {1503000, "1.503ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {59999999999, "59.999999999s"},
      {60000000000, "1m0s"},
      {123250000000, "2m3.25s"},
      {3600000000000, "1h0m0s"},
      {3720000000001, "1h2m0.000000001s"},
      {-1500, "-1.5µs"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    // Text already in the string must survive, which shows that the function appends rather than
    // assigns.
    std::string out = "x";
    AppendDuration(out, nanoseconds(c.ns));
    EXPECT_EQ(out, "x" + c.want) << c.ns;
  }
}

// Builds a UTC time from calendar fields; cases add or subtract fractions themselves.
sys_time<nanoseconds> At(int y, unsigned mo, unsigned d, hours h = 0h, minutes mi = 0min,
                         seconds s = 0s) {
  return sys_days(year(y) / month(mo) / day(d)) + h + mi + s;
}

TEST(AppendRFC3339, FormatsWholeSecondsAtTheOffset) {
  struct Case {
    sys_time<nanoseconds> t;
    seconds offset;
    std::string_view want;
  };
  // One minute added to 23:59:59 on a leap day must carry into March. At the lowest value,
  // -9223372036.85 seconds rounds down to -9223372037, while at the highest the fraction is simply
  // cut.
  const Case cases[] = {
      {At(2022, 1, 1) + 900ms, 0s, "2022-01-01T00:00:00Z"},
      {At(2022, 1, 1), 5h + 30min, "2022-01-01T05:30:00+05:30"},
      {At(2022, 1, 1), -3h, "2021-12-31T21:00:00-03:00"},
      {At(2024, 2, 29, 23h, 59min, 59s), 1min, "2024-03-01T00:00:59+00:01"},
      // Fractions are dropped towards the past, also before 1970.
      {At(1970, 1, 1) - 500ms, 0s, "1969-12-31T23:59:59Z"},
      // An offset with seconds (old local mean times) moves the clock by all of it; the
      // offset itself is written to the minute.
      {At(1900, 1, 1), 17min + 30s, "1900-01-01T00:17:30+00:17"},
      {At(1900, 1, 1), -(4min + 56s), "1899-12-31T23:55:04-00:04"},
      {At(1900, 1, 1), 30s, "1900-01-01T00:00:30Z"},
      // The ends of what a count of nanoseconds holds.
      {sys_time<nanoseconds>::min(), 0s, "1677-09-21T00:12:43Z"},
      {sys_time<nanoseconds>::max(), 0s, "2262-04-11T23:47:16Z"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    AppendRFC3339(out, c.t, c.offset);
    EXPECT_EQ(out, "x" + std::string(c.want));
  }
}

}  // namespace
}  // namespace botshelf::timetext
