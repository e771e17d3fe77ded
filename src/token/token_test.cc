/*
 * Tests key decoding, issuing and verifying, both against each other and against claims written by
 * hand. RawClaims opens a token to show the stored text, while Craft encrypts chosen claims under
 * the test key, so that a single verification rule can be broken while decryption still succeeds.
 * Tests that pass an explicit time do not depend on when they run; those that read the real clock
 * allow for the time that passes during the test. Expected errors are compared by kind with
 * errors::Is.
 */
#include "token/token.h"

#include <gtest/gtest.h>

#include <sodium.h>
#include "platform/testing/fixtures.h"

#include <boost/json.hpp>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace botshelf::token {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Holds letters as well as digits, so that the upper-case row below is really different text.
constexpr std::string_view kHex =
    "707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f";
constexpr std::string_view kUserID = "123456789012345678";
constexpr std::string_view kJTI = "0123456789abcdef0123456789abcdef";

// Takes the value without a check, so kHex must stay a valid key; the first test below covers
// that.
Key TestKey() { return *KeyFromHex(kHex); }

std::string ToUpper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters because std::toupper is undefined for negative values other
  // than EOF.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

TEST(KeyFromHex, AcceptsOnlyThirtyTwoBytesOfHex) {
  struct Case {
    std::string name;
    std::string hex;
    const errors::Error* want;  // null: accepted
    // Empty means that the message is not compared.
    std::string_view message;
  };
  const std::string h(kHex);
  // The message counts decoded bytes, so 62 digits are reported as 31. The last row has 64
  // characters, so only the space can make it fail, and the 63-digit row stops at the odd length
  // before the key size is looked at.
  const Case cases[] = {
      {"lower case", h, nullptr, ""},
      {"upper case", ToUpper(h), nullptr, ""},
      {"62 digits", h.substr(0, 62), &ErrKeyLength, "key length incorrect (31), expected 32"},
      {"66 digits", h + "ab", &ErrKeyLength, "key length incorrect (33), expected 32"},
      {"empty", "", &ErrKeyLength, "key length incorrect (0), expected 32"},
      {"63 digits", h.substr(0, 63), &ErrHexOddLength, ""},
      {"non-hex digit", "g" + h.substr(1), &ErrHexInvalidByte, ""},
      {"space", h.substr(0, 63) + " ", &ErrHexInvalidByte, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = KeyFromHex(c.hex);
    if (c.want == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      // The two end bytes pin the order of the digits: with the halves swapped they would read
      // 0x07 and 0xf8.
      EXPECT_EQ((*got)[0], 0x70);
      EXPECT_EQ((*got)[31], 0x8f);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(errors::Is(got.error(), *c.want)) << got.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().Message(), c.message);
    }
  }
}

// Reads the claims of a token as JSON, bypassing the time checks.
boost::json::object RawClaims(const Key& key, std::string_view token) {
  auto payload = paseto::Decrypt(key, token);
  // EXPECT is used because ASSERT cannot return from a function with a result. The "{}" below then
  // keeps the parse valid after a failure.
  EXPECT_TRUE(payload.has_value());
  return boost::json::parse(payload.value_or("{}")).as_object();
}

// For claims known to be present and readable: at() throws when the name is absent, and the parse
// result is not checked.
Time ClaimTime(const boost::json::object& claims, std::string_view name) {
  return *ParseRFC3339(claims.at(name).as_string());
}

TEST(IssueToken, VerifiesAtOnceAndCarriesTheIDs) {
  const Key key = TestKey();
  const Time before = system_clock::now();
  auto token = IssueToken(key, kUserID, kJTI);
  const Time after = system_clock::now();
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  const Time iat = ClaimTime(RawClaims(key, *token), "iat");
  // The claim has lost its fraction, so the lower bound must lose it too: a token issued at 10.7 s
  // says 10, which is less than a first reading of 10.6.
  EXPECT_GE(iat, floor<seconds>(before)) << "issued at the current time";
  EXPECT_LE(iat, after);
  EXPECT_TRUE(token->starts_with("v4.local."));
  // The search starts at 9, the length of "v4.local.", so it sees only what follows the header. A
  // footer would come after one more dot.
  EXPECT_EQ(token->find('.', 9), std::string::npos) << "tokens carry no footer";

  auto claims = VerifyToken(key, *token);
  ASSERT_TRUE(claims.has_value()) << claims.error().Message();
  EXPECT_EQ(claims->UserID, kUserID);
  EXPECT_EQ(claims->JTI, kJTI);
}

