/*
 * Checks decoding JSON onto a record and storing plain text into its slots. One sample record,
 * with a field of each kind, is the target of most tests; its table feeds Decode for the JSON
 * path, and Slots followed by SetText for the text path. The table-driven tests build a fresh
 * record for each case, so no case sees values left by another. Successful cases are compared with
 * a whole expected record, failing ones with the full message. Two tests pass a hand-made field
 * table instead of relying on the record's own Fields().
 */
#include "platform/json/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace botshelf::json {
namespace {

// Meets TextWrapper through its public std::string value, so the field's setter moves decoded text
// straight into that member.
struct Status {
  std::string value;
};

// Covers the other form of TextWrapper: with no value member, the setter builds a new Context from
// the text and assigns it over the old one. The default constructor is needed because Rec is
// created before anything is decoded.
class Context {
 public:
  Context() = default;
  explicit Context(std::string s) : text_(std::move(s)) {}
  const std::string& String() const { return text_; }

 private:
  std::string text_;
};

// The scalar members have initializers because cases compare untouched fields too; without them
// the expected and decoded records could differ by chance.
struct Rec {
  std::string ID;
  bool IsSlash = false;
  int32_t Count = 0;
  int64_t Flags = 0;
  std::optional<std::string> Prefix;
  std::vector<std::string> CoOwners;
  Status NewStatus;
  Context Install;
  // Two fields whose keys differ only in case, to show that an exact match wins.
  std::string Name;
  std::string NameUpper;

  // The table is static so that the returned span, and the Field pointers that kText slots keep,
  // stay valid after the call. Order matters: folded key matching takes the first hit, and
  // SetTextTest reads IsSlash as slots[1].
  static std::span<const Field<Rec>> Fields() {
    static const Field<Rec> kFields[] = {
        {"ID", "id", &Rec::ID},
        {"IsSlash", "is_slash", &Rec::IsSlash},
        {"Count", "count", &Rec::Count},
        {"Flags", "flags", &Rec::Flags},
        {"Prefix", "prefix", &Rec::Prefix},
        {"CoOwners", "co_owners", &Rec::CoOwners},
        {"NewStatus", "new_status", &Rec::NewStatus},
        {"Install", "install", &Rec::Install},
        {"Name", "name", &Rec::Name},
        {"NameUpper", "NAME", &Rec::NameUpper},
    };
    return kFields;
  }
};

// The flags value is 2^53 + 1, which a double cannot hold exactly, so the test would fail if
// integers were read through floating point.
TEST(DecodeTest, FillsEveryKind) {
  Rec r;
  ASSERT_TRUE(Decode(R"({"id":"42","is_slash":true,"count":-7,"flags":9007199254740993,
      "prefix":"!","co_owners":["1","2"],"new_status":"approved","install":"guild",
      "name":"n","NAME":"N"})",
                     r));
  EXPECT_EQ(r.ID, "42");
  EXPECT_TRUE(r.IsSlash);
  EXPECT_EQ(r.Count, -7);
  EXPECT_EQ(r.Flags, 9007199254740993);
  EXPECT_EQ(r.Prefix, "!");
  EXPECT_THAT(r.CoOwners, ::testing::ElementsAre("1", "2"));
  EXPECT_EQ(r.NewStatus.value, "approved");
  EXPECT_EQ(r.Install.String(), "guild");
  EXPECT_EQ(r.Name, "n");
  EXPECT_EQ(r.NameUpper, "N");
}

// Holds a whole expected record, so a write to the wrong field fails the case as well as a missing
// one.
struct OkCase {
  const char* name;
  const char* text;
  Rec want;
};

// Written out by hand because Status and Context define no comparison of their own. A field added
// to Rec must be added here too, or a mismatch in it goes unnoticed.
bool operator==(const Rec& a, const Rec& b) {
  return a.ID == b.ID && a.IsSlash == b.IsSlash && a.Count == b.Count && a.Flags == b.Flags &&
         a.Prefix == b.Prefix && a.CoOwners == b.CoOwners &&
         a.NewStatus.value == b.NewStatus.value && a.Install.String() == b.Install.String() &&
         a.Name == b.Name && a.NameUpper == b.NameUpper;
}

// Starts from a default record and lets f set just the fields a case expects to change.
Rec With(auto&& f) {
  Rec r;
  f(r);
  return r;
}

