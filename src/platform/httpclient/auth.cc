/*
 * Builds the Authorization value for HTTP Basic: BasicAuth joins user and password with a colon,
 * and Base64Encode turns each three bytes into four characters, padding a shorter tail with "=".
 */
#include "platform/httpclient/auth.h"

#include <cstdint>

namespace botshelf::httpclient {

std::string Base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts matter where char is signed: a byte such as 0xFF would widen to a negative number
    // and overwrite the bits of its neighbours.
    uint32_t n = static_cast<unsigned char>(data[i]) << 16 |
                 static_cast<unsigned char>(data[i + 1]) << 8 |
                 static_cast<unsigned char>(data[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two bytes are left, and the missing ones count as zero bits: "M" gives "TQ==" and
    // "Ma" gives "TWE=".
    uint32_t n = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string BasicAuth(std::string_view user, std::string_view password) {
  std::string credentials;
  credentials.reserve(user.size() + 1 + password.size());
  credentials.append(user).append(":").append(password);
  return "Basic " + Base64Encode(credentials);
}

}  // namespace botshelf::httpclient
