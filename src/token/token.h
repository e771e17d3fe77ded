#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/paseto/paseto.h"
#include "token/rfc3339.h"

// Session tokens: encrypted, self-expiring pointers to a stored session.
namespace botshelf::token {

using Key = paseto::Key;

inline constexpr std::size_t kKeySize = paseto::kKeySize;
inline constexpr std::chrono::seconds kLifetime{7 * 24 * 60 * 60};

struct Claims {
  std::string UserID;
  std::string JTI;
};

inline const errors::Error ErrHexOddLength = errors::New("hex: odd length hex string");
inline const errors::Error ErrHexInvalidByte = errors::New("hex: invalid byte");
inline const errors::Error ErrKeyLength = errors::New("key length incorrect");

inline const errors::Error ErrClaimsNotObject = errors::New("token claims are not a JSON object");
inline const errors::Error ErrMissingTimeClaim = errors::New("time claim missing");
inline const errors::Error ErrExpired = errors::New("this token has expired");
inline const errors::Error ErrIssuedLater =
    errors::New("the ValidAt time is before this token was issued");
inline const errors::Error ErrNotYetValid =
    errors::New("the ValidAt time is before this token's not before time");
inline const errors::Error ErrPastExpiry =
    errors::New("the ValidAt time is after this token expires");
inline const errors::Error ErrMissingUID = errors::New("missing uid claim");
inline const errors::Error ErrMissingJTI = errors::New("missing jti claim");

// Decodes 64 hexadecimal digits (either case) into a key. Text that is not hexadecimal fails
// with ErrHexInvalidByte or ErrHexOddLength; a decoded length other than 32 bytes with
// ErrKeyLength as "key length incorrect (N), expected 32".
errors::Result<Key> KeyFromHex(std::string_view h);

// A token naming session `jti` of user `user_id`, valid from `now` for kLifetime.
errors::Result<std::string> IssueToken(const Key& key, std::string_view user_id,
                                       std::string_view jti);
errors::Result<std::string> IssueToken(const Key& key, std::string_view user_id,
                                       std::string_view jti, Time now);

// Authenticates and decrypts `raw` and checks its times against `now` (the clock when not
// given). Callers only learn whether it failed; the texts are for tests and debugging.
errors::Result<Claims> VerifyToken(const Key& key, std::string_view raw);
errors::Result<Claims> VerifyToken(const Key& key, std::string_view raw, Time now);

}  // namespace botshelf::token