TEST(DecodeTest, MatchingRules) {
  // In the duplicate case id becomes "1", then "2" through the folded key ID, then "3". In the
  // exact-key case "NAME" hits NameUpper directly, while "Name" equals neither key exactly and
  // falls to the first folded match, the field with key "name".
  const OkCase cases[] = {
      {"case-insensitive key", R"({"Id":"1","IS_SLASH":true})",
       With([](Rec& r) { r.ID = "1", r.IsSlash = true; })},
      {"exact key beats folded key", R"({"NAME":"upper","Name":"folded"})",
       With([](Rec& r) { r.NameUpper = "upper", r.Name = "folded"; })},
      {"later duplicate wins", R"({"id":"1","ID":"2","id":"3"})", With([](Rec& r) { r.ID = "3"; })},
      {"later list replaces", R"({"co_owners":["1","2"],"co_owners":["3"]})",
       With([](Rec& r) { r.CoOwners = {"3"}; })},
      {"null leaves fields", R"({"id":null,"prefix":null,"co_owners":null,"count":null})", Rec{}},
      {"null after a value keeps the value", R"({"prefix":"!","prefix":null})",
       With([](Rec& r) { r.Prefix = "!"; })},
      {"empty prefix is present", R"({"prefix":""})", With([](Rec& r) { r.Prefix = ""; })},
      {"unknown keys and nested values ignored",
       R"({"x":{"id":"no","a":[1,{"b":[]}]},"y":[["id"]],"id":"yes"})",
       With([](Rec& r) { r.ID = "yes"; })},
      {"null list element is empty text", R"({"co_owners":["1",null]})", With([](Rec& r) {
         // A null element still takes its place in the list as empty text, so later elements keep
         // their positions; only a null for the whole field leaves it alone.
         r.CoOwners = {"1", ""};
       })},
      {"trailing garbage ignored", R"({"id":"1"} {"id":"2"} garbage)",
       With([](Rec& r) { r.ID = "1"; })},
      {"trailing garbage right after value", R"({"id":"1"}xyz)", With([](Rec& r) { r.ID = "1"; })},
      {"blanks around", " \n\t{\"id\":\"1\"}\r\n", With([](Rec& r) { r.ID = "1"; })},
      {"escapes decoded", R"({"id":"a\u003cb\n\u00e9\ud83d\ude00"})",
       With([](Rec& r) { r.ID = "a<b\n\xc3\xa9\xf0\x9f\x98\x80"; })},
      // An escaped surrogate without its other half reads as U+FFFD, as an invalid byte does.
      {"lone high surrogate", R"({"id":"a\ud83d"})", With([](Rec& r) { r.ID = "a\xef\xbf\xbd"; })},
      {"lone low surrogate", R"({"id":"\udc00b"})", With([](Rec& r) {
         // EF BF BD is U+FFFD in UTF-8. The literal is split because a hex escape takes every hex
         // digit after it, and "b" is one.
         r.ID =
             "\xef\xbf\xbd"
             "b";
       })},
      {"high surrogate before another escape", R"({"id":"\ud83d\u0041\uD83D\uDE00"})",
       With([](Rec& r) {
         r.ID =
             "\xef\xbf\xbd"
             "A\xf0\x9f\x98\x80";
       })},
      {"two high surrogates", R"({"id":"\ud83d\ud83d\ude00"})",
       With([](Rec& r) { r.ID = "\xef\xbf\xbd\xf0\x9f\x98\x80"; })},
      {"escaped backslash before a u", R"({"id":"\\ud83d","prefix":"\\\ud83d"})",
       With([](Rec& r) { r.ID = "\\ud83d", r.Prefix = "\\\xef\xbf\xbd"; })},
      {"invalid UTF-8 replaced",
       "{\"id\":\"a\xff"
       "b\"}",
       With([](Rec& r) {
         r.ID =
             "a\xef\xbf\xbd"
             "b";
       })},
      {"int32 limits", R"({"count":-2147483648,"flags":-9223372036854775808})",
       With([](Rec& r) { r.Count = INT32_MIN, r.Flags = INT64_MIN; })},
      {"upper limits", R"({"count":2147483647,"flags":9223372036854775807})",
       With([](Rec& r) { r.Count = INT32_MAX, r.Flags = INT64_MAX; })},
      {"invalid UTF-8 in a list element replaced", "{\"co_owners\":[\"1\xff\"]}",
       With([](Rec& r) { r.CoOwners = {"1\xef\xbf\xbd"}; })},
      {"top-level null", "null", Rec{}},
      {"empty object", "{}", Rec{}},
  };
  for (const auto& c : cases) {
    Rec r;
    auto st = Decode(c.text, r);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // success. A failed decode ends the test, while the mismatch check below lets the remaining
    // cases run.
    ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
    EXPECT_TRUE(r == c.want) << c.name;
  }
}

