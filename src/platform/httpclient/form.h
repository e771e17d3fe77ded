#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace botshelf::httpclient {

using FormValues = std::vector<std::pair<std::string, std::string>>;

// Escapes `s` for a query string or form body: a blank becomes "+" and every byte other than
// ASCII letters, digits, "-", "_", "." and "~" becomes "%" and two upper-case hex digits.
std::string QueryEscape(std::string_view s);

// Escapes `s` for use as one path segment: like QueryEscape, but a blank becomes "%20".
std::string PathEscape(std::string_view s);

// "key=value" pairs joined by "&", keys in ascending byte order (pairs with equal keys keep
// their order), keys and values escaped with QueryEscape.
std::string EncodeForm(FormValues values);

}  // namespace botshelf::httpclient
