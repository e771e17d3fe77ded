/*
 * Checks the token code against published-style vectors from a JSON file and against tokens that
 * the tests make and then damage. The helpers use libsodium's own hex and Base64 functions, so the
 * hand-written codec is measured against an independent one. Tests that need a repeatable token
 * pass a fixed nonce, and the others let Encrypt draw one. Most rejection tests also compare the
 * error, which shows that the intended check refused the token and not an earlier one.
 */
#include "platform/paseto/paseto.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace botshelf::paseto {
namespace {

std::string Unhex(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  std::size_t len = 0;
  EXPECT_EQ(sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(),
                           hex.size(), nullptr, &len, nullptr),
            0)
      << hex;
  out.resize(len);
  return out;
}

// A wrong length is reported but does not stop the helper, since ASSERT macros need a void
// function. The copy is therefore limited to the shorter size, and missing bytes stay zero.
template <class Array>
Array ArrayFromHex(std::string_view hex) {
  std::string bytes = Unhex(hex);
  Array out{};
  EXPECT_EQ(bytes.size(), out.size()) << hex;
  std::memcpy(out.data(), bytes.data(), std::min(bytes.size(), out.size()));
  return out;
}

std::string B64(std::string_view bin) {
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The length macro counts the terminating zero that sodium_bin2base64 writes, which is why the
  // last byte is cut off below.
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()),
                    bin.size(), kVariant);
  out.resize(out.size() - 1);
  return out;
}

std::string UnB64(std::string_view text) {
  // Decoded data is shorter than its text, so the text's size is enough room. The real length
  // comes back in len.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                              text.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_URLSAFE_NO_PADDING),
            0);
  out.resize(len);
  return out;
}

const Key kKey =
    ArrayFromHex<Key>("707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f");

// A field that is missing or not a string, such as a JSON null, reads as empty text. The callers
// rely on this for optional fields.
std::string Str(const boost::json::object& o, std::string_view name) {
  const boost::json::value* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

class Vectors : public ::testing::Test {
 protected:
  // Reads the file again for each test. A failed ASSERT here keeps the test body from running, and
  // malformed JSON or a missing "tests" entry ends the test with an exception.
  void SetUp() override {
    const std::filesystem::path file = BOTSHELF_PASETO_VECTORS;
    std::ifstream in(file);
    // The vectors are part of the checkout; without them the suite must not pass quietly.
    ASSERT_TRUE(in) << "test vectors not found at " << file.string();
    std::stringstream text;
    text << in.rdbuf();
    tests_ = boost::json::parse(text.str()).as_object().at("tests").as_array();
  }

  boost::json::array tests_;
};

// Encryption can be compared byte for byte only because the vector's own nonce is passed in; a
// random one would give a different token each time.
TEST_F(Vectors, LocalVectorsDecryptAndEncryptExactly) {
  // Counts the vectors that were really used. If the name prefix matched nothing, the loop would
  // check nothing, and only the count would reveal it.
  int seen = 0;
  for (const auto& entry : tests_) {
    const auto& t = entry.as_object();
    std::string name = Str(t, "name");
    if (!name.starts_with("4-E-")) continue;
    ++seen;
    SCOPED_TRACE(name);
    Key key = ArrayFromHex<Key>(Str(t, "key"));
    Nonce nonce = ArrayFromHex<Nonce>(Str(t, "nonce"));
    std::string token = Str(t, "token");
    std::string payload = Str(t, "payload");
    std::string footer = Str(t, "footer");
    std::string implicit = Str(t, "implicit-assertion");

    auto decrypted = Decrypt(key, token, footer, implicit);
    ASSERT_TRUE(decrypted.has_value()) << decrypted.error().Message();
    EXPECT_EQ(*decrypted, payload);

    auto encrypted = Encrypt(key, payload, footer, implicit, nonce);
    ASSERT_TRUE(encrypted.has_value()) << encrypted.error().Message();
    EXPECT_EQ(*encrypted, token);
  }
  EXPECT_GT(seen, 0) << "no local vectors in the file";
}

TEST_F(Vectors, FailureVectorsAreRejected) {
  int seen = 0;
  for (const auto& entry : tests_) {
    const auto& t = entry.as_object();
    std::string name = Str(t, "name");
    if (!name.starts_with("4-F-")) continue;
    ++seen;
    SCOPED_TRACE(name);
    // Vectors meant for the public purpose carry no symmetric key; a local decoder given
    // either the usual local key or the signing seed must still refuse them.
    std::vector<Key> keys = {kKey};
    // A vector's own key replaces the usual one, while a signing seed is tried in addition to
    // whatever is already in the list.
    if (std::string hex = Str(t, "key"); !hex.empty()) keys = {ArrayFromHex<Key>(hex)};
    if (std::string seed = Str(t, "secret-key-seed"); !seed.empty()) {
      keys.push_back(ArrayFromHex<Key>(seed));
    }
    for (const Key& key : keys) {
      auto got = Decrypt(key, Str(t, "token"), Str(t, "footer"), Str(t, "implicit-assertion"));
      EXPECT_FALSE(got.has_value()) << "decrypted to " << *got;
    }
  }
  EXPECT_GT(seen, 0) << "no failure vectors in the file";
}

TEST(PreAuthEncode, KnownEncodings) {
  using namespace std::string_literals;
  // The expected strings need the s suffix: as plain literals they would end at their first zero
  // byte. No pieces gives just the count, 8 bytes; one empty piece gives count and length, 16
  // bytes.
  EXPECT_EQ(PreAuthEncode({}), "\0\0\0\0\0\0\0\0"s);
  EXPECT_EQ(PreAuthEncode({""}), "\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"s);
  EXPECT_EQ(PreAuthEncode({"test"}), "\x01\0\0\0\0\0\0\0\x04\0\0\0\0\0\0\0test"s);
  std::string long_piece(300, 'x');
  // Bytes 8 to 15 hold the first piece's length. 300 is 0x012c, so it spans two bytes and shows
  // that the low byte comes first.
  EXPECT_EQ(PreAuthEncode({long_piece}).substr(8, 8), "\x2c\x01\0\0\0\0\0\0"s);
}

TEST(Encrypt, RoundTripWithFreshNonces) {
  // Lengths cover every remainder of the Base64 grouping in body and footer.
  const std::string text = "{\"a\":\"0123456789\"}";
  // Payloads of 0 to 5 bytes make bodies of 64 to 69 bytes, which leave remainders 1, 2, 0, 1, 2,
  // 0 when divided by three. The footer lengths run through 1, 2, 3 twice.
  for (std::size_t n = 0; n <= 5; ++n) {
    std::string_view payload(text.data(), n);
    std::string footer = text.substr(0, n % 3 + 1);
    SCOPED_TRACE(n);
    auto a = Encrypt(kKey, payload, footer, "ctx");
    auto b = Encrypt(kKey, payload, footer, "ctx");
    ASSERT_TRUE(a.has_value() && b.has_value());
    // Key, payload, footer and assertion are equal, so only a different nonce can make the tokens
    // differ.
    EXPECT_NE(*a, *b) << "nonce reused";
    EXPECT_TRUE(a->starts_with("v4.local."));
    EXPECT_TRUE(a->ends_with("." + B64(footer)));
    for (const std::string& token : {*a, *b}) {
      auto got = Decrypt(kKey, token, footer, "ctx");
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, payload);
    }
  }
}

