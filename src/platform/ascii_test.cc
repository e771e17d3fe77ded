/*
 * Checks the byte helpers against inputs paired with the results they must give. Many inputs sit
 * at the edge of a range: bytes next to the digits and letters, the ends of 64 bits, positions on
 * either side of a 16-byte block. The tests call the helpers directly and share no state, so they
 * can run in any order.
 */
#include "platform/ascii.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace botshelf::ascii {
namespace {

TEST(ParseInt64, SignDigitsAndTheBoundsOf64Bits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string_view text;
    std::optional<int64_t> want;
  };
  // "+-1" and "++1" are refused by the digit check after the plus; without it from_chars would
  // read the remaining "-1" as a valid number. "1x" and "1.0" do parse as 1, but end before the
  // text does, which also makes them invalid.
  const std::vector<Case> cases = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"+9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"-+1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1x", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseInt64(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(ParseBoolWord, TheWordsAndNothingElse) {
  for (std::string_view s : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(ParseBoolWord(s), true) << s;
  }
  for (std::string_view s : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBoolWord(s), false) << s;
  }
  // "tRUE" shows that the words are matched whole rather than without case, and " true" that
  // nothing is trimmed first.
  for (std::string_view s : {"", "yes", "no", "tRUE", "on", "2", " true", "true "}) {
    EXPECT_EQ(ParseBoolWord(s), std::nullopt) << s;
  }
}

TEST(HexValue, BothCasesAndTheirNeighbours) {
  struct Case {
    char c;
    int want;
  };
  // '/' and ':' stand just outside '0' to '9', '`' and 'g' outside 'a' to 'f', '@' and 'G' outside
  // 'A' to 'F', so a bound that is off by one fails here.
  const std::vector<Case> cases = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'/', -1},    {':', -1},
      {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1}, {' ', -1}, {'\0', -1}, {'\xC3', -1},
  };
  for (const Case& c : cases) EXPECT_EQ(HexValue(c.c), c.want) << c.c;
}

TEST(Blanks, TrimmedAtBothEndsOnlySpacesAndTabs) {
  EXPECT_EQ(TrimBlanks(" \t a b \t "), "a b");
  EXPECT_EQ(TrimBlanks("\t\t"), "");
  EXPECT_EQ(TrimBlanks(""), "");
  // Line ends, \v and \f are space to IsSpace but not blanks, so trimming must leave them.
  EXPECT_EQ(TrimBlanks("\nx\r"), "\nx\r");
  EXPECT_EQ(TrimBlanks("\vx\f"), "\vx\f");
  for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) EXPECT_TRUE(IsSpace(c)) << int(c);
  // \b (8) and \x0E (14) lie directly outside the range 9 to 13 that IsSpace accepts.
  for (char c : {'\b', '\x0E', '\0', 'a', '\x1F', '\x85'}) EXPECT_FALSE(IsSpace(c)) << int(c);
}

TEST(EqualFold, OnlyASCIILettersFoldTogether) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"Content-Type", "content-type", true},
      {"AZaz", "azAZ", true},
      {"", "", true},
      {"a", "ab", false},
      {"ab", "a", false},
      // Neighbours of the letters that differ from each other by the same 32.
      {"@", "`", false},
      {"[", "{", false},
      {"\\", "|", false},
      {"]", "}", false},
      {"^", "~", false},
      {"\xC3\xA9", "\xC3\x89", false},  // é and É: not ASCII, not folded
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " " << c.b;
  }
}

TEST(Tokens, TheTokenCharactersAndNothingElse) {
  for (std::string_view s : {"GET", "x-request-id", "!#$%&'*+-.^_`|~", "Az09"}) {
    EXPECT_TRUE(IsToken(s)) << s;
  }
  for (std::string_view s : {"", "a b", "a:b", "a\"b", "a(b)", "a,b", "a/b", "a;b", "a=b", "a\x7F",
                             "caf\xC3\xA9", "a{b}", "a@b", "a[b]", "a?b", "a\\b", "a\tb"}) {
    EXPECT_FALSE(IsToken(s)) << s;
  }
}

// Long inputs take the 16-byte path and a short tail takes the byte path: a stop must be found
// on each, at every position.
TEST(PlainPrefix, StopsAtControlDeleteHighAndSpecialBytes) {
  // With SSE2, 40 bytes make two blocks of 16 and a tail of 8: positions 0 to 15 fall in the first
  // block, 16 to 31 in the second, 32 and 39 in the tail.
  const std::string plain(40, 'a');
  EXPECT_EQ(PlainPrefix<'"'>(plain), plain.size());
  EXPECT_EQ(PlainPrefix<'"'>(std::string(16, '~') + " "), 17u);
  for (char stop : {'\0', '\n', '\x1F', '\x7F', '\x80', '\xFF', '"', '\\'}) {
    for (size_t at : {0u, 5u, 15u, 16u, 17u, 31u, 32u, 39u}) {
      std::string s = plain;
      s[at] = stop;
      // The extra parentheses keep the macro from splitting its arguments at the comma between the
      // template arguments.
      EXPECT_EQ((PlainPrefix<'"', '\\'>(s)), at) << int(stop) << " at " << at;
    }
  }
  // Several stops in one block: the first counts.
  EXPECT_EQ(PlainPrefix<'"'>(std::string(20, 'a') + "\n\"\x7F" + std::string(20, 'a')), 20u);
  EXPECT_EQ(PlainPrefix<'"'>(std::string(20, 'a') + "\\"), 21u);
  // With no special bytes the fold over the empty pack is true, so only the printable range counts
  // and the quote is plain.
  EXPECT_EQ(PlainPrefix<>(std::string("a\"b")), 3u);
}

}  // namespace
}  // namespace botshelf::ascii
