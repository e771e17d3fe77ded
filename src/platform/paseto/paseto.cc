/*
 * Turns a payload into a token made of a header, a Base64 body and an optional Base64 footer, and
 * back again. The body is nonce, ciphertext and tag in one run of bytes. Both directions call
 * SplitKey to derive subkeys from the long-term key and the token's nonce, and both compute the
 * tag over the ciphertext. Encrypt therefore encrypts before it tags, and Decrypt compares the tag
 * before it decrypts. Every entry point that uses the cipher first makes sure that libsodium is
 * initialised.
 */
#include "platform/paseto/paseto.h"

#include <sodium.h>

#include <cstring>

namespace botshelf::paseto {
namespace {

// These labels keep the derived keys apart: both hashes take the same key and nonce, so the label
// must differ for the encryption and authentication keys to be unrelated.
constexpr std::string_view kEncryptionKeyInfo = "paseto-encryption-key";
constexpr std::string_view kAuthKeyInfo = "paseto-auth-key-for-aead";
constexpr std::size_t kEncryptionKeySize = crypto_stream_xchacha20_KEYBYTES;
constexpr std::size_t kStreamNonceSize = crypto_stream_xchacha20_NONCEBYTES;
constexpr std::size_t kAuthKeySize = 32;

// SplitKey cuts one 56-byte hash into a 32-byte key and a 24-byte stream nonce. Other sizes would
// change the derived bytes and so the token format, which is why they stop the build.
static_assert(kEncryptionKeySize + kStreamNonceSize == 56);

// sodium_init gives 0 the first time, 1 when it was already done and -1 on failure, so 1 counts as
// success. A failure is remembered as well and is not retried.
bool SodiumReady() {
  // sodium_init is itself safe to call from several threads; the static makes later calls free.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Little-endian 64-bit length with the top bit cleared, as the encoding requires.
std::array<unsigned char, 8> LE64(std::uint64_t n) {
  std::array<unsigned char, 8> out;
  for (std::size_t i = 0; i < 8; ++i) {
    // By the eighth round only the top byte is left in n, so masking with 127 clears bit 63 of the
    // original. A length of 300, or 0x12c, comes out as 2c 01 and six zero bytes.
    if (i == 7) n &= 127;
    out[i] = static_cast<unsigned char>(n & 255);
    n >>= 8;
  }
  return out;
}

// Feeds the pre-authentication encoding of `pieces` to `sink`, so the MAC can hash it
// without building the whole buffer.
template <class Sink>
void EncodePieces(std::initializer_list<std::string_view> pieces, Sink&& sink) {
  // The count and the length before each piece make the encoding unambiguous. Without them {"ab",
  // "c"} and {"a", "bc"} would hash alike, and bytes could move between footer and assertion
  // unnoticed.
  auto count = LE64(pieces.size());
  sink(count.data(), count.size());
  for (std::string_view piece : pieces) {
    auto len = LE64(piece.size());
    sink(len.data(), len.size());
    sink(Bytes(piece), piece.size());
  }
}

// Holds the keys for a single token. The members start out uninitialised, so SplitKey must fill
// them before use. The destructor wipes them on every return path, including a failed tag check.
struct SubKeys {
  unsigned char encryption[kEncryptionKeySize];
  unsigned char stream_nonce[kStreamNonceSize];
  unsigned char auth[kAuthKeySize];

  ~SubKeys() { sodium_memzero(this, sizeof(*this)); }
};

// Hashes info followed by the nonce under key. The nonce pointer must lead to kNonceSize bytes.
// BLAKE2b mixes the output length into its start state, so out_len must be the same for init and
// final, and a shorter output is not a prefix of a longer one.
void KeyedHash(unsigned char* out, std::size_t out_len, const Key& key, std::string_view info,
               const unsigned char* nonce) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, key.data(), key.size(), out_len);
  crypto_generichash_update(&state, Bytes(info), info.size());
  crypto_generichash_update(&state, nonce, kNonceSize);
  crypto_generichash_final(&state, out, out_len);
  sodium_memzero(&state, sizeof(state));
}

// The 32-byte token nonce is not given to XChaCha20, which takes 24 bytes; it only feeds the
// hashes. Bytes 0 to 31 of the first hash become the encryption key and bytes 32 to 55 the stream
// nonce.
void SplitKey(const Key& key, const unsigned char* nonce, SubKeys& sub) {
  unsigned char tmp[kEncryptionKeySize + kStreamNonceSize];
  KeyedHash(tmp, sizeof(tmp), key, kEncryptionKeyInfo, nonce);
  std::memcpy(sub.encryption, tmp, kEncryptionKeySize);
  std::memcpy(sub.stream_nonce, tmp + kEncryptionKeySize, kStreamNonceSize);
  sodium_memzero(tmp, sizeof(tmp));
  KeyedHash(sub.auth, kAuthKeySize, key, kAuthKeyInfo, nonce);
}

// An empty footer or assertion still adds its zero length, so the MAC input always has five pieces
// in a fixed order. Changing the order or leaving out a piece would invalidate existing tokens.
void Tag(unsigned char* out, const SubKeys& sub, const unsigned char* nonce,
         const unsigned char* ciphertext, std::size_t ciphertext_len, std::string_view footer,
         std::string_view implicit) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, sub.auth, kAuthKeySize, kTagSize);
  auto sink = [&state](const unsigned char* p, std::size_t n) {
    crypto_generichash_update(&state, p, n);
  };
  EncodePieces({kLocalHeader,
                {reinterpret_cast<const char*>(nonce), kNonceSize},
                {reinterpret_cast<const char*>(ciphertext), ciphertext_len},
                footer,
                implicit},
               sink);
  crypto_generichash_final(&state, out, kTagSize);
  sodium_memzero(&state, sizeof(state));
}

