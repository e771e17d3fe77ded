#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace botshelf::json {

// A member name. A literal is looked at when the program is compiled: one made of printable
// ASCII that needs no escape (every name the system writes) is later copied as it stands. Other
// text is escaped as it is written.
class Name {
 public:
  consteval Name(const char* literal) : text_(literal), plain_(IsPlain(text_)) {}
  Name(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  bool plain() const { return plain_; }

 private:
  static constexpr bool IsPlain(std::string_view s) {
    for (char c : s) {
      if (c < 0x20 || c > 0x7E || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        return false;
      }
    }
    return true;
  }
  std::string_view text_;
  bool plain_ = false;
};

// Appends compact JSON to a string. Strings are escaped HTML-safe: < > & become \u003c \u003e
// \u0026, U+2028 and U+2029 become \u2028 and \u2029, and each byte of invalid UTF-8 becomes
// \ufffd. Commas between members and elements are inserted by the writer; keys come in the
// order they are written.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(Name key);

  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  // Text that is already JSON, written as it stands.
  Writer& Raw(std::string_view json);

  Writer& OptString(const std::optional<std::string>& s) { return s ? String(*s) : Null(); }
  template <class I>
  Writer& OptInt(const std::optional<I>& v) {
    return v ? Int(static_cast<int64_t>(*v)) : Null();
  }

 private:
  void Separate();
  std::string& out_;
  bool need_comma_ = false;
};

// Appends `s` as a JSON string literal, escaped as above.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace botshelf::json
