#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace botshelf::utf8 {
namespace {

TEST(ValidPrefix, StopsAtTheFirstIllFormedSequence) {
  struct Case {
    std::string_view text;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"plain", 5},
      {"\xC3\xA9", 2},          // U+00E9
      {"\xC0\xAF", 0},          // overlong "/"
      {"\xC1\xBF", 0},          // overlong U+007F
      {"\xC2\x80", 2},          // U+0080, the first of two bytes
      {"\xE0\x9F\xBF", 0},      // overlong U+07FF
      {"\xE0\xA0\x80", 3},      // U+0800, the first of three bytes
      {"\xED\x9F\xBF", 3},      // U+D7FF, just below the surrogates
      {"\xED\xA0\x80", 0},      // U+D800
      {"\xED\xBF\xBF", 0},      // U+DFFF
      {"\xEE\x80\x80", 3},      // U+E000, just above them
      {"\xF0\x8F\xBF\xBF", 0},  // overlong U+FFFF
      {"\xF0\x90\x80\x80", 4},  // U+10000, the first of four bytes
      {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF, the last code point
      {"\xF4\x90\x80\x80", 0},  // U+110000
      {"\xF5\x80\x80\x80", 0},  // a lead byte only for values past U+10FFFF
      {"\xF7\xBF\xBF\xBF", 0},
      {"\xF8\x88\x80\x80\x80", 0},  // five bytes
      {"\xFF", 0},
      {"\x80", 0},   // a continuation byte without a lead
      {"a\xC3", 1},  // cut short at the end
      {"\xE2\x82", 0},
      {"\xF0\x9F\x98", 0},
      {"\xE2\x28\xA1", 0},  // a lead followed by a byte that is no continuation
      {"\xF0\x9F\x98\x28", 0},
      {"ok\xE2\x82\xAC\xFFz", 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidPrefix(c.text), c.want) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(Valid(c.text), c.want == c.text.size());
  }
}

// A view over part of a buffer ends where it ends, whatever bytes follow it.
TEST(ValidPrefix, ASequenceCutByTheEndOfAViewIsIllFormed) {
  const std::string whole = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_TRUE(Valid(whole));
  EXPECT_EQ(ValidPrefix(std::string_view(whole).substr(0, 1)), 0u);
  EXPECT_EQ(ValidPrefix(std::string_view(whole).substr(0, 4)), 2u);
  EXPECT_EQ(ValidPrefix(std::string_view(whole).substr(0, 8)), 5u);
}

TEST(Runes, EncodedAndReadBack) {
  for (char32_t cp : {U'\x7F', U'\x80', U'\xE9', U'\x7FF', U'\x800', U'\x20AC', U'\xD7FF',
                      U'\xE000', U'\xFFFF', U'\x10000', U'\x1F600', U'\x10FFFF'}) {
    std::string out;
    AppendRune(out, cp);
    const size_t want_len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    ASSERT_EQ(out.size(), want_len) << static_cast<uint32_t>(cp);
    EXPECT_TRUE(Valid(out)) << static_cast<uint32_t>(cp);
    if (cp >= 0x80) {
      char32_t read = 0;
      EXPECT_EQ(ValidSequence(out, read), want_len);
      EXPECT_EQ(read, cp);
    }
  }
  std::string euro;
  AppendRune(euro, U'\x20AC');
  EXPECT_EQ(euro, "\xE2\x82\xAC");
}

TEST(Sanitize, EachStrayByteBecomesOneReplacement) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      // Each byte of an ill-formed sequence is replaced on its own; what follows is kept.
      {"\xED\xA0\x80z", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"\xC0\xAF\xC3\xA9", "\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9"},
      {"x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (Case c : cases) {
    const std::string before = c.text;
    Sanitize(c.text);
    EXPECT_EQ(c.text, c.want) << testing::PrintToString(before);
  }
}

}  // namespace
}  // namespace botshelf::utf8
