/*
 * Checks how Load fills records from environment variables, and how Errors and ParseDuration
 * behave, by comparing exact values and message texts. The EnvTest fixture changes the real
 * process environment through Set and Unset and puts it back in TearDown. Records describe
 * themselves through a static EnvFields list of Var entries: Leaf rebuilds its list on each call
 * from two static inputs that a test sets before Load, while the nested records and Odd return
 * fixed lists. Where single problems matter, a test hands Load an Errors collector and compares
 * its texts in order. The tests at the end change no variables and need no fixture.
 */
#include "env/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace botshelf::env {
namespace {

using namespace std::chrono_literals;

// Sets and clears variables for one test, restoring what was there before.
class EnvTest : public ::testing::Test {
 protected:
  // Remember has to run before setenv, because it reads the value that TearDown will put back.
  void Set(const std::string& name, const std::string& value) {
    Remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  // A variable that was not set is remembered too, so a later Set of the same name is undone by
  // removing it again.
  void Unset(const std::string& name) {
    Remember(name);
    unsetenv(name.c_str());
  }
  // GoogleTest runs this even when an ASSERT ended the test early, so changed variables do not
  // leak into the next test. An old value that was empty is restored as an empty variable, not
  // removed.
  void TearDown() override {
    for (const auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // The first call for a name wins. After Set("V", "a") and Set("V", "b"), saved_ still holds the
  // value from before the test; without the early return the second call would save "a" and
  // TearDown would restore that.
  void Remember(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* old = std::getenv(name.c_str());
    // The text is copied into a string because a following setenv or unsetenv may invalidate the
    // pointer that getenv returned.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  // nullopt means the variable did not exist before, which is different from one set to an empty
  // text.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Keeps the order of List(), so comparing the result with a vector checks the number and order of
// the problems as well as their texts.
std::vector<std::string> Texts(const Errors& e) {
  std::vector<std::string> out;
  for (const auto& err : e.List()) out.push_back(err.Message());
  return out;
}

// One field of each kind, each under its own annotation given at run time, so that a table can
// try annotations and values against every kind.
struct Leaf {
  // The initial values are markers: a field that Load left alone still shows "before" or -1, which
  // cannot be mistaken for a loaded empty text or zero. Flag has no spare value, as false is also
  // a valid result.
  std::string Text = "before";
  int64_t Int = -1;
  bool Flag = false;
  std::chrono::nanoseconds Wait{-1};
  int32_t Narrow = -1;

  // EnvFields takes no arguments, so these two statics are its inputs. Set both before Load; they
  // keep their last values between tests. tag is a view, so its text must live until Load is done.
  static inline std::string_view tag;
  static inline Kind kind;
  static std::span<const Field> EnvFields() {
    // Static because the returned span points into this vector and must outlive the call. The next
    // call refills it, so a span from an earlier call must not be used afterwards.
    static std::vector<Field> fields;
    fields = {Var<&Leaf::Text>("Text", tag), Var<&Leaf::Int>("Int", tag),
              Var<&Leaf::Flag>("Flag", tag), Var<&Leaf::Wait>("Wait", tag),
              Var<&Leaf::Narrow>("Narrow", tag)};
    // All five entries share one tag, so without this filter a value such as "hello" would also be
    // tried as an int, a bool and a duration, and add their problems to the list.
    std::erase_if(fields, [](const Field& f) { return f.kind != kind; });
    return fields;
  }
};

// One row of the table: an annotation and a variable go in, the field's text and the problems come
// out. An empty want_problems also means that Load must succeed.
struct LeafCase {
  const char* name;
  Kind kind;
  std::string_view tag;
  std::optional<std::string> value;  // of the variable V; nullopt: unset
  std::string want_field;            // the field afterwards, as text
  std::vector<std::string> want_problems;
};

// Gives each kind a text form so that one want_field column serves them all. Durations are counted
// in nanoseconds: 1h30m is 5400 s and reads "5400000000000ns". Narrow is the default branch, for
// kUnsupported.
std::string FieldText(const Leaf& l, Kind kind) {
  switch (kind) {
    case Kind::kText:
      return l.Text;
    case Kind::kInt64:
      return std::to_string(l.Int);
    case Kind::kBool:
      return l.Flag ? "true" : "false";
    case Kind::kDuration:
      return std::to_string(l.Wait.count()) + "ns";
    default:
      return std::to_string(l.Narrow);
  }
}

TEST_F(EnvTest, LeafFields) {
  // The largest int64_t. One more, ending in 808, must be refused, while the negative side reaches
  // exactly that magnitude and fails one step later, at 809.
  const std::string kMax = "9223372036854775807";
  // Rules the rows fix: a variable set to an empty text counts as set, so "V,default=7" with ""
  // does not fall back to 7 but fails to parse. Options are matched exactly, blanks included. An
  // unknown option stops the field before its value is read, and a failed field keeps its initial
  // value.
  const LeafCase cases[] = {
      {"text as set", Kind::kText, "V", "hello", "hello", {}},
      {"empty text is used", Kind::kText, "V,required,default=x", "", "", {}},
      {"unset optional keeps its value", Kind::kText, "V", std::nullopt, "before", {}},
      {"required and unset",
       Kind::kText,
       "V,required",
       std::nullopt,
       "before",
       {"env: V is required but not set"}},
      {"required with default", Kind::kText, "V,required,default=x", std::nullopt, "x", {}},
      {"later default wins", Kind::kText, "V,default=a,default=b", std::nullopt, "b", {}},
      {"empty default is no default", Kind::kText, "V,default=", std::nullopt, "before", {}},
      {"empty default, required",
       Kind::kText,
       "V,default=,required",
       std::nullopt,
       "before",
       {"env: V is required but not set"}},
      {"default keeps '=' in it", Kind::kText, "V,default=a=b", std::nullopt, "a=b", {}},
      {"trailing comma", Kind::kText, "V,", "set", "before", {"env: unknown tag: "}},
      {"empty option", Kind::kText, "V,,required", "set", "before", {"env: unknown tag: "}},
      {"space before an option",
       Kind::kText,
       "V, required",
       "set",
       "before",
       {"env: unknown tag:  required"}},
      {"space after an option",
       Kind::kText,
       "V,required ",
       "set",
       "before",
       {"env: unknown tag: required "}},
      {"default without its equals sign",
       Kind::kText,
       "V,default",
       "set",
       "before",
       {"env: unknown tag: default"}},
      {"unknown option",
       Kind::kText,
       "V,optional",
       "set",
       "before",
       {"env: unknown tag: optional"}},
      {"first unknown option ends the field",
       Kind::kText,
       "V,x,y",
       std::nullopt,
       "before",
       {"env: unknown tag: x"}},
      {"hyphen skips", Kind::kText, "-", "set", "before", {}},
      {"hyphen skips even when required", Kind::kText, "-,required", std::nullopt, "before", {}},
      {"name that begins with a hyphen",
       Kind::kText,
       "-V,required",
       std::nullopt,
       "before",
       {"env: -V is required but not set"}},

      {"int", Kind::kInt64, "V", "8080", "8080", {}},
      {"int with plus", Kind::kInt64, "V", "+8080", "8080", {}},
      {"negative int", Kind::kInt64, "V", "-12", "-12", {}},
      {"largest int", Kind::kInt64, "V", kMax, kMax, {}},
      {"smallest int", Kind::kInt64, "V", "-9223372036854775808", "-9223372036854775808", {}},
      {"int too large",
       Kind::kInt64,
       "V",
       "9223372036854775808",
       "-1",
       {"env: V=\"9223372036854775808\" cannot be parsed as int"}},
      {"int too small",
       Kind::kInt64,
       "V",
       "-9223372036854775809",
       "-1",
       {"env: V=\"-9223372036854775809\" cannot be parsed as int"}},
      {"hex int", Kind::kInt64, "V", "0x1F", "-1", {"env: V=\"0x1F\" cannot be parsed as int"}},
      {"int with separator",
       Kind::kInt64,
       "V",
       "8_080",
       "-1",
       {"env: V=\"8_080\" cannot be parsed as int"}},
      {"int with space", Kind::kInt64, "V", " 1", "-1", {"env: V=\" 1\" cannot be parsed as int"}},
      {"sign alone", Kind::kInt64, "V", "-", "-1", {"env: V=\"-\" cannot be parsed as int"}},
      {"empty int", Kind::kInt64, "V,default=7", "", "-1", {"env: V=\"\" cannot be parsed as int"}},
      {"int from default", Kind::kInt64, "V,default=7", std::nullopt, "7", {}},
      {"bad default",
       Kind::kInt64,
       "V,default=abc",
       std::nullopt,
       "-1",
       {"env: V=\"abc\" cannot be parsed as int"}},

      {"bool 1", Kind::kBool, "V", "1", "true", {}},
      {"bool True", Kind::kBool, "V", "True", "true", {}},
      {"bool TRUE", Kind::kBool, "V", "TRUE", "true", {}},
      {"bool t", Kind::kBool, "V", "t", "true", {}},
      {"bool F", Kind::kBool, "V,default=true", "F", "false", {}},
      {"bool yes", Kind::kBool, "V", "yes", "false", {"env: V=\"yes\" cannot be parsed as bool"}},
      {"bool tRUE",
       Kind::kBool,
       "V",
       "tRUE",
       "false",
       {"env: V=\"tRUE\" cannot be parsed as bool"}},
      {"empty bool", Kind::kBool, "V", "", "false", {"env: V=\"\" cannot be parsed as bool"}},

      {"duration", Kind::kDuration, "V", "1h30m", "5400000000000ns", {}},
      {"negative duration", Kind::kDuration, "V", "-1.5h", "-5400000000000ns", {}},
      {"bad duration",
       Kind::kDuration,
       "V",
       "5",
       "-1ns",
       {"env: V=\"5\" cannot be parsed as time.Duration"}},
      {"empty duration",
       Kind::kDuration,
       "V",
       "",
       "-1ns",
       {"env: V=\"\" cannot be parsed as time.Duration"}},

      {"unsupported, unset", Kind::kUnsupported, "V", std::nullopt, "-1", {}},
      {"unsupported, set",
       Kind::kUnsupported,
       "V",
       "5",
       "-1",
       {"env: unsupported type int32_t for field Narrow"}},
      {"unsupported, from default",
       Kind::kUnsupported,
       "V,default=5",
       std::nullopt,
       "-1",
       {"env: unsupported type int32_t for field Narrow"}},
      {"unsupported, required",
       Kind::kUnsupported,
       "V,required",
       std::nullopt,
       "-1",
       {"env: V is required but not set"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) {
      Set("V", *c.value);
    } else {
      // The row before may have set V, so a row that wants it absent has to remove it.
      Unset("V");
    }
    // A variable really named "-" exists during each row. If the hyphen annotation were taken as a
    // name, Text would become this value instead of staying "before".
    Set("-", "from a variable named with a hyphen");
    Leaf::tag = c.tag;
    Leaf::kind = c.kind;
    Leaf leaf;
    Errors problems;
    auto status = Load(leaf, &problems);
    EXPECT_EQ(FieldText(leaf, c.kind), c.want_field);
    EXPECT_EQ(Texts(problems), c.want_problems);
    // The returned status and the collected list must agree: success exactly when no problem is
    // expected.
    EXPECT_EQ(status.has_value(), c.want_problems.empty());
  }
}

// The value cannot be an int, so it ends up in the message, where the quote, backslash, line feed,
// tab and control byte must appear escaped. \x01 stands last because a C++ hex escape swallows any
// hex digits that follow it.
TEST_F(EnvTest, QuotesTheValueInParseProblems) {
  Set("V", "a\"b\\c\nd\te\x01");
  Leaf::tag = "V";
  Leaf::kind = Kind::kInt64;
  Leaf leaf;
  Errors problems;
  ASSERT_FALSE(Load(leaf, &problems));
  EXPECT_EQ(Texts(problems),
            std::vector<std::string>{R"(env: V="a\"b\\c\nd\te\x01" cannot be parsed as int)"});
}

// Outer reaches this record by three routes, so the same two fields are tried under different
// prefixes. Port has an empty annotation and is read under its declared name; Count is required
// and so reports a problem wherever the record is visited with the variable unset.
struct Inner {
  std::string Port;
  int64_t Count = 0;
  static std::span<const Field> EnvFields() {
    // Static storage keeps the returned span valid after the call.
    static const Field fields[] = {
        Var<&Inner::Port>("Port", ""),
        Var<&Inner::Count>("Count", "COUNT,required"),
    };
    return fields;
  }
};

// Prefixes add up from the outside in: within Outer's "X_", App adds "APP_", so Count is read from
// X_APP_COUNT.
struct Middle {
  Inner App;
  std::string Name;
  std::string Twice;
  static std::span<const Field> EnvFields() {
    static const Field fields[] = {
        Var<&Middle::App>("App", "APP_"),
        Var<&Middle::Name>("Name", "NAME,required"),
        Var<&Middle::Twice>("Twice", "X_TWICE"),
    };
    return fields;
  }
};

// Plain required fields stand before and after the nested records, so the order of the problems
// shows that nested fields are handled in their declared place. Untagged has no annotation and is
// passed over; SamePrefix has an empty one and is visited.
struct Outer {
  std::string First;
  Middle Nested;
  Inner Untagged;
  Inner SamePrefix;
  // Wrapped in Private in the list: despite "required" it is neither reported when HIDDEN is unset
  // nor written when it is set.
  std::string Hidden = "hidden";
  std::string Last;
  static std::span<const Field> EnvFields() {
    static const Field fields[] = {
        Var<&Outer::First>("First", "FIRST,required"),
        Var<&Outer::Nested>("Nested", "X_"),
        Var<&Outer::Untagged>("Untagged"),
        Var<&Outer::SamePrefix>("SamePrefix", ""),
        Private(Var<&Outer::Hidden>("Hidden", "HIDDEN,required")),
        Var<&Outer::Last>("Last", "LAST,required"),
    };
    return fields;
  }
};

TEST_F(EnvTest, NestedRecordsJoinPrefixesAndKeepOrder) {
  for (const char* name : {"FIRST", "X_APP_Port", "X_APP_COUNT", "X_NAME", "X_X_TWICE", "COUNT",
                           "Port", "HIDDEN", "LAST"}) {
    // The surrounding environment may define common names such as COUNT, which would hide an
    // expected problem.
    Unset(name);
  }
  Outer rec;
  Errors problems;
  ASSERT_FALSE(Load(rec, &problems));
  // The Port fields and Twice are unset as well but not required, so they are missing here. COUNT
  // appears once, from SamePrefix; Untagged adds nothing.
  EXPECT_EQ(Texts(problems), (std::vector<std::string>{
                                 "env: FIRST is required but not set",
                                 "env: X_APP_COUNT is required but not set",
                                 "env: X_NAME is required but not set",
                                 "env: COUNT is required but not set",
                                 "env: LAST is required but not set",
                             }));

  Set("FIRST", "1");
  Set("X_APP_Port", "9000");
  Set("X_APP_COUNT", "3");
  Set("X_NAME", "n");
  Set("X_TWICE", "the prefix is not added");
  Set("X_X_TWICE", "twice");
  Set("COUNT", "4");
  Set("Port", "top");
  Set("HIDDEN", "changed");
  Set("LAST", "z");
  Outer ok;
  // The streamed part is evaluated just when the assertion fails. The second Load then meets the
  // same environment and fails again, so error() has something to return.
  ASSERT_TRUE(Load(ok)) << Load(ok).error().Message();
  EXPECT_EQ(ok.Nested.App.Port, "9000") << "empty annotation reads the declared name";
  EXPECT_EQ(ok.Nested.App.Count, 3);
  EXPECT_EQ(ok.Nested.Name, "n");
  EXPECT_EQ(ok.Nested.Twice, "twice") << "a name that starts with the prefix still gets it";
  EXPECT_EQ(ok.Untagged.Port, "") << "a nested record without annotation is not visited";
  EXPECT_EQ(ok.Untagged.Count, 0);
  EXPECT_EQ(ok.SamePrefix.Port, "top") << "an empty prefix keeps the enclosing one";
  EXPECT_EQ(ok.SamePrefix.Count, 4);
  EXPECT_EQ(ok.Hidden, "hidden");
}

// Var accepts these types, so the refusal comes when Load runs. The message gives the type and the
// declared field name, not the variable.
struct Odd {
  uint64_t Count = 0;
  double Ratio = 0;
  std::vector<std::string> Names;
  int32_t* Ref = nullptr;
  static std::span<const Field> EnvFields() {
    static const Field fields[] = {
        Var<&Odd::Count>("Count", "ODD_COUNT"),
        Var<&Odd::Ratio>("Ratio", "ODD_RATIO"),
        Var<&Odd::Names>("Names", "ODD_NAMES"),
        Var<&Odd::Ref>("Ref", "ODD_REF"),
    };
    return fields;
  }
};

TEST_F(EnvTest, UnsupportedTypesAreNamed) {
  // The variables must be set, because an optional unsupported field without a value is no
  // problem. "1" is a valid number, which leaves the type as the reason for the failure.
  for (const char* name : {"ODD_COUNT", "ODD_RATIO", "ODD_NAMES", "ODD_REF"}) Set(name, "1");
  Odd rec;
  Errors problems;
  ASSERT_FALSE(Load(rec, &problems));
  EXPECT_EQ(Texts(problems), (std::vector<std::string>{
                                 "env: unsupported type uint64_t for field Count",
                                 "env: unsupported type double for field Ratio",
                                 "env: unsupported type std::vector<std::string> for field Names",
                                 "env: unsupported type int32_t* for field Ref",
                             }));
}

// Load does not roll back. First is written although X_APP_COUNT later fails to parse, and Last
// keeps its old value because LAST is unset.
TEST_F(EnvTest, SettledFieldsStayWrittenOnFailure) {
  Set("FIRST", "kept");
  for (const char* name : {"X_APP_Port", "X_APP_COUNT", "X_NAME", "COUNT", "Port", "LAST"}) {
    Unset(name);
  }
  Set("X_APP_COUNT", "not a number");
  Outer rec;
  // A value other than the default empty text, so that the final check can tell an untouched field
  // from a cleared one.
  rec.Last = "old";
  ASSERT_FALSE(Load(rec));
  EXPECT_EQ(rec.First, "kept");
  EXPECT_EQ(rec.Last, "old");
}

// The heading says "errors" for a count of one as well, and each message gets its own indented
// line.
TEST(Errors, Text) {
  Errors one;
  one.Add(errors::New("env: A is required but not set"));
  EXPECT_EQ(one.Message(), "env: 1 errors occurred:\n  - env: A is required but not set");

  Errors two;
  two.Add(errors::New("first"));
  // Added last on purpose, so that its two line feeds form the end of the whole text, where they
  // are dropped.
  two.Add(errors::New("second\n\n"));
  EXPECT_EQ(two.Message(), "env: 2 errors occurred:\n  - first\n  - second")
      << "line feeds at the very end are removed";

  Errors none;
  EXPECT_EQ(none.Message(), "env: 0 errors occurred:");
}

// The texts name broad kinds: a std::map is "map" whatever it holds, and unsigned is "uint". A
// record passed by value is refused too, as Load needs a pointer to write through.
TEST(Load, RejectsWhatIsNotARecord) {
  int i = 0;
  unsigned u = 0;
  std::string s;
  std::map<std::string, int> m;
  // A null pointer that still has a type: it is reported as "pointer to invalid", while a bare
  // nullptr is just "invalid".
  Outer* missing = nullptr;
  struct Case {
    Target target;
    std::string want;
  };
  const Case cases[] = {
      {Target(&i), "env: expected pointer to struct, got pointer to int"},
      {Target(&u), "env: expected pointer to struct, got pointer to uint"},
      {Target(&s), "env: expected pointer to struct, got pointer to string"},
      {Target(&m), "env: expected pointer to struct, got pointer to map"},
      {Target(i), "env: expected pointer to struct, got int"},
      {Target("text"), "env: expected pointer to struct, got string"},
      {Target(Outer{}), "env: expected pointer to struct, got struct"},
      {Target(), "env: expected pointer to struct, got invalid"},
      {Target(nullptr), "env: expected pointer to struct, got invalid"},
      {Target(missing), "env: expected pointer to struct, got pointer to invalid"},
  };
  for (const auto& c : cases) {
    Errors problems;
    auto status = Load(c.target, &problems);
    // Has to be an ASSERT, since the next line reads error(), which needs a failed status.
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), c.want);
    EXPECT_TRUE(problems.empty()) << "an input error is not a list";
  }
}

// An optional sign is followed by number and unit pairs that are summed. Digits may be missing on
// one side of the point (".5s", "1.s") but not on both (".s"). A unit may be left out for a single
// zero alone: "0" and "-0" pass, "00" and "5" do not. Units are case-sensitive.
TEST(ParseDuration, LikeGo) {
  using std::chrono::nanoseconds;
  struct Case {
    std::string in;
    std::optional<nanoseconds> want;
  };
  const std::optional<nanoseconds> bad;
  // Results must fit a signed 64-bit count of nanoseconds: 2562048h is 9223372800000000000ns, just
  // past the maximum. In the doubled row each part is 2^63, and their sum 2^64 would wrap to 0, so
  // sums need a range check too. 0.3333333333333333333h lies a hair below 1200 s; cutting the
  // exact product would give 1199999999999ns, yet 1200s is expected.
  const Case cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"300ms", 300ms},
      {"-1.5h", -90min},
      {"2h45m", 2h + 45min},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1ns", 1ns},
      {"1us", 1us},
      {"1\u00b5s", 1us},
      {"1\u03bcs", 1us},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.3333333333333333333h", 1200s},
      {"9223372036854775807ns", nanoseconds::max()},
      {"-9223372036854775808ns", nanoseconds::min()},
      {"+5s", 5s},
      {"1.000000000000000000001s", 1s},
      {"1.12345678901234567890123s", 1123456789ns},  // digits past 19 are read and dropped
      {"9223372036854775808ns", bad},
      {"2562048h", bad},
      {"9223372036854775808ns9223372036854775808ns", bad},
      {"", bad},
      {"+", bad},
      {"5", bad},
      {"00", bad},
      {"1", bad},
      {".s", bad},
      {"-.s", bad},
      {"1x", bad},
      {"1 s", bad},
      {"1S", bad},
      {"1M", bad},
      {"1.5.5s", bad},
      {"s", bad},
      {" 1s", bad},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace botshelf::env