// The token text is public, so Base64 needs no constant-time coding; libsodium's
// constant-time codec was most of the cost of verifying a token.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Indexed by byte value; -1 marks a character outside the alphabet. The element type has to be
// signed, because the decoder finds bad input by its sign.
constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  return values;
}();

// One leftover byte takes 2 characters and two take 3. For 64 bytes that is 21 * 4 + 2 = 86.
std::size_t EncodedLen(std::size_t len) { return len / 3 * 4 + (len % 3 == 0 ? 0 : len % 3 + 1); }

void AppendBase64(std::string& out, const unsigned char* bin, std::size_t len) {
  std::size_t pos = out.size();
  out.resize(pos + EncodedLen(len));
  char* dst = out.data() + pos;
  std::size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    // Three bytes form 24 bits, cut into four groups of six. "kid" is 0x6b6964, which gives 26,
    // 54, 37, 36 and so "a2lk".
    std::uint32_t v = std::uint32_t{bin[i]} << 16 | std::uint32_t{bin[i + 1]} << 8 | bin[i + 2];
    *dst++ = kBase64Alphabet[v >> 18];
    *dst++ = kBase64Alphabet[(v >> 12) & 63];
    *dst++ = kBase64Alphabet[(v >> 6) & 63];
    *dst++ = kBase64Alphabet[v & 63];
  }
  // Leftover bits are padded with zeros on the right, four for one byte and two for two bytes. The
  // decoder insists on those zeros.
  if (len - i == 1) {
    *dst++ = kBase64Alphabet[bin[i] >> 2];
    *dst++ = kBase64Alphabet[(bin[i] & 3) << 4];
  } else if (len - i == 2) {
    std::uint32_t v = std::uint32_t{bin[i]} << 8 | bin[i + 1];
    *dst++ = kBase64Alphabet[v >> 10];
    *dst++ = kBase64Alphabet[(v >> 4) & 63];
    *dst++ = kBase64Alphabet[(v << 2) & 63];
  }
}

// Decodes unpadded URL-safe Base64 into `out` (resized to fit). Padding, characters outside
// the alphabet and non-zero trailing bits are refused, so only the canonical encoding of a
// byte string is accepted.
bool DecodeBase64(std::string_view text, std::string& out) {
  std::size_t rem = text.size() % 4;
  // A single leftover character carries six bits, too few for a byte, so no encoder produces this
  // length.
  if (rem == 1) return false;
  out.resize(text.size() / 4 * 3 + (rem == 0 ? 0 : rem - 1));
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  auto value = [&text](std::size_t i) {
    return kBase64Values[static_cast<unsigned char>(text[i])];
  };
  std::size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    int a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
    // Valid values are 0 to 63, so the OR is negative exactly when at least one of them is -1. On
    // failure out is left partly written and must not be used.
    if ((a | b | c | d) < 0) return false;
    std::uint32_t v =
        std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | std::uint32_t(d);
    *dst++ = static_cast<unsigned char>(v >> 16);
    *dst++ = static_cast<unsigned char>(v >> 8);
    *dst++ = static_cast<unsigned char>(v);
  }
  if (rem == 2) {
    int a = value(i), b = value(i + 1);
    // The low four bits of b belong to no byte. "YQ" (24, 16) decodes to "a"; "YR" (24, 17) would
    // give the same byte and is refused.
    if ((a | b) < 0 || (b & 15) != 0) return false;
    *dst = static_cast<unsigned char>(a << 2 | b >> 4);
  } else if (rem == 3) {
    int a = value(i), b = value(i + 1), c = value(i + 2);
    if ((a | b | c) < 0 || (c & 3) != 0) return false;
    std::uint32_t v = std::uint32_t(a) << 10 | std::uint32_t(b) << 4 | std::uint32_t(c) >> 2;
    *dst++ = static_cast<unsigned char>(v >> 8);
    *dst = static_cast<unsigned char>(v);
  }
  return true;
}

}  // namespace

// Runs the same encoder that feeds the MAC, so checking this output checks the bytes that get
// authenticated.
std::string PreAuthEncode(std::initializer_list<std::string_view> pieces) {
  std::string out;
  EncodePieces(pieces, [&out](const unsigned char* p, std::size_t n) {
    out.append(reinterpret_cast<const char*>(p), n);
  });
  return out;
}

