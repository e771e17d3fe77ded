/*
 * Issues and verifies encrypted tokens whose payload is a small JSON object of three times and two
 * ids. Issuing writes the claims and encrypts them; verifying decrypts, parses, then checks exp,
 * iat, nbf, uid and jti in that order and stops at the first failure. The times travel as RFC 3339
 * text and lose their fractions of a second on the way. Both directions need the same key, which
 * KeyFromHex can decode from text.
 */
#include "token/token.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "platform/ascii.h"
#include "platform/json/writer.h"
#include "platform/timetext/timetext.h"

namespace botshelf::token {
namespace {

// Taking an unsigned char keeps c >> 4 within 0 to 15: 0xc3 gives the digits 12 and 3, so "0xc3".
std::string HexByte(unsigned char c) {
  constexpr char kDigits[] = "0123456789abcdef";
  return {'0', 'x', kDigits[c >> 4], kDigits[c & 15]};
}

errors::Error InvalidByte(std::string_view h, std::size_t i) {
  return errors::Error::Wrap(ErrHexInvalidByte, "hex: invalid byte " +
                                                    HexByte(static_cast<unsigned char>(h[i])) +
                                                    " at offset " + std::to_string(i));
}

void AppendTimeClaim(json::Writer& w, std::string_view name, Time t, std::chrono::minutes offset) {
  w.Key(name);
  std::string text;
  timetext::AppendRFC3339(text, t, offset);
  w.String(text);
}

// The claim's name is put in front of each error, since the parser's own message cannot tell which
// of the three times was bad.
errors::Result<Time> ReadTimeClaim(const boost::json::object& claims, std::string_view name) {
  const boost::json::value* v = claims.if_contains(name);
  if (v == nullptr) {
    return errors::Fail(
        errors::Error::Wrap(ErrMissingTimeClaim, std::string(name) + " claim is missing"));
  }
  if (!v->is_string()) {
    return errors::Fail(
        errors::Error::Wrap(ErrInvalidTime, std::string(name) + " claim is not a time string"));
  }
  auto t = ParseRFC3339(v->get_string());
  if (!t) return errors::Fail(errors::Wrap(std::string(name) + " claim", t.error()));
  return t;
}

// Null means absent or not a string; callers report both as missing. The pointer leads into claims
// and is valid only as long as they are.
const boost::json::string* StringClaim(const boost::json::object& claims, std::string_view name) {
  const boost::json::value* v = claims.if_contains(name);
  return v != nullptr ? v->if_string() : nullptr;
}

}  // namespace

errors::Result<Key> KeyFromHex(std::string_view h) {
  // Bytes are checked before the length, so a bad digit in text of odd length is reported as
  // ErrHexInvalidByte.
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (ascii::HexValue(h[i]) < 0) return errors::Fail(InvalidByte(h, i));
  }
  if (h.size() % 2 != 0) return errors::Fail(ErrHexOddLength);
  if (h.size() / 2 != kKeySize) {
    return errors::Fail(
        errors::Error::Wrap(ErrKeyLength, "key length incorrect (" + std::to_string(h.size() / 2) +
                                              "), expected " + std::to_string(kKeySize)));
  }
  Key key;
  for (std::size_t i = 0; i < kKeySize; ++i) {
    // The high half comes first: '8' and 'f' give 8 << 4 | 15 = 0x8f. The loop above has ruled out
    // negative digit values.
    key[i] =
        static_cast<std::uint8_t>(ascii::HexValue(h[2 * i]) << 4 | ascii::HexValue(h[2 * i + 1]));
  }
  return key;
}

errors::Result<std::string> IssueToken(const Key& key, std::string_view user_id,
                                       std::string_view jti) {
  return IssueToken(key, user_id, jti, std::chrono::system_clock::now());
}

errors::Result<std::string> IssueToken(const Key& key, std::string_view user_id,
                                       std::string_view jti, Time now) {
  // Each time with the zone's offset at that time: summer time may begin or end in between.
  const std::chrono::minutes offset = LocalOffset(now);
  std::string claims;
  // In compact form the braces, names and three 25-byte times take 121 bytes, so 160 plus the ids
  // avoids regrowth unless an id needs escaping.
  claims.reserve(160 + user_id.size() + jti.size());
  json::Writer w(claims);
  w.BeginObject();
  AppendTimeClaim(w, "exp", now + kLifetime, LocalOffset(now + kLifetime));
  AppendTimeClaim(w, "iat", now, offset);
  w.Key("jti").String(jti);
  AppendTimeClaim(w, "nbf", now, offset);
  w.Key("uid").String(user_id);
  w.EndObject();
  return paseto::Encrypt(key, claims);
}

errors::Result<Claims> VerifyToken(const Key& key, std::string_view raw) {
  return VerifyToken(key, raw, std::chrono::system_clock::now());
}

errors::Result<Claims> VerifyToken(const Key& key, std::string_view raw, Time now) {
  auto payload = paseto::Decrypt(key, raw);
  if (!payload) return errors::Fail(payload.error());

  // Our own claims fit in the stack buffer, so parsing does not touch the heap.
  unsigned char buffer[2048];
  boost::json::monotonic_resource resource(buffer, sizeof(buffer));
  boost::system::error_code ec;
  // Declared after the buffer and the resource so that it is destroyed before them; its contents
  // live in their memory.
  boost::json::value parsed = boost::json::parse(*payload, ec, &resource);
  if (ec) {
    return errors::Fail(
        errors::Error::Wrap(ErrClaimsNotObject, "token claims are not JSON: " + ec.message()));
  }
  const boost::json::object* claims = parsed.if_object();
  if (claims == nullptr) return errors::Fail(ErrClaimsNotObject);

  auto exp = ReadTimeClaim(*claims, "exp");
  if (!exp) return errors::Fail(exp.error());
  // A token still passes at exactly exp. This runs before iat is read, so an expired token reports
  // ErrExpired even when later claims are missing.
  if (now > *exp) return errors::Fail(ErrExpired);

  auto iat = ReadTimeClaim(*claims, "iat");
  if (!iat) return errors::Fail(iat.error());
  // There is no leeway for clocks that disagree. A token checked at once on the issuing clock
  // passes, since its iat was cut down to the whole second.
  if (now < *iat) return errors::Fail(ErrIssuedLater);
  auto nbf = ReadTimeClaim(*claims, "nbf");
  if (!nbf) return errors::Fail(nbf.error());
  if (now < *nbf) return errors::Fail(ErrNotYetValid);
  // With one clock reading this repeats the expiry rule above and cannot fail; it stays so that
  // the validity rules read as a whole, each with its own error.
  if (now > *exp) return errors::Fail(ErrPastExpiry);

  const boost::json::string* uid = StringClaim(*claims, "uid");
  if (uid == nullptr) return errors::Fail(ErrMissingUID);
  const boost::json::string* jti = StringClaim(*claims, "jti");
  if (jti == nullptr) return errors::Fail(ErrMissingJTI);
  // The strings are copied because uid and jti point into parsed, which ends with this call.
  return Claims{.UserID = std::string(*uid), .JTI = std::string(*jti)};
}

}  // namespace botshelf::token
