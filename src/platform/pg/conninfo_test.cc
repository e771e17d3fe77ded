/*
 * Runs connection strings, in both URI and key=value form, through ParseConnString and the real
 * libpq parser, without opening a connection. A good string is checked by the pool limit and the
 * options that come back, a bad one by its message. The messages have two sources: number, word
 * and host-count errors are worded by this code and compared in full, while syntax errors come
 * from libpq and are matched by fragment. The last two tests pull against each other: errors must
 * hide the password yet still say what is wrong.
 */
#include "platform/pg/conninfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace botshelf::pg {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// ParseConnString lists just the options that have a value, so a keyword the string leaves out is
// normally missing from the map too.
std::map<std::string, std::string> Options(const ConnConfig& c) {
  return {c.options.begin(), c.options.end()};
}

TEST(ParseConnString, TakesPoolMaxConnsOutOfWhatLibpqSees) {
  struct Case {
    std::string conn;
    std::optional<int> max_conns;
    std::map<std::string, std::string> want;  // a subset of the options
  };
  // Removing the setting must leave a string libpq still accepts. In the first case it is the sole
  // parameter, so the '?' goes with it; in the second the neighbours are rejoined as
  // sslmode=disable&connect_timeout=5. In the case with the backslash, the escaped blank does not
  // end the value, so the password runs on to the end of the string.
  const Case cases[] = {
      {"postgres://u:pw@db.example:6543/shelf?pool_max_conns=7",
       7,
       {{"host", "db.example"},
        {"port", "6543"},
        {"user", "u"},
        {"password", "pw"},
        {"dbname", "shelf"}}},
      {"postgresql://db.example/shelf?sslmode=disable&pool_max_conns=3&connect_timeout=5",
       3,
       {{"sslmode", "disable"}, {"connect_timeout", "5"}, {"dbname", "shelf"}}},
      {"postgres:///shelf?pool_max_conns=2", 2, {{"dbname", "shelf"}}},
      {"postgres://db.example/shelf", std::nullopt, {{"host", "db.example"}}},
      {"host=db.example pool_max_conns=5 dbname=shelf",
       5,
       {{"host", "db.example"}, {"dbname", "shelf"}}},
      {"pool_max_conns = 9 host=h", 9, {{"host", "h"}}},
      // Inside a quoted value the setting is data, not a setting.
      {"host=h password='a pool_max_conns=3 b'",
       std::nullopt,
       {{"password", "a pool_max_conns=3 b"}}},
      {"host=h password=x\\ pool_max_conns=4", std::nullopt, {{"password", "x pool_max_conns=4"}}},
      {"", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conn);
    auto got = ParseConnString(c.conn);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->max_conns, c.max_conns);
    auto opts = Options(*got);
    // Must come before the loop below, whose opts[k] inserts an empty entry for a keyword that is
    // missing.
    EXPECT_EQ(opts.count("pool_max_conns"), 0u);
    for (const auto& [k, v] : c.want) EXPECT_EQ(opts[k], v) << k;
  }
}

TEST(ParseConnString, RejectsBadPoolMaxConns) {
  // Each value fails the number check its own way: "abc" has no digits, "0" and "-1" are below 1,
  // "" is present but empty, "3x" leaves a tail, and the last overflows int.
  for (std::string v : {"abc", "0", "-1", "", "3x", "99999999999"}) {
    SCOPED_TRACE(v);
    for (const std::string& conn :
         {"postgres://h/db?pool_max_conns=" + v, "host=h pool_max_conns='" + v + "'"}) {
      auto got = ParseConnString(conn);
      ASSERT_FALSE(got.has_value()) << conn;
      EXPECT_THAT(got.error().Message(), HasSubstr("pool_max_conns"));
    }
  }
}

