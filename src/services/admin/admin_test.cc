#include "services/admin/admin.h"

#include <gtest/gtest.h>

#include <string>

namespace botshelf::services::admin {
namespace {

// The status of the listing is lower-cased before it reaches the store, which refuses text
// that is not UTF-8. Malformed input must stay malformed, or a status nobody typed would
// list real bots.
TEST(ToLowerUnicode, LowerCasesLettersAndKeepsMalformedBytes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"ascii", "PeNDing", "pending"},
      {"ascii letters and their neighbours", "@AZ[`az{", "@az[`az{"},
      {"empty", "", ""},
      {"two-byte capital", "\xC3\x89TAT", "\xC3\xA9tat"},             // ÉTAT
      {"greek sigma", "\xCE\xA3", "\xCF\x83"},                        // Σ
      {"three-byte capital", "\xE1\xBA\x9E", "\xC3\x9F"},             // ẞ to ß
      {"four-byte capital", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret
      {"lone byte", "\xFFPending", "\xFFpending"},
      {"cut-off sequence", "Pending\xC3", "pending\xC3"},
      // Octal escapes, so that the "e" after them is not read as a hexadecimal digit.
      {"overlong p, two bytes", "\301\260ending", "\301\260ending"},
      {"overlong p, three bytes", "\340\201\260ending", "\340\201\260ending"},
      {"overlong p, four bytes", "\360\200\201\260ending", "\360\200\201\260ending"},
      {"surrogate", "\xED\xA0\x80", "\xED\xA0\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToLowerUnicode(c.in), c.want);
  }
}

}  // namespace
}  // namespace botshelf::services::admin
