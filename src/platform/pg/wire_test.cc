/*
 * These tests check how typed parameters are turned into the values, lengths and formats sent to a
 * PostgreSQL server. Each test hands Build a list of type OIDs and a list of parameters; where
 * Build must succeed, SentAt reads one slot of the result back into a Sent for comparison with one
 * made by Binary or Text. The cases cover the choice between binary and text, the refusals with
 * their messages, and lists too long for the inline buffers.
 */
#include "platform/pg/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace botshelf::pg::detail {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr Oid kNumericOid = 1700;
constexpr Oid kDateOid = 1082;

// What one parameter went out as: NULL, or its bytes and whether they are binary.
struct Sent {
  std::optional<std::string> bytes;
  bool binary = false;
  // Compares the format as well as the bytes, so "12" sent as text does not equal "12" sent as
  // binary.
  bool operator==(const Sent&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages;
// PrintToString escapes unprintable bytes, which keeps binary values readable.
void PrintTo(const Sent& s, std::ostream* os) {
  if (!s.bytes) {
    *os << "NULL";
    return;
  }
  *os << (s.binary ? "binary" : "text") << " " << ::testing::PrintToString(*s.bytes);
}

Sent SentAt(const Encoded& e, int i) {
  // A null value pointer stands for SQL NULL; an empty string has a non-null pointer, so the two
  // stay distinct.
  if (e.Values()[i] == nullptr) return {};
  // Format code 1 is binary and 0 is text. Only for binary is the length needed, as those bytes
  // may contain NULs.
  const bool binary = e.Formats()[i] == 1;
  // Text goes out NUL-terminated and its length is not looked at.
  std::string bytes = binary ? std::string(e.Values()[i], e.Lengths()[i]) : e.Values()[i];
  return {bytes, binary};
}

// A plain literal passed here ends at its first NUL, so expected bytes that contain one are built
// with an explicit length, as in std::string("\x80\0", 2).
Sent Binary(std::string bytes) { return {std::move(bytes), true}; }
Sent Text(std::string s) { return {std::move(s), false}; }

TEST(Encoded, SendsEachValueInTheFormTheServerExpects) {
  // The server counts microseconds from 2000-01-01. This is 8825 days and 47107 seconds later,
  // plus 1us, which gives 762527107000001, or 0x0002b583ad5826c1.
  const Timestamp leap_day{std::chrono::sys_days(std::chrono::year(2024) / 2 / 29) + 13h + 5min +
                           7s + 1us};
  // One second before the server's epoch, so its count is -1000000, although it is still positive
  // when counted from 1970.
  const Timestamp before_2000{std::chrono::sys_days(std::chrono::year(1999) / 12 / 31) + 23h +
                              59min + 59s};
  struct Case {
    const char* name;
    Param param;
    Oid target;
    Sent want;
  };
  // The target type decides the form as much as the value does: true is the byte 01 for bool but
  // the text "true" for int2. Binary integers are big-endian at the target's width, so 258 as int8
  // ends in 01 02.
  const std::vector<Case> cases = {
      {"NULL", kNull, kInt4Oid, {}},
      {"text as is", "abc", kTextOid, Binary("abc")},
      {"empty view is empty, not NULL", std::string_view(), kVarcharOid, Binary("")},
      {"text for char", "ab", kBpcharOid, Binary("ab")},
      {"text for another type", "12.5", kNumericOid, Text("12.5")},
      {"text for an integer", "12", kInt4Oid, Text("12")},
      {"bool", true, kBoolOid, Binary("\x01")},
      {"bool for text", false, kTextOid, Text("false")},
      {"bool for a number", true, kInt2Oid, Text("true")},
      {"int32 widened", int32_t{258}, kInt8Oid, Binary(std::string("\0\0\0\0\0\0\x01\x02", 8))},
      {"int64 narrowed", int64_t{-1}, kInt4Oid, Binary("\xff\xff\xff\xff")},
      {"int2", int32_t{-32768}, kInt2Oid, Binary(std::string("\x80\0", 2))},
      {"int4 at its lowest", int64_t{std::numeric_limits<int32_t>::min()}, kInt4Oid,
       Binary(std::string("\x80\0\0\0", 4))},
      {"int for numeric", int64_t{-42}, kNumericOid, Text("-42")},
      // The server parses it, and refuses it: a number is no count of microseconds.
      {"int for timestamp", int64_t{5}, kTimestamptzOid, Text("5")},
      {"timestamp", leap_day, kTimestamptzOid,
       Binary(std::string("\x00\x02\xb5\x83\xad\x58\x26\xc1", 8))},
      {"timestamp before 2000", before_2000, kTimestampOid,
       Binary("\xff\xff\xff\xff\xff\xf0\xbd\xc0")},
      {"timestamp for date", leap_day, kDateOid, Text("2024-02-29 13:05:07.000001+00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Encoded e;
    const Oid types[] = {c.target};
    // The span views the single parameter inside the case, matching the one-element type array.
    ASSERT_TRUE(e.Build(types, std::span(&c.param, 1)));
    ASSERT_EQ(e.Count(), 1);
    EXPECT_EQ(SentAt(e, 0), c.want);
  }
}

TEST(Encoded, RefusesWhatDoesNotFit) {
  struct Case {
    const char* name;
    // Kept as separate lists so that their lengths can differ, which the first two cases need.
    std::vector<Param> params;
    std::vector<Oid> types;
    const char* error;
  };
  // The integer cases sit one step outside the range, such as 32768 where int2 ends at 32767.
  // Positions in messages count from 1, and the int4 overflow case puts a good parameter first to
  // show that the second is the one named.
  const std::vector<Case> cases = {
      {"too many", {int32_t{1}, int32_t{2}}, {kInt4Oid}, "expected 1 arguments, got 2"},
      {"too few", {int32_t{1}}, {kInt4Oid, kTextOid}, "expected 2 arguments, got 1"},
      // Text goes out NUL-terminated, so the bytes after it would be lost.
      {"text with a NUL for a number",
       {std::string_view("12\0 5", 5)},
       {kNumericOid},
       "parameter $1: text with a NUL byte"},
      {"int2 overflow",
       {int32_t{32768}},
       {kInt2Oid},
       "parameter $1: 32768 is out of range for int2"},
      {"int2 underflow",
       {int32_t{-32769}},
       {kInt2Oid},
       "parameter $1: -32769 is out of range for int2"},
      {"int4 overflow",
       {"x", int64_t{1} << 31},
       {kTextOid, kInt4Oid},
       "parameter $2: 2147483648 is out of range for int4"},
      {"int4 underflow",
       {-(int64_t{1} << 31) - 1},
       {kInt4Oid},
       "parameter $1: -2147483649 is out of range for int4"},
      {"timestamp before the server's epoch can be counted",
       {Timestamp(std::chrono::microseconds(std::numeric_limits<int64_t>::min() + 1))},
       {kTimestamptzOid},
       "parameter $1: timestamp out of range"},
      // The server's count would be its lowest value, which it reads as -infinity.
      {"timestamp at the server's -infinity",
       {Timestamp(std::chrono::microseconds(std::numeric_limits<int64_t>::min()) + kPostgresEpoch)},
       {kTimestamptzOid},
       "parameter $1: timestamp out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Encoded e;
    auto st = e.Build(c.types, c.params);
    // Stops the test here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
  }
}

// Past the inline buffers the arrays live on the heap; each value must still point at its own
// bytes, including the text conversions made along the way.
TEST(Encoded, ManyParametersKeepTheirOwnValues) {
  // One past the inline buffers, and well past them.
  for (const int count : {17, 40}) {
    SCOPED_TRACE(count);
    std::vector<Param> params;
    std::vector<Oid> types;
    for (int i = 0; i < count; ++i) {
      params.emplace_back(int32_t{i});
      // Alternates binary int4 with numeric, which goes out as converted text, so both kinds of
      // storage are in use at once.
      types.push_back(i % 2 == 0 ? kInt4Oid : kNumericOid);
    }
    Encoded e;
    ASSERT_TRUE(e.Build(types, params));
    ASSERT_EQ(e.Count(), count);
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      // Every i is below 40, so it fits in the lowest byte and the three bytes before it are zero:
      // 18 goes out as 00 00 00 12 in hex.
      const auto c = static_cast<char>(i);
      EXPECT_EQ(SentAt(e, i),
                i % 2 == 0 ? Binary(std::string({'\0', '\0', '\0', c})) : Text(std::to_string(i)));
    }
  }
}

}  // namespace
}  // namespace botshelf::pg::detail