// Values libpq takes apart only when it connects: refused at once, in libpq's words, since no
// connection could be opened with them.
TEST(ParseConnString, RefusesValuesNoConnectionCouldUse) {
  struct Case {
    std::string conn;
    std::string err;  // "" when accepted
  };
  // A trailing comma counts as an element: "5432," gives two ports for hosts a and b, the empty
  // one meaning the default. When hostaddr is set its elements are counted instead of the names,
  // hence "1 hosts" beside host=a,b. An empty sslmode is refused because its word list has no
  // empty entry, unlike those of the two ssl protocol version options.
  const Case cases[] = {
      {"postgres://u:pw@h:notaport/db",
       R"(invalid integer value "notaport" for connection option "port")"},
      {"postgres://h:99999/db", R"(invalid port number: "99999")"},
      {"host=h port=0", R"(invalid port number: "0")"},
      {"host=h port=' 5432 '", ""},
      {"host=h port=+5432", ""},
      {"host=a,b port=5432,", ""},
      {"host=a,b port=1,2,3", "could not match 3 port numbers to 2 hosts"},
      // The hosts may come from PGHOST or a service file.
      {"port=1,2", ""},
      {"service=two port=1,2", ""},
      {"host= port=1,2", ""},
      // libpq goes on to the next host past a port out of range, and stops at one that is no
      // number.
      {"host=a,b port=99999,5432", ""},
      {"postgres://a:0,b/db", ""},
      {"host=a,b port=0,99999", R"(invalid port number: "0")"},
      {"host=a,b port=99999,x", R"(invalid integer value "x" for connection option "port")"},
      {"host=a,b hostaddr=127.0.0.1 port=1,2", "could not match 2 port numbers to 1 hosts"},
      {"postgres://h/db?connect_timeout=abc",
       R"(invalid integer value "abc" for connection option "connect_timeout")"},
      {"postgres://h/db?connect_timeout=99999999999",
       R"(invalid integer value "99999999999" for connection option "connect_timeout")"},
      {"postgres://h/db?connect_timeout=-1", ""},
      {"host=h keepalives_idle=1x",
       R"(invalid integer value "1x" for connection option "keepalives_idle")"},
      {"hostaddr=127.0.0.1 tcp_user_timeout=x",
       R"(invalid integer value "x" for connection option "tcp_user_timeout")"},
      {"host=h keepalives=on", R"(invalid integer value "on" for connection option "keepalives")"},
      // Keepalives are read on TCP connections only, and their details only when they are on.
      {"host=/run/postgresql keepalives=on keepalives_idle=1x", ""},
      {"host=h,/run/postgresql keepalives_count=1x", ""},
      {"host=@abstract keepalives_interval=1x", ""},
      {"keepalives_idle=1x", ""},
      {"host=h keepalives=0 keepalives_idle=1x tcp_user_timeout=x", ""},
      {"postgres://h/db?sslmode=bogus", R"(invalid sslmode value: "bogus")"},
      {"postgres://h/db?sslmode=", R"(invalid sslmode value: "")"},
      {"postgres://h/db?sslmode=verify-full", ""},
      {"host=h target_session_attrs=master", R"(invalid target_session_attrs value: "master")"},
      {"host=h target_session_attrs=prefer-standby", ""},
      {"host=h gssencmode=always", R"(invalid gssencmode value: "always")"},
      {"host=h channel_binding=Require", R"(invalid channel_binding value: "Require")"},
      {"host=h ssl_min_protocol_version=TLSv1.4",
       R"(invalid ssl_min_protocol_version value: "TLSv1.4")"},
      {"host=h ssl_min_protocol_version=tlsv1.2 ssl_max_protocol_version=TLSV1.3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conn);
    auto got = ParseConnString(c.conn);
    if (c.err.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "cannot parse connection string: " + c.err);
  }
}

// libpq's own messages quote pieces of the input; none of them may carry the password.
TEST(ParseConnString, ErrorsNeverShowThePassword) {
  const std::string secret = "Sup3rS3cretPw";
  const std::string cases[] = {
      "postgres://user:" + secret + "@[::1/db",
      "postgres://user:" + secret + "@host/db?a=b=c",
      "postgres://user:" + secret + "@host/db?nosuchoption=1",
      "postgres://user:" + secret + "%zz@host/db",
      "postgres://user:" + secret + "@host/db?password",
      "postgres://host/db?password=" + secret + "&bogus",
      "postgres://host/db?password=" + secret + "%0",
      "host=h password=" + secret + " nosuchoption=1",
      "host=h password=" + secret + " dangling",
      "host=h password='" + secret,
      "password " + secret,
  };
  for (const auto& conn : cases) {
    SCOPED_TRACE(conn);
    auto got = ParseConnString(conn);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Message(), HasSubstr("cannot parse connection string"));
    EXPECT_THAT(got.error().Message(), Not(HasSubstr(secret)));
    // Catches a message that quotes just a piece of the password, which the whole-string check
    // above would miss.
    EXPECT_THAT(got.error().Message(), Not(HasSubstr("S3cret")));
  }
}

TEST(ParseConnString, KeepsUsefulParts) {
  auto got = ParseConnString("host=h nosuchoption=1");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), HasSubstr("nosuchoption"));
  // The redacted form keeps the opening quote, password='xxxxx, so libpq reports the same fault;
  // without the quote it would parse and the text would be "malformed password".
  got = ParseConnString("host=h password='hunter2");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), HasSubstr("unterminated quoted string"));
}

}  // namespace
}  // namespace botshelf::pg