TEST(IssueToken, ClaimsAreFiveStringsSevenDaysApart) {
  const Key key = TestKey();
  // The half second is there to be lost: iat must read back as 10:00:00.
  const Time now = sys_days(2024y / 3 / 10) + 10h + 500ms;
  auto token = IssueToken(key, kUserID, kJTI, now);
  ASSERT_TRUE(token.has_value());
  boost::json::object claims = RawClaims(key, *token);
  // Together with the lookups by name below, the count shows that no extra claim has slipped in.
  EXPECT_EQ(claims.size(), 5u);
  for (const auto& member : claims) {
    EXPECT_TRUE(member.value().is_string()) << member.key();
  }
  EXPECT_EQ(claims.at("uid").as_string(), kUserID);
  EXPECT_EQ(claims.at("jti").as_string(), kJTI);
  EXPECT_EQ(ClaimTime(claims, "iat"), floor<seconds>(now));
  EXPECT_EQ(ClaimTime(claims, "nbf"), ClaimTime(claims, "iat"));
  // 7 * 86,400 is 604,800. The difference is exact because both times had the same fraction cut
  // off.
  EXPECT_EQ(ClaimTime(claims, "exp") - ClaimTime(claims, "iat"), 604800s);
}

// Chooses the local offset for one test.
class LocalZone : public botshelf::testing::ZoneTest {
 protected:
  static void Use(const char* tz) { SetZone(tz); }
};

