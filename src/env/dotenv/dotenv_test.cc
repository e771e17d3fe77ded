/*
 * Checks the parser and loader against small files written to a temporary directory. FileFormat
 * and LineLengthLimit are tables whose rows go into t.env in turn and are read back with Parse;
 * the other tests cover unreadable files, the order of several files and what Load does to the
 * environment. That environment belongs to the whole process, so tests that call Load first name
 * their variables to Fresh.
 */
#include "env/dotenv/dotenv.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include "platform/testing/fixtures.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace botshelf::env::dotenv {
namespace {

namespace fs = std::filesystem;
using Map = std::map<std::string, std::string>;

// Runs each test in a fresh directory of its own, so that file names in messages are short.
class DotenvTest : public botshelf::testing::TempDirTest {
 protected:
  // Without the loop a variable set by Load would still be there for later tests in the same
  // process.
  void TearDown() override {
    TempDirTest::TearDown();
    for (const auto& name : touched_) unsetenv(name.c_str());
  }
  // Binary mode keeps \r\n as written. The temporary stream closes at the end of the statement, so
  // the content is in the file before Parse opens it, and a second call replaces the first one's
  // content.
  static void Write(const std::string& name, const std::string& content) {
    std::ofstream(name, std::ios::binary) << content;
  }
  // Clears `name` now and again after the test.
  void Fresh(const std::string& name) {
    touched_.push_back(name);
    unsetenv(name.c_str());
  }
  // Tells an unset variable (nullopt) from an empty one, and copies the text because a later
  // setenv or unsetenv may invalidate the pointer from getenv.
  static std::optional<std::string> Get(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

 private:
  std::vector<std::string> touched_;
};

// One row of the FileFormat table; want is looked at only when want_error is empty. Content given
// as a plain literal would end at its first zero byte, so LoadRefusesZeroBytes builds such input
// itself.
struct Case {
  const char* name;
  std::string content;
  Map want;
  std::string want_error;  // empty: success
};

TEST_F(DotenvTest, FileFormat) {
  // Some rows pin down less obvious results: a\\nb in double quotes becomes a backslash and an n,
  // because the pair is consumed first; a byte order mark is not white space, so it sticks to the
  // key or stops a line from being seen as a comment.
  const Case cases[] = {
      {"empty file", "", {}, ""},
      {"blank and comment lines", "\n   \n\t\v\f\n# c\n  # indented=comment\n", {}, ""},
      {"plain", "KEY=value", {{"KEY", "value"}}, ""},
      {"spaces around", "KEY = value\n", {{"KEY", "value"}}, ""},
      {"trailing white space", "KEY=value \t \n", {{"KEY", "value"}}, ""},
      {"empty value", "KEY=", {{"KEY", ""}}, ""},
      {"second equals sign", "KEY==x", {{"KEY", "=x"}}, ""},
      {"comment cut", "A=a#b\nB=a #b\nC=a # b c", {{"A", "a"}, {"B", "a"}, {"C", "a"}}, ""},
      {"first hash of several", "A=a#b#c", {{"A", "a"}}, ""},
      {"comment only", "A=#x", {{"A", ""}}, ""},
      {"quoted hash", "A='a#b'\nB=\"a#b\"", {{"A", "a#b"}, {"B", "a#b"}}, ""},
      {"double quotes escape", R"(A="line\nnext")", {{"A", "line\nnext"}}, ""},
      {"single quotes are literal", R"(A='line\nnext')", {{"A", R"(line\nnext)"}}, ""},
      {"every escape", R"(A="\"q\" \\ \r\t")", {{"A", "\"q\" \\ \r\t"}}, ""},
      {"two backslashes then n", R"(A="a\\nb")", {{"A", R"(a\nb)"}}, ""},
      {"unknown escape is kept", R"(A="a\qb")", {{"A", R"(a\qb)"}}, ""},
      {"backslash at the end", R"(A="ab\")", {{"A", R"(ab\)"}}, ""},
      {"quoted then comment", R"(A="abc" # note)", {{"A", R"("abc")"}}, ""},
      {"lone double quote", "A=\"", {{"A", "\""}}, ""},
      {"lone single quote", "A='", {{"A", "'"}}, ""},
      {"mismatched quotes", "A='x\"", {{"A", "'x\""}}, ""},
      {"quote inside single quotes", "A='a'b'", {{"A", "a'b"}}, ""},
      {"spaces inside quotes kept", "A=  ' x y '  ", {{"A", " x y "}}, ""},
      {"no export keyword", "export A=1", {{"export A", "1"}}, ""},
      {"no expansion", "A=${B}", {{"A", "${B}"}}, ""},
      {"last one wins", "A=1\nA=2\n", {{"A", "2"}}, ""},
      {"unicode white space",
       "\u00a0KEY\u3000=\u2003value\u0085\n\u2028\u202f\n",
       {{"KEY", "value"}},
       ""},
      {"ascii white space", "\v\f\rKEY\t\v\f\r=\v\f\r value\v\f\r\r\n", {{"KEY", "value"}}, ""},
      {"every unicode space",
       "\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200aKEY"
       "\u2029\u205f=\u205f\u2029value\u200a\u2009\u2008\u2007\u2006\u2005\u2004\u2003"
       "\u2002\u2001\u2000\u1680",
       {{"KEY", "value"}},
       ""},
      {"byte order mark stays in the key", "\xEF\xBB\xBFKEY=v", {{"\xEF\xBB\xBFKEY", "v"}}, ""},
      {"byte order mark hides a comment",
       "\xEF\xBB\xBF# comment\nA=1",
       {},
       "t.env line 1: missing '=' separator"},
      {"byte order mark, comment with equals", "\xEF\xBB\xBF# a=b", {{"\xEF\xBB\xBF# a", "b"}}, ""},
      {"CRLF", "A=1\r\nB='x'\r\n# c\r\nC=\"y\"\r\n", {{"A", "1"}, {"B", "x"}, {"C", "y"}}, ""},
      {"missing separator counts every line",
       "\n# c\nJUSTTEXT\nA=1",
       {},
       "t.env line 3: missing '=' separator"},
      {"empty key", "A=1\n=x", {}, "t.env line 2: empty key"},
      {"white-space key", "  \u00a0 = x", {}, "t.env line 1: empty key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("t.env", c.content);
    auto got = Parse({"t.env"});
    if (c.want_error.empty()) {
      // A fatal assertion leaves the test, so *got is not read without a value, and later rows are
      // not run.
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
  }
}

TEST_F(DotenvTest, LineLengthLimit) {
  const std::string max(kMaxLineBytes - 2, 'x');  // with "A=", exactly the limit
  struct Limit {
    const char* name;
    std::string content;
    bool ok;
  };
  // In the third row 2 + 65532 + 1 bytes make 65535, so \r takes the place of one x. Where B=1
  // comes first, the long line starts at byte 4 and cannot fit in one 65536-byte read, so those
  // rows also test a line joined from several reads.
  const Limit cases[] = {
      {"at the limit", "B=1\nA=" + max + "\n", true},
      {"at the limit, last line", "A=" + max, true},
      {"carriage return counts", "A=" + max.substr(1) + "\r\n", true},
      {"one over", "B=1\nA=" + max + "y\n", false},
      {"one over with carriage return", "A=" + max + "\r\n", false},
      {"one over, last line", "B=1\nA=" + max + "y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("t.env", c.content);
    auto got = Parse({"t.env"});
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->at("A").size(), kMaxLineBytes - 2 - (c.content.ends_with("\r\n") ? 1 : 0));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "t.env line " +
                                           std::string(c.content.starts_with("B") ? "2" : "1") +
                                           ": line longer than 65535 bytes");
    }
  }
}