struct ErrCase {
  const char* text;
  const char* want;
};

TEST(DecodeTest, Failures) {
  // Offsets count bytes from zero: in {"id" "x"} the second string starts at 6, and in {"id":"1",}
  // the brace after the comma is at 10. A number is quoted in the message when the field is an
  // integer that cannot hold it, such as 2147483648, one past the int32 maximum; for a field of
  // another type only "number" is named.
  const ErrCase cases[] = {
      {"", "EOF"},
      {"  \n ", "EOF"},
      {R"({"id":)", "unexpected EOF"},
      {R"({"id" "x"})", "json: syntax error at offset 6"},
      {R"({"id":"1",})", "json: syntax error at offset 10"},
      {R"({"id":42})", R"(json: cannot decode number into field "id" of type string)"},
      {R"({"is_slash":"true"})",
       R"(json: cannot decode string into field "is_slash" of type bool)"},
      {R"({"count":1.5})", R"(json: cannot decode number 1.5 into field "count" of type int32)"},
      {R"({"count":1e3})", R"(json: cannot decode number 1e3 into field "count" of type int32)"},
      {R"({"count":2147483648})",
       R"(json: cannot decode number 2147483648 into field "count" of type int32)"},
      {R"({"flags":9223372036854775808})",
       R"(json: cannot decode number 9223372036854775808 into field "flags" of type int64)"},
      {R"({"co_owners":"1"})",
       R"(json: cannot decode string into field "co_owners" of type list of strings)"},
      {R"({"co_owners":[1]})",
       R"(json: cannot decode number into an element of field "co_owners" of type list of strings)"},
      {R"({"new_status":{}})",
       R"(json: cannot decode object into field "new_status" of type string)"},
      {R"({"prefix":["!"]})", R"(json: cannot decode array into field "prefix" of type string)"},
      {R"({"id":true})", R"(json: cannot decode bool into field "id" of type string)"},
      {R"({"co_owners":[["1"]]})",
       R"(json: cannot decode array into an element of field "co_owners" of type list of strings)"},
      {R"({"co_owners":[{}]})",
       R"(json: cannot decode object into an element of field "co_owners" of type list of strings)"},
      {R"({"co_owners":[true]})",
       R"(json: cannot decode bool into an element of field "co_owners" of type list of strings)"},
      {R"(["id"])", "json: cannot decode array into a record (an object is expected)"},
      {R"("id")", "json: cannot decode string into a record (an object is expected)"},
      {"true", "json: cannot decode bool into a record (an object is expected)"},
      {"1", "json: cannot decode number into a record (an object is expected)"},
      // A syntax error later in the text outweighs an earlier type error.
      {R"({"id":1,"x":})", "json: syntax error at offset 12"},
      // The first type error is the one reported.
      {R"({"id":1,"is_slash":"x"})",
       R"(json: cannot decode number into field "id" of type string)"},
  };
  for (const auto& c : cases) {
    Rec r;
    auto st = Decode(c.text, r);
    // Must stop here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().Message(), c.want) << c.text;
  }
}

TEST(DecodeTest, NestingDepth) {
  // The outer object counts as one level, hence depth - 1 arrays inside it; depth must be at least
  // 1. The arrays sit under a key that matches no field, so the limit is shown to hold for ignored
  // values too.
  auto nested = [](int depth) {
    return R"({"id":"1","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  Rec r;
  // 512 levels, the object and 511 arrays, is the deepest text accepted; one more fails.
  ASSERT_TRUE(Decode(nested(512), r));
  EXPECT_EQ(r.ID, "1");
  auto st = Decode(nested(513), r);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("json: too deep at offset"));
}

TEST(DecodeTest, ExplicitFieldTable) {
  // Has no Fields(), so it is not a Record and the two-argument Decode does not accept it.
  struct Plain {
    std::string Name;
  } p;
  const Field<Plain> fields[] = {{"Name", "name", &Plain::Name}};
  // The span is spelled out because template deduction does not convert an array to a span. This
  // table has no key "NAME", so the folded match with "name" applies.
  ASSERT_TRUE(Decode(R"({"NAME":"x"})", p, std::span<const Field<Plain>>(fields)));
  EXPECT_EQ(p.Name, "x");
}

