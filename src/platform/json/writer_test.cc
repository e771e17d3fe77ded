#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include "platform/testing/fixtures.h"

#include <cstdint>
#include <limits>
#include <string>

namespace botshelf::json {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(AppendQuotedTest, Escapes) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      // Each invalid byte on its own: a stray continuation byte, a truncated sequence, an
      // overlong form, an encoded surrogate and a value beyond U+10FFFF.
      {"\x80", R"("\ufffd")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xff"
       "ok",
       R"("\ufffdok")"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, "x" + c.want) << "input: " << c.in;
  }
}

// Long runs of plain text are scanned many bytes at a time; a byte that needs care must be
// found wherever it sits in such a run, including either side of a block boundary.
TEST(AppendQuotedTest, FindsAnEscapeAtEveryPositionOfALongText) {
  const QuoteCase specials[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"<", R"(\u003c)"},
      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},
      {"\n", R"(\n)"},
      {std::string(1, '\0'), R"(\u0000)"},
      {"\x1f", R"(\u001f)"},
      {"\x7f", "\x7f"},
      {"\x80", R"(\ufffd)"},
      {"\xc3\xa9", "\xc3\xa9"},
  };
  constexpr std::size_t kLength = 40;
  for (const auto& c : specials) {
    for (std::size_t at = 0; at < kLength; ++at) {
      std::string out;
      AppendQuoted(out, testing::PlacedInRun(kLength, at, c.in));
      EXPECT_EQ(out, '"' + testing::PlacedInRun(kLength, at, c.want) + '"')
          << c.want << " at " << at;
    }
  }
}

// A literal name judged plain when compiled is copied as it stands; any other is escaped as it is
// written. Either way the name comes out as the same text would from the run-time path.
TEST(WriterTest, LiteralNamesAreWrittenLikeTheSameTextGivenAtRunTime) {
  struct Case {
    Name literal;
    std::string_view text;
    bool plain;
    std::string want;
  };
  const Case cases[] = {
      {"id", "id", true, R"({"id":1})"},
      {"", "", true, R"({"":1})"},
      {"e<", "e<", false, R"({"e\u003c":1})"},
      {"e>", "e>", false, R"({"e\u003e":1})"},
      {"a&b", "a&b", false, R"({"a\u0026b":1})"},
      {"q\"", "q\"", false, R"({"q\"":1})"},
      {"b\\s", "b\\s", false, R"({"b\\s":1})"},
      {"tab\t", "tab\t", false, R"({"tab\t":1})"},
      {"del\x7f", "del\x7f", false, "{\"del\x7f\":1}"},
      {"caf\xc3\xa9", "caf\xc3\xa9", false, "{\"caf\xc3\xa9\":1}"},
      {"a\xe2\x80\xa8", "a\xe2\x80\xa8", false, R"({"a\u2028":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.literal.plain(), c.plain) << c.want;
    for (const Name& name : {c.literal, Name(c.text)}) {
      std::string out;
      Writer(out).BeginObject().Key(name).Int(1).EndObject();
      EXPECT_EQ(out, c.want);
    }
  }
}

TEST(WriterTest, SeparatesMembersAndElements) {
  std::string out;
  Writer w(out);
  w.BeginObject()
      .Key("a")
      .Int(-1)
      .Key("b")
      .BeginArray()
      .EndArray()
      .Key("c")
      .BeginArray()
      .BeginObject()
      .EndObject()
      .BeginObject()
      .Key("d")
      .Null()
      .EndObject()
      .Bool(true)
      .EndArray()
      .Key("e<")
      .String("x")
      .Key("f")
      .Raw(R"({"g":1})")
      .Key("h")
      .OptString(std::nullopt)
      .Key("i")
      .OptInt(std::optional<int32_t>(7))
      .EndObject();
  EXPECT_EQ(out,
            R"({"a":-1,"b":[],"c":[{},{"d":null},true],"e\u003c":"x","f":{"g":1},"h":null,"i":7})");
}

TEST(WriterTest, IntegerLimits) {
  std::string out;
  Writer w(out);
  w.BeginArray()
      .Int(std::numeric_limits<int64_t>::min())
      .Int(std::numeric_limits<int64_t>::max())
      .Uint(std::numeric_limits<uint64_t>::max())
      .Int(0)
      .EndArray();
  EXPECT_EQ(out, "[-9223372036854775808,9223372036854775807,18446744073709551615,0]");
}

}  // namespace
}  // namespace botshelf::json
