#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

// PASETO version 4, local purpose: XChaCha20 encryption with a keyed BLAKE2b MAC over the
// pre-authentication encoding of header, nonce, ciphertext, footer and implicit assertion.
namespace botshelf::paseto {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 32;
inline constexpr std::size_t kTagSize = 32;
inline constexpr std::string_view kLocalHeader = "v4.local.";

using Key = std::array<std::uint8_t, kKeySize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;

inline const errors::Error ErrInvalidHeader = errors::New("paseto: invalid token header");
inline const errors::Error ErrInvalidEncoding = errors::New("paseto: invalid token encoding");
inline const errors::Error ErrTokenTooShort = errors::New("paseto: token too short");
inline const errors::Error ErrFooterMismatch = errors::New("paseto: token footer does not match");
inline const errors::Error ErrInvalidTag = errors::New("paseto: invalid authentication tag");
inline const errors::Error ErrCryptoInit = errors::New("paseto: libsodium failed to initialise");

// Encrypts `payload` under `key` with a fresh random nonce. The footer, when non-empty, is
// appended to the token in the clear but authenticated; the implicit assertion is
// authenticated and never part of the token.
errors::Result<std::string> Encrypt(const Key& key, std::string_view payload,
                                    std::string_view footer = {}, std::string_view implicit = {});

// As above with a caller-chosen nonce. Reusing a nonce under one key breaks the encryption;
// this exists for reproducible tokens in tests.
errors::Result<std::string> Encrypt(const Key& key, std::string_view payload,
                                    std::string_view footer, std::string_view implicit,
                                    const Nonce& nonce);

// Authenticates and decrypts a "v4.local." token and returns its payload. The token's footer
// must equal `footer` exactly (a token without footer matches only an empty one), and the
// implicit assertion must be the one it was made with.
errors::Result<std::string> Decrypt(const Key& key, std::string_view token,
                                    std::string_view footer = {}, std::string_view implicit = {});

// Writes the pre-authentication encoding of `pieces` (exposed for tests).
std::string PreAuthEncode(std::initializer_list<std::string_view> pieces);

}  // namespace botshelf::paseto
