#pragma once

#include <string>
#include <string_view>

namespace botshelf::console {

// Appends `s` in double quotes, escaped so that the result is one readable line: a backslash
// before '"' and '\\', \a \b \f \n \r \t \v, \xHH for other control bytes and for bytes that
// are not valid UTF-8, \uHHHH or \UHHHHHHHH for other characters that are not printable.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// Decodes the UTF-8 character at the start of `s` (which must not be empty). An invalid or
// truncated sequence gives U+FFFD with a width of 1.
struct Rune {
  char32_t value;
  int width;
};
Rune DecodeRune(std::string_view s);

inline constexpr char32_t kRuneError = 0xFFFD;

}  // namespace botshelf::console
