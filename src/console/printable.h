#pragma once

namespace botshelf::console {

// True for letters, marks, numbers, punctuation, symbols and the ASCII space: the characters
// that quoting writes as they are.
bool IsPrint(char32_t c);

}  // namespace botshelf::console