TEST(Encrypt, NoFooterMeansNoFooterSection) {
  auto token = Encrypt(kKey, "hello");
  ASSERT_TRUE(token.has_value());
  // The search starts after the header, which contains dots of its own.
  EXPECT_EQ(token->find('.', std::string_view("v4.local.").size()), std::string::npos);
}

TEST(Decrypt, RejectsMalformedAndForgedTokens) {
  Nonce nonce{};
  // The body is 32 + 7 + 32 = 71 bytes, or 95 characters, and several cases below depend on that
  // length.
  const std::string good = *Encrypt(kKey, "payload", "", "", nonce);
  const std::string with_footer = *Encrypt(kKey, "payload", "kid", "", nonce);
  const std::string body = good.substr(9);
  const std::string raw = UnB64(body);
  Key other = kKey;
  // A single differing bit in the key must be enough to fail authentication.
  other[0] ^= 1;

  struct Case {
    const char* name;
    std::string token;
    std::string footer;
    std::string implicit;
    Key key;
    const errors::Error& want;
  };
  // Each case is built to get past the checks before the one it names. Adding "=" gives 96
  // characters, a valid length, so only the alphabet test can refuse it; adding "AA" gives 97,
  // which leaves a remainder of 1. Cutting the raw body to 63 bytes puts it one below the minimum.
  // The swapped-in footer equals the expected one, so the refusal is left to the tag.
  const Case cases[] = {
      {"empty", "", "", "", kKey, ErrInvalidHeader},
      {"public purpose", "v4.public." + body, "", "", kKey, ErrInvalidHeader},
      {"other version", "v3.local." + body, "", "", kKey, ErrInvalidHeader},
      {"upper-case header", "V4.LOCAL." + body, "", "", kKey, ErrInvalidHeader},
      {"header without dot", "v4.local" + body, "", "", kKey, ErrInvalidHeader},
      {"padding", good + "=", "", "", kKey, ErrInvalidEncoding},
      {"standard alphabet", "v4.local." + std::string(body).replace(0, 1, "+"), "", "", kKey,
       ErrInvalidEncoding},
      {"whitespace", "v4.local. " + body, "", "", kKey, ErrInvalidEncoding},
      {"impossible length", good + "AA", "", "", kKey, ErrInvalidEncoding},
      {"empty footer section", good + ".", "", "", kKey, ErrInvalidEncoding},
      {"bad footer encoding", good + ".a=", "a", "", kKey, ErrInvalidEncoding},
      {"too short", "v4.local." + B64(raw.substr(0, 63)), "", "", kKey, ErrTokenTooShort},
      {"unexpected footer", with_footer, "", "", kKey, ErrFooterMismatch},
      {"missing footer", good, "kid", "", kKey, ErrFooterMismatch},
      {"other footer", with_footer, "kix", "", kKey, ErrFooterMismatch},
      {"shorter footer", with_footer, "ki", "", kKey, ErrFooterMismatch},
      // The byte after a short footer's last one is its terminator: only the lengths differ.
      {"longer footer", with_footer, std::string("kid\0", 4), "", kKey, ErrFooterMismatch},
      {"footer swapped in", good + "." + B64("kid"), "kid", "", kKey, ErrInvalidTag},
      {"other implicit assertion", good, "", "ctx", kKey, ErrInvalidTag},
      {"other key", good, "", "", other, ErrInvalidTag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Decrypt(c.key, c.token, c.footer, c.implicit);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(errors::Is(got.error(), c.want)) << got.error().Message();
  }
}

TEST(Decrypt, NonCanonicalTrailingBitsAreRejected) {
  // A body of 71 bytes ends in 3 characters whose last carries 2 unused bits, one of 67 bytes
  // in 2 characters whose last carries 4. Setting one of them leaves the decoded bytes
  // unchanged, so only the canonical-encoding check can refuse it.
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  struct Case {
    std::string_view payload;
    std::size_t remainder;
    int unused_bits;
  };
  // The payloads fix the lengths: 7 bytes make a body of 71 and 95 characters, remainder 3; 3
  // bytes make a body of 67 and 90 characters, remainder 2.
  for (const Case& c : {Case{"1234567", 3, 2}, Case{"123", 2, 4}}) {
    const std::string good = *Encrypt(kKey, c.payload, "", "", Nonce{});
    ASSERT_EQ(good.substr(9).size() % 4, c.remainder);
    for (int bit = 0; bit < c.unused_bits; ++bit) {
      SCOPED_TRACE(::testing::Message() << c.payload << " bit " << bit);
      std::string token = good;
      // Works on the character's 6-bit value. The unused bits are zero in a good token, so the XOR
      // sets exactly one: with four unused bits, a value of 16 becomes 17, 18, 20 or 24.
      token.back() = kAlphabet[kAlphabet.find(token.back()) ^ (1 << bit)];
      auto got = Decrypt(kKey, token);
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(errors::Is(got.error(), ErrInvalidEncoding)) << got.error().Message();
    }
  }
}

TEST(Decrypt, CharactersOutsideTheAlphabetAreRejectedAnywhere) {
  const std::string good = *Encrypt(kKey, "1234567", "", "", Nonce{});
  const std::string body = good.substr(9);
  // With 95 characters, positions 0 to 91 go through the decoder's four-character loop and the
  // last three through its tail, so both paths meet each bad character.
  for (std::size_t i = 0; i < body.size(); ++i) {
    // A dot is left out because it would start a footer. The byte 0x80 is negative where char is
    // signed and so tests the table index; the zero byte shows that decoding goes by length.
    for (char bad : {'+', '/', '=', ' ', '\0', '\x80'}) {
      std::string changed = body;
      changed[i] = bad;
      auto got = Decrypt(kKey, "v4.local." + changed);
      ASSERT_FALSE(got.has_value()) << "position " << i << " char " << int(bad);
      EXPECT_TRUE(errors::Is(got.error(), ErrInvalidEncoding))
          << "position " << i << " char " << int(bad) << ": " << got.error().Message();
    }
  }
}

TEST(Decrypt, EveryChangedByteFailsAuthentication) {
  const std::string good = *Encrypt(kKey, "{\"uid\":\"1\"}", "kid", "");
  // The second dot ends the body, so its position minus the 9 header characters is the body's
  // length.
  const std::string raw = UnB64(good.substr(9, good.find('.', 9) - 9));
  // The 75 bytes are the nonce at 0 to 31, the ciphertext at 32 to 42 and the tag at 43 to 74, so
  // the loop damages each part in turn.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::string changed = raw;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    // Encoding the changed bytes anew keeps the text canonical, and the length and footer stay as
    // they were. The tag is then the only check left to fail.
    auto got = Decrypt(kKey, "v4.local." + B64(changed) + "." + B64("kid"), "kid");
    ASSERT_FALSE(got.has_value()) << "byte " << i;
    EXPECT_TRUE(errors::Is(got.error(), ErrInvalidTag)) << "byte " << i;
  }
}

}  // namespace
}  // namespace botshelf::paseto
