#include "console/quote.h"

#include <gtest/gtest.h>

#include "platform/testing/fixtures.h"

namespace botshelf::console {
namespace {

TEST(Quote, EscapesLikeAReadableLiteral) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\now", R"("say \"hi\"\\now")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      // Not printable although valid: soft hyphen, no-break space, line separator, a tag.
      {"\u00ad\u00a0\u2028\U000E0001", R"("\u00ad\u00a0\u2028\U000e0001")"},
      // Bytes that are not UTF-8: a stray byte, a truncated sequence, an encoded surrogate,
      // an overlong slash and a code point above U+10FFFF.
      {"a\xff"
       "b",
       R"("a\xffb")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // A properly encoded replacement character is an ordinary printable symbol.
      {"\uFFFD", "\"\uFFFD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// Plain text is copied a run at a time; a byte that needs escaping must be found wherever it
// sits in a long run, including either side of a 16-byte block boundary.
TEST(Quote, FindsAnEscapeAtEveryPositionOfALongText) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case specials[] = {
      {"\"", R"(\")"},     {"\\", R"(\\)"},     {"\n", R"(\n)"},      {"\x1f", R"(\x1f)"},
      {"\x7f", R"(\x7f)"}, {"\xff", R"(\xff)"}, {"\u00e9", "\u00e9"},
  };
  constexpr std::size_t kLength = 40;
  for (const auto& c : specials) {
    for (std::size_t at = 0; at < kLength; ++at) {
      EXPECT_EQ(Quote(testing::PlacedInRun(kLength, at, c.in)),
                '"' + testing::PlacedInRun(kLength, at, c.want) + '"')
          << c.want << " at " << at;
    }
  }
}

}  // namespace
}  // namespace botshelf::console
