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
      {"empty", "", ""},
      {"two-byte capital", "\xC3\x89TAT", "\xC3\xA9tat"},               // ÉTAT
      {"greek sigma", "\xCE\xA3", "\xCF\x83"},                            // Σ
      {"three-byte capital", "\xE1\xBA\x9E", "\xC3\x9F"},                 // ẞ to ß
      {"four-byte capital", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},      // Deseret
      {"lone byte", "\xFFPending", "\xFFpending"},
      {"cut-off sequence", "Pending\xC3", "pending\xC3"},
      {"overlong p, two bytes", "\xC1\xB0""ending", "\xC1\xB0""ending"},
      {"overlong p, three bytes", "\xE0\x81\xB0""ending", "\xE0\x81\xB0""ending"},
      {"overlong p, four bytes", "\xF0\x80\x81\xB0""ending", "\xF0\x80\x81\xB0""ending"},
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