TEST(DecodeTest, CustomSetter) {
  struct Upper {
    std::string Text;
  } u;
  // The setter adds angle brackets, so "<a>" in the result proves that it ran. The table must
  // outlive the decoding, as the slot points back to its Field to reach the setter.
  const Field<Upper> fields[] = {
      {"Text", "text",
       Field<Upper>::Setter([](Upper& r, std::string&& s) { r.Text = "<" + s + ">"; })}};
  ASSERT_TRUE(Decode(R"({"text":"a"})", u, std::span<const Field<Upper>>(fields)));
  EXPECT_EQ(u.Text, "<a>");
  // A setter field accepts JSON strings only, so a number is refused as it is for a string member.
  EXPECT_FALSE(Decode(R"({"text":1})", u, std::span<const Field<Upper>>(fields)));
}

// The field is given by its record name, not its JSON key.
struct TextCase {
  const char* field;
  const char* text;
  bool ok;
};

TEST(SetTextTest, ParsesByKind) {
  // This table checks only whether the text is accepted; stored values are checked further down.
  // "+-1" has two signs, "-" has no digits, and the two out-of-range numbers are each one past the
  // maximum.
  const TextCase cases[] = {
      {"IsSlash", "true", true},
      {"IsSlash", "0", true},
      {"IsSlash", " True ", true},
      {"IsSlash", "", true},
      {"IsSlash", "yes", false},
      {"Count", "-12", true},
      {"Count", "+12", true},
      {"Count", " 7 ", true},
      {"Count", "", true},
      {"Count", "1e3", false},
      {"Count", "1.0", false},
      {"Count", "+-1", false},
      {"Count", "-", false},
      {"Count", "2147483648", false},
      {"Flags", "-9223372036854775808", true},
      {"Flags", "9223372036854775808", false},
      {"ID", " any text ", true},
  };
  for (const auto& c : cases) {
    Rec r;
    // Slots hold pointers into r, so they are made anew for each record and must not be used after
    // it is gone.
    auto slots = Slots(r, Rec::Fields());
    const Slot* slot = nullptr;
    for (const auto& s : slots) {
      if (s.name == c.field) slot = &s;
    }
    // Catches a misspelt field name in the table before the pointer is dereferenced.
    ASSERT_NE(slot, nullptr);
    auto st = SetText(*slot, c.text);
    EXPECT_EQ(bool(st), c.ok) << c.field << " <- \"" << c.text << "\"";
  }

  // All the slots below write into this one record, whose values are then checked together.
  Rec r;
  auto slots = Slots(r, Rec::Fields());
  for (const auto& s : slots) {
    if (s.name == "IsSlash") {
      ASSERT_TRUE(SetText(s, "t"));
    }
    if (s.name == "Count") {
      ASSERT_TRUE(SetText(s, "+12"));
    }
    if (s.name == "Prefix") {
      // Empty text still makes the optional present, unlike a JSON null.
      ASSERT_TRUE(SetText(s, ""));
    }
    if (s.name == "CoOwners") {
      // Each call appends, whereas a JSON array replaces the list. The && fixes the order, so "1"
      // goes in before "2".
      ASSERT_TRUE(SetText(s, "1") && SetText(s, "2"));
    }
    if (s.name == "NewStatus") {
      ASSERT_TRUE(SetText(s, "pending"));
    }
    if (s.name == "Install") {
      ASSERT_TRUE(SetText(s, "user"));
    }
  }
  EXPECT_TRUE(r.IsSlash);
  EXPECT_EQ(r.Count, 12);
  // An optional without a value never equals "", so this also proves presence.
  EXPECT_EQ(r.Prefix, "");
  EXPECT_THAT(r.CoOwners, ::testing::ElementsAre("1", "2"));
  EXPECT_EQ(r.NewStatus.value, "pending");
  EXPECT_EQ(r.Install.String(), "user");

  // The expected message uses the record name "IsSlash" and has no "json:" prefix, because this
  // path also serves text that did not come from JSON.
  auto st = SetText(slots[1], "maybe");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(cannot decode "maybe" into field "IsSlash" of type bool)");
}

}  // namespace
}  // namespace botshelf::json