errors::Result<std::string> Encrypt(const Key& key, std::string_view payload,
                                    std::string_view footer, std::string_view implicit) {
  if (!SodiumReady()) return errors::Fail(ErrCryptoInit);
  Nonce nonce;
  randombytes_buf(nonce.data(), nonce.size());
  return Encrypt(key, payload, footer, implicit, nonce);
}

errors::Result<std::string> Encrypt(const Key& key, std::string_view payload,
                                    std::string_view footer, std::string_view implicit,
                                    const Nonce& nonce) {
  if (!SodiumReady()) return errors::Fail(ErrCryptoInit);
  SubKeys sub;
  SplitKey(key, nonce.data(), sub);

  // n || c || t
  std::string raw(kNonceSize + payload.size() + kTagSize, '\0');
  auto* body = reinterpret_cast<unsigned char*>(raw.data());
  std::memcpy(body, nonce.data(), kNonceSize);
  unsigned char* ciphertext = body + kNonceSize;
  // A stream cipher keeps the length, so the ciphertext fills exactly the gap between nonce and
  // tag.
  crypto_stream_xchacha20_xor(ciphertext, Bytes(payload), payload.size(), sub.stream_nonce,
                              sub.encryption);
  Tag(ciphertext + payload.size(), sub, nonce.data(), ciphertext, payload.size(), footer, implicit);

  std::string token;
  token.reserve(kLocalHeader.size() + EncodedLen(raw.size()) +
                (footer.empty() ? 0 : 1 + EncodedLen(footer.size())));
  token.append(kLocalHeader);
  AppendBase64(token, body, raw.size());
  if (!footer.empty()) {
    token.push_back('.');
    AppendBase64(token, Bytes(footer), footer.size());
  }
  return token;
}

errors::Result<std::string> Decrypt(const Key& key, std::string_view token, std::string_view footer,
                                    std::string_view implicit) {
  if (!SodiumReady()) return errors::Fail(ErrCryptoInit);
  if (!token.starts_with(kLocalHeader)) return errors::Fail(ErrInvalidHeader);
  std::string_view rest = token.substr(kLocalHeader.size());

  std::string_view body = rest;
  std::string_view footer_text;
  bool has_footer = false;
  // A dot is not in the Base64 alphabet, so the first one ends the body. A second dot stays in the
  // footer text and fails its decoding.
  if (std::size_t dot = rest.find('.'); dot != std::string_view::npos) {
    body = rest.substr(0, dot);
    footer_text = rest.substr(dot + 1);
    has_footer = true;
    // A separator with nothing after it is not how any footer is written.
    if (footer_text.empty()) return errors::Fail(ErrInvalidEncoding);
  }

  // The payload buffer is decoded in place and later becomes the plaintext.
  std::string out;
  if (!DecodeBase64(body, out)) return errors::Fail(ErrInvalidEncoding);
  // Exactly 64 bytes is an empty payload. Anything shorter would make the ciphertext length below
  // wrap around.
  if (out.size() < kNonceSize + kTagSize) return errors::Fail(ErrTokenTooShort);

  if (has_footer) {
    std::string token_footer;
    if (!DecodeBase64(footer_text, token_footer)) return errors::Fail(ErrInvalidEncoding);
    // The sizes are compared first because sodium_memcmp reads footer.size() bytes from both
    // sides.
    if (token_footer.size() != footer.size() ||
        sodium_memcmp(token_footer.data(), footer.data(), footer.size()) != 0) {
      return errors::Fail(ErrFooterMismatch);
    }
  } else if (!footer.empty()) {
    return errors::Fail(ErrFooterMismatch);
  }

  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // These pointers all lead into out, so it must not be resized until the plaintext has been
  // moved.
  const unsigned char* nonce = bytes;
  unsigned char* ciphertext = bytes + kNonceSize;
  std::size_t ciphertext_len = out.size() - kNonceSize - kTagSize;
  const unsigned char* tag = ciphertext + ciphertext_len;

  SubKeys sub;
  SplitKey(key, nonce, sub);
  unsigned char expected[kTagSize];
  Tag(expected, sub, nonce, ciphertext, ciphertext_len, footer, implicit);
  // The comparison takes constant time, and it has to come before decryption so that no
  // unauthenticated plaintext is returned.
  if (crypto_verify_32(expected, tag) != 0) return errors::Fail(ErrInvalidTag);

  crypto_stream_xchacha20_xor(ciphertext, ciphertext, ciphertext_len, sub.stream_nonce,
                              sub.encryption);
  // The ranges overlap once the payload is longer than the 32-byte nonce, so memcpy would not do.
  // The nonce is overwritten here and is no longer needed.
  std::memmove(bytes, ciphertext, ciphertext_len);
  out.resize(ciphertext_len);
  return out;
}

}  // namespace botshelf::paseto
