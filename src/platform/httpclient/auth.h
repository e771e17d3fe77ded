#pragma once

#include <string>
#include <string_view>

namespace botshelf::httpclient {

// Standard Base64 (RFC 4648) with padding.
std::string Base64Encode(std::string_view data);

// The Authorization value for HTTP Basic authentication (RFC 7617): "Basic " and the Base64 of
// the user id, a colon and the password, neither of them escaped.
std::string BasicAuth(std::string_view user, std::string_view password);

}  // namespace botshelf::httpclient