TEST_F(DotenvTest, FilesThatCannotBeRead) {
  // With no arguments Parse looks for .env, which a fresh directory does not have.
  auto missing = Parse();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open .env: no such file or directory");

  // Opening a directory for reading succeeds, so the error comes from the first read.
  fs::create_directory("dir");
  auto dir = Parse({"dir"});
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "read dir: is a directory");

  Write(".env", "");
  EXPECT_TRUE(Parse()) << "an empty .env is enough";
}

TEST_F(DotenvTest, LaterFilesWin) {
  Write("a.env", "A=1\nB=1\n");
  Write("b.env", "B=2\n");
  auto got = Parse({"a.env", "b.env"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Map{{"A", "1"}, {"B", "2"}}));
}

TEST_F(DotenvTest, LoadSetsAndReplaces) {
  Fresh("DOTENV_TEST_A");
  Fresh("DOTENV_TEST_B");
  setenv("DOTENV_TEST_B", "from the environment", 1);
  Write(".env", "DOTENV_TEST_A=a\nDOTENV_TEST_B=from the file\n");
  ASSERT_TRUE(Load());
  EXPECT_EQ(Get("DOTENV_TEST_A"), "a");
  EXPECT_EQ(Get("DOTENV_TEST_B"), "from the file");
}

TEST_F(DotenvTest, LoadSetsNothingWhenAFileFails) {
  Fresh("DOTENV_TEST_A");
  // This file parses, so its pair is already in Parse's map when b.env fails; the last check shows
  // that it does not reach the environment.
  Write("a.env", "DOTENV_TEST_A=a\n");
  Write("b.env", "broken\n");
  auto st = Load({"a.env", "b.env"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "b.env line 1: missing '=' separator");
  EXPECT_EQ(Get("DOTENV_TEST_A"), std::nullopt);
}

TEST_F(DotenvTest, LoadRefusesZeroBytes) {
  using namespace std::string_literals;
  Fresh("DOTENV_TEST_Z");
  // The s suffix keeps the bytes after \0. Cut at that byte, either input would set DOTENV_TEST_Z
  // to a, which the last check rules out.
  for (const std::string& content : {"DOTENV_TEST_Z=a\0b\n"s, "DOTENV_TEST_Z\0X=a\n"s}) {
    Write(".env", content);
    auto st = Load();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "setenv: invalid argument");
    EXPECT_EQ(Get("DOTENV_TEST_Z"), std::nullopt) << "not cut short at the zero byte";
  }
}

}  // namespace
}  // namespace botshelf::env::dotenv
