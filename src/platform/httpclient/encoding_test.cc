/*
 * Pins the exact output of the Basic authorization value, Base64 and the form escapers against
 * fixed strings. The table-driven cases stream their input into the failure message, so a broken
 * row can be told apart. The form tests cover escaping of single texts first, then the order of
 * whole pairs.
 */
#include <gtest/gtest.h>

#include "platform/httpclient/auth.h"
#include "platform/httpclient/form.h"

namespace botshelf::httpclient {
namespace {

TEST(BasicAuthTest, EncodesIdColonSecretUnescaped) {
  struct Case {
    std::string user, password, want;
  };
  const Case cases[] = {
      {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},  // RFC 7617's example
      {"ab", "c", "Basic YWI6Yw=="},
      {"abc", "", "Basic YWJjOg=="},
      {"a", "bcd", "Basic YTpiY2Q="},
      {"1234", "s3cr%t+/=", "Basic MTIzNDpzM2NyJXQrLz0="},  // nothing percent- or form-escaped
      {"\xC3\xA9", "p:w", "Basic w6k6cDp3"},                // raw UTF-8, colon in the secret
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BasicAuth(c.user, c.password), c.want) << c.user << ":" << c.password;
  }
}

TEST(Base64Test, PadsToFullQuads) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  // The explicit length keeps the zero byte, at which a plain C string would end. The 24 bits
  // split into 63, 63, 56 and 0, which covers "/" and a final "A" that is data, not padding.
  EXPECT_EQ(Base64Encode(std::string("\xFF\xFE\x00", 3)), "//4A");
}

TEST(FormTest, Escaping) {
  struct Case {
    std::string in, query, path;
  };
  const Case cases[] = {
      {"identify email", "identify+email", "identify%20email"},
      {"http://localhost:8080/auth/callback", "http%3A%2F%2Flocalhost%3A8080%2Fauth%2Fcallback",
       "http%3A%2F%2Flocalhost%3A8080%2Fauth%2Fcallback"},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"a+b&c=d%e", "a%2Bb%26c%3Dd%25e", "a%2Bb%26c%3Dd%25e"},
      {"\xC3\xA9\x01", "%C3%A9%01", "%C3%A9%01"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
  }
}

TEST(FormTest, EncodesKeysInByteOrder) {
  // "B" (0x42) sorts before "a" (0x61), and a=2 stays ahead of a=1 because values take no part in
  // the order.
  EXPECT_EQ(EncodeForm({{"state", "s 1"}, {"b", ""}, {"a", "2"}, {"B", "x"}, {"a", "1"}}),
            "B=x&a=2&a=1&b=&state=s+1");
  EXPECT_EQ(EncodeForm({}), "");

  // Past the size where a sort would insert each pair in place, equal keys still keep their
  // order.
  FormValues many;
  std::string want;
  for (int i = 0; i < 40; ++i) {
    // Keys alternate k, j, k, j, so sorting has to move pairs, while the rising numbers reveal any
    // swap among the 20 pairs of one key.
    many.emplace_back(i % 2 == 0 ? "k" : "j", std::to_string(i));
  }
  for (int i = 1; i < 40; i += 2) want += "j=" + std::to_string(i) + "&";
  for (int i = 0; i < 40; i += 2) want += "k=" + std::to_string(i) + "&";
  want.pop_back();
  EXPECT_EQ(EncodeForm(many), want);
}

}  // namespace
}  // namespace botshelf::httpclient