TEST_F(LocalZone, TimesUseTheServersOffset) {
  const Key key = TestKey();
  // Late on the last day of the month, so that a zone ahead of UTC writes another day and month:
  // 22:00 UTC is 03:30 on February 1st at +05:30.
  const Time winter = sys_days(2024y / 1 / 31) + 22h;
  struct Case {
    const char* tz;  // POSIX form: the sign is west of UTC
    Time now;
    std::string_view iat, exp;
  };
  // Written as full rules, the zones do not depend on the machine's zone database. In the last row
  // both times are 11:00 UTC, seven days apart, though the local clock reads 12:00 and then 13:00.
  const Case cases[] = {
      {"UTC0", winter, "2024-01-31T22:00:00Z", "2024-02-07T22:00:00Z"},
      {"IST-05:30", winter, "2024-02-01T03:30:00+05:30", "2024-02-08T03:30:00+05:30"},
      {"BRT+03", winter, "2024-01-31T19:00:00-03:00", "2024-02-07T19:00:00-03:00"},
      // Summer time begins on March 31st: each time has the offset in force at that time.
      {"CET-1CEST,M3.5.0,M10.5.0/3", sys_days(2024y / 3 / 28) + 11h, "2024-03-28T12:00:00+01:00",
       "2024-04-04T13:00:00+02:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    Use(c.tz);
    auto token = IssueToken(key, kUserID, kJTI, c.now);
    ASSERT_TRUE(token.has_value());
    const auto claims = RawClaims(key, *token);
    EXPECT_EQ(claims.at("iat").as_string(), c.iat);
    EXPECT_EQ(claims.at("nbf").as_string(), c.iat);
    EXPECT_EQ(claims.at("exp").as_string(), c.exp);
    // Verification compares instants, so the offset a time was written with must not affect the
    // outcome.
    EXPECT_TRUE(VerifyToken(key, *token, c.now).has_value());
  }
}

TEST(IssueToken, FreshNonceEachTime) {
  const Key key = TestKey();
  auto a = IssueToken(key, kUserID, kJTI);
  auto b = IssueToken(key, kUserID, kJTI);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Two calls within the same second hold identical claims, so only a fresh nonce can make the
  // texts differ.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(VerifyToken(key, *a).has_value());
  EXPECT_TRUE(VerifyToken(key, *b).has_value());
}

// A token under the test key with the given claims text, as if issued by someone else.
std::string Craft(std::string_view claims) { return *paseto::Encrypt(TestKey(), claims); }

TEST(VerifyToken, ChecksClaimsInOrder) {
  const Time now = sys_days(2024y / 6 / 1) + 12h;
  constexpr std::string_view kPast = "2024-06-01T11:00:00Z";
  constexpr std::string_view kNow = "2024-06-01T12:00:00Z";
  constexpr std::string_view kFuture = "2024-06-01T13:00:00Z";
  // The arguments run iat, nbf, exp, which is not the order of the checks. rest replaces both ids
  // at once, so a row that drops one must still give the other.
  auto claims = [](std::string_view iat, std::string_view nbf, std::string_view exp,
                   std::string_view rest = R"("uid":"42","jti":"ab")") {
    // The pieces are joined without escaping, so they must not contain quotes or backslashes.
    return R"({"iat":")" + std::string(iat) + R"(","nbf":")" + std::string(nbf) + R"(","exp":")" +
           std::string(exp) + R"(",)" + std::string(rest) + "}";
  };

  struct Case {
    std::string name;
    std::string claims;
    const errors::Error* want;  // null: verifies
  };
  // Rows with "wins over" or "checked before" in their names break two rules at once and pin which
  // error comes first. Equal times pass all three comparisons, while a millisecond on the wrong
  // side fails. In the row with other offsets the times are 11:59:59.25, 11:00 and just after
  // 12:30 in UTC, so noon lies between them although the local texts seem out of order.
  const Case cases[] = {
      {"valid", claims(kPast, kPast, kFuture), nullptr},
      {"equal times pass", claims(kNow, kNow, kNow), nullptr},
      {"other offsets and fractions",
       claims("2024-06-01T13:59:59.25+02:00", "2024-06-01T06:00:00-05:00",
              "2024-06-02T00:00:00.000001+11:30"),
       nullptr},
      {"expired", claims(kPast, kPast, "2024-06-01T11:59:59Z"), &ErrExpired},
      {"expired a millisecond ago", claims(kPast, kPast, "2024-06-01T11:59:59.999Z"), &ErrExpired},
      {"expired wins over a missing uid", claims(kPast, kPast, kPast, R"("jti":"ab")"),
       &ErrExpired},
      {"expiry checked before iat", claims(kFuture, kPast, kPast), &ErrExpired},
      {"expired wins over a missing iat", R"({"exp":"2024-06-01T11:00:00Z","uid":"42","jti":"ab"})",
       &ErrExpired},
      {"issued in the future", claims(kFuture, kPast, kFuture), &ErrIssuedLater},
      {"not valid yet", claims(kPast, kFuture, kFuture), &ErrNotYetValid},
      {"issued a millisecond later", claims("2024-06-01T12:00:00.001Z", kPast, kFuture),
       &ErrIssuedLater},
      {"valid a millisecond later", claims(kPast, "2024-06-01T12:00:00.001Z", kFuture),
       &ErrNotYetValid},
      {"iat checked before nbf", claims(kFuture, kFuture, kFuture), &ErrIssuedLater},
      {"exp missing",
       R"({"iat":"2024-06-01T11:00:00Z","nbf":"2024-06-01T11:00:00Z",)"
       R"("uid":"42","jti":"ab"})",
       &ErrMissingTimeClaim},
      {"exp a number", R"({"exp":1717243200,"uid":"42","jti":"ab"})", &ErrInvalidTime},
      {"exp unreadable", claims(kPast, kPast, "tomorrow"), &ErrInvalidTime},
      // Read with wrapping nanoseconds this exp would lie in 2029.
      {"exp beyond the clock", claims(kPast, kPast, "2614-07-01T00:00:00Z"), &ErrInvalidTime},
      {"iat missing",
       R"({"exp":"2024-06-01T13:00:00Z","nbf":"2024-06-01T11:00:00Z",)"
       R"("uid":"42","jti":"ab"})",
       &ErrMissingTimeClaim},
      {"nbf unreadable", claims(kPast, "2024-06-01", kFuture), &ErrInvalidTime},
      {"uid missing", claims(kPast, kPast, kFuture, R"("jti":"ab")"), &ErrMissingUID},
      {"uid a number", claims(kPast, kPast, kFuture, R"("uid":42,"jti":"ab")"), &ErrMissingUID},
      {"uid checked before jti", claims(kPast, kPast, kFuture, R"("x":1)"), &ErrMissingUID},
      {"jti missing", claims(kPast, kPast, kFuture, R"("uid":"42")"), &ErrMissingJTI},
      {"jti null", claims(kPast, kPast, kFuture, R"("uid":"42","jti":null)"), &ErrMissingJTI},
      {"claims an array", "[]", &ErrClaimsNotObject},
      {"claims not JSON", "uid=42", &ErrClaimsNotObject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The claims are sealed under the right key, so decryption succeeds and the error comes from
    // the claim checks.
    auto got = VerifyToken(TestKey(), Craft(c.claims), now);
    if (c.want == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      // These are the ids in the default rest, so a row that is meant to verify must keep them.
      EXPECT_EQ(got->UserID, "42");
      EXPECT_EQ(got->JTI, "ab");
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(errors::Is(got.error(), *c.want)) << got.error().Message();
  }
}

TEST(VerifyToken, ExpiresAfterSevenDays) {
  const Key key = TestKey();
  // A whole second, so the stored times equal the real ones. With a fraction of .5 the token would
  // end half a second before the seven days were up.
  const Time now = sys_days(2024y / 6 / 1);
  auto token = IssueToken(key, kUserID, kJTI, now);
  ASSERT_TRUE(token.has_value());
  // The last instant at which the token is good: expiry needs a time later than exp, not equal to
  // it.
  EXPECT_TRUE(VerifyToken(key, *token, now + 604800s).has_value());
  // The claims hold whole seconds; the clock does not.
  for (Time at : {now + 604800s + 1ms, now + 604801s}) {
    auto late = VerifyToken(key, *token, at);
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(errors::Is(late.error(), ErrExpired));
  }
  // iat and nbf hold the same time here, and iat is checked first, hence ErrIssuedLater below.
  auto early = VerifyToken(key, *token, now - 1s);
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(errors::Is(early.error(), ErrIssuedLater));
}

TEST(VerifyToken, ChecksTimesAgainstTheClock) {
  const Key key = TestKey();
  const Time now = system_clock::now();
  struct Case {
    const char* name;
    Time issued;
    const errors::Error* want;  // null: verifies
  };
  // exp is the issue time plus kLifetime, so the first token ends at now + 1 min and the second
  // ended at now - 1 min. The minute leaves room for the time the test itself takes.
  const Case cases[] = {
      {"a minute left", now - kLifetime + 1min, nullptr},
      {"expired a minute ago", now - kLifetime - 1min, &ErrExpired},
      {"issued a minute ahead", now + 1min, &ErrIssuedLater},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The overload without a time is the one under test; it reads the clock itself.
    auto got = VerifyToken(key, *IssueToken(key, kUserID, kJTI, c.issued));
    if (c.want == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(errors::Is(got.error(), *c.want)) << got.error().Message();
  }
}

TEST(VerifyToken, RejectsForeignAndTamperedTokens) {
  const Key key = TestKey();
  const std::string token = *IssueToken(key, kUserID, kJTI);
  const std::string body = token.substr(9);
  Key other = key;
  // Changes a single bit, in the last byte, so a key compared or loaded only in part would show
  // up.
  other[31] ^= 0x80;

  struct Case {
    std::string name;
    Key key;
    std::string raw;
  };
  // The header rows keep the genuine payload and alter only the text before it. The footer and
  // assertion rows encrypt the genuine claims again under the right key, so only the added input
  // can cause the refusal.
  const Case cases[] = {
      {"other key", other, token},
      {"public purpose", key, "v4.public." + body},
      {"other version", key, "v3.local." + body},
      {"changed header", key, "v4.locaL." + body},
      {"with a footer", key, *paseto::Encrypt(key, *paseto::Decrypt(key, token), "kid")},
      {"with an implicit assertion", key,
       *paseto::Encrypt(key, *paseto::Decrypt(key, token), "", "ctx")},
      {"empty", key, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the failure is checked; which error each row gives is left open.
    EXPECT_FALSE(VerifyToken(c.key, c.raw).has_value());
  }
}

TEST(VerifyToken, EveryChangedPayloadByteFails) {
  const Key key = TestKey();
  const std::string token = *IssueToken(key, kUserID, kJTI);
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The change is made to decoded bytes and not to the text, because the last base64 character can
  // carry bits that belong to no byte.
  const std::string body = token.substr(9);
  // Decoded data is shorter than its base64 text, so this is large enough; len then gives the true
  // size for the resize.
  std::string raw(body.size(), '\0');
  std::size_t len = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), body.data(),
                              body.size(), nullptr, &len, nullptr, kVariant),
            0);
  raw.resize(len);
  // The decoded bytes are the nonce, the ciphertext and the tag in turn, so a change in each of
  // the three parts is tried.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::string changed = raw;
    // Flips one bit, so the byte is sure to differ from the original.
    changed[i] = static_cast<char>(changed[i] ^ 0x20);
    std::string text(sodium_base64_ENCODED_LEN(changed.size(), kVariant), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<unsigned char*>(changed.data()),
                      changed.size(), kVariant);
    // The encoded length includes a closing NUL. Left in, it would be a stray byte in the token,
    // and the refusal would no longer prove that the changed byte was noticed.
    text.pop_back();
    EXPECT_FALSE(VerifyToken(key, "v4.local." + text).has_value()) << "byte " << i;
  }
}

}  // namespace
}  // namespace botshelf::token
