/*
 * Appends compact JSON to a caller's string, escaping text on the way. Strings and names that are
 * not plain go through AppendQuoted, while numbers, booleans and null go through Raw. One flag,
 * need_comma_, carries all the state between calls, so callers must pair each Begin with its End
 * and write a Key before each object member's value.
 */
#include "platform/json/writer.h"

#include <charconv>

#include "platform/ascii.h"
#include "platform/utf8.h"

namespace botshelf::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Escaping follows Go's encoding/json with HTML escaping on, as of Go 1.22: \b and \f use their
// short forms like \n, \r and \t; other control characters are written as \u00XX.
void AppendQuoted(std::string& out, std::string_view s) {
  // Room for the text and its two quotes; escapes may still make the string grow.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    // Printable ASCII other than " \ < > & is copied as it stands.
    i += ascii::PlainPrefix<'"', '\\', '<', '>', '&'>(s.substr(i));
    out.append(s.data() + start, i - start);
    if (i == s.size()) break;

    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case 0x7f:  // DEL needs no escape in JSON
          out.push_back(static_cast<char>(c));
          break;
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        default:  // other control characters and < > &
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }

    char32_t cp = 0;
    size_t n = utf8::ValidSequence(s.substr(i), cp);
    // Moving on by a single byte lets a valid character right after a bad byte be found.
    if (n == 0) {
      out.append("\\ufffd");
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += n;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out.push_back('"');
}

void Writer::Separate() {
  if (need_comma_) out_.push_back(',');
}

Writer& Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

// Whatever follows in the enclosing container now needs a comma, so no stack of levels is kept.
Writer& Writer::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

Writer& Writer::Key(Name key) {
  Separate();
  if (key.plain()) {
    out_.push_back('"');
    out_.append(key.text());
    out_.append("\":");
  } else {
    AppendQuoted(out_, key.text());
    out_.push_back(':');
  }
  // The value belongs right after the colon, so the next Separate must add nothing.
  need_comma_ = false;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(out_, s);
  need_comma_ = true;
  return *this;
}

namespace {

// The longest 64-bit results, -9223372036854775808 and 18446744073709551615, take 20 characters,
// so 24 always suffice. The view points into buf and must be used while buf lives; Raw copies it
// at once.
template <class N>
std::string_view FormatNumber(char (&buf)[24], N v) {
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string_view(buf, static_cast<std::size_t>(res.ptr - buf));
}

}  // namespace

Writer& Writer::Int(int64_t v) {
  char buf[24];
  return Raw(FormatNumber(buf, v));
}

Writer& Writer::Uint(uint64_t v) {
  char buf[24];
  return Raw(FormatNumber(buf, v));
}

Writer& Writer::Bool(bool v) { return Raw(v ? "true" : "false"); }

Writer& Writer::Null() { return Raw("null"); }

Writer& Writer::Raw(std::string_view json) {
  Separate();
  out_.append(json);
  need_comma_ = true;
  return *this;
}

}  // namespace botshelf::json
