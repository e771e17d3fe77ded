#include "platform/json/decode.h"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <limits>
#include <optional>

#include "platform/ascii.h"
#include "platform/utf8.h"

namespace botshelf::json {
namespace {

// Joins text pieces; the compiler offers no std::format.
template <class... Parts>
std::string Cat(const Parts&... parts) {
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

const Slot* MatchKey(std::span<const Slot> slots, std::string_view key) {
  for (const auto& s : slots) {
    if (s.key == key) return &s;
  }
  for (const auto& s : slots) {
    if (ascii::EqualFold(s.key, key)) return &s;
  }
  return nullptr;
}

bool FitsInt(Kind kind, int64_t v) {
  if (kind == Kind::kInt32) {
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
  }
  return true;
}

void StoreInt(const Slot& s, int64_t v) {
  if (s.kind == Kind::kInt32) {
    *static_cast<int32_t*>(s.where) = static_cast<int32_t>(v);
  } else {
    *static_cast<int64_t*>(s.where) = v;
  }
}

void StoreString(const Slot& s, std::string&& v) {
  switch (s.kind) {
    case Kind::kString:
      *static_cast<std::string*>(s.where) = std::move(v);
      break;
    case Kind::kOptString:
      *static_cast<std::optional<std::string>*>(s.where) = std::move(v);
      break;
    case Kind::kText:
      s.set_text(s.field, s.where, std::move(v));
      break;
    default:
      break;
  }
}

bool TakesString(Kind k) { return k == Kind::kString || k == Kind::kOptString || k == Kind::kText; }

// Receives the parser's events and fills the slots. Values that match no field are walked
// over. A value of the wrong type is remembered and walked over too, so that a syntax error
// later in the text still takes precedence, as it would for a reader that checks the whole
// value first.
class Handler {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  explicit Handler(std::span<const Slot> slots) : slots_(slots) {}

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_object_begin(boost::json::error_code&) {
    if (InFieldValue()) {
      Mismatch("object");
    } else if (InListElement()) {
      ElementMismatch("object");
    }
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, boost::json::error_code&) {
    --depth_;
    if (depth_ == 1) current_ = nullptr;
    return true;
  }

  bool on_array_begin(boost::json::error_code&) {
    if (depth_ == 0) {
      TypeError("json: cannot decode array into a record (an object is expected)");
    } else if (InFieldValue()) {
      if (current_->kind == Kind::kStringList) {
        collecting_ = true;
        list_.clear();
      } else {
        Mismatch("array");
      }
    } else if (InListElement()) {
      ElementMismatch("array");
    }
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, boost::json::error_code&) {
    --depth_;
    if (depth_ == 1) {
      if (collecting_) {
        *static_cast<std::vector<std::string>*>(current_->where) = std::move(list_);
        list_ = {};
        collecting_ = false;
      }
      current_ = nullptr;
    }
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (depth_ == 1) {
      key_.append(s.data(), s.size());
      utf8::Sanitize(key_);
      current_ = MatchKey(slots_, key_);
      key_.clear();
    }
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (Wanted()) str_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (depth_ == 0) {
      TypeError("json: cannot decode string into a record (an object is expected)");
    } else if (InFieldValue()) {
      if (TakesString(current_->kind)) {
        str_.append(s.data(), s.size());
        utf8::Sanitize(str_);
        StoreString(*current_, std::move(str_));
      } else {
        Mismatch("string");
      }
      current_ = nullptr;
    } else if (InListElement()) {
      str_.append(s.data(), s.size());
      utf8::Sanitize(str_);
      list_.push_back(std::move(str_));
    }
    str_.clear();
    return true;
  }

  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    if (Wanted()) num_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t v, boost::json::string_view s, boost::json::error_code&) {
    OnInteger(v, true, s);
    return true;
  }
  bool on_uint64(uint64_t v, boost::json::string_view s, boost::json::error_code&) {
    // Only values above the int64 range arrive here; they fit no field.
    OnInteger(0, false, s);
    return true;
  }
  bool on_double(double, boost::json::string_view s, boost::json::error_code&) {
    OnInteger(0, false, s);
    return true;
  }

  bool on_bool(bool v, boost::json::error_code&) {
    if (depth_ == 0) {
      TypeError("json: cannot decode bool into a record (an object is expected)");
    } else if (InFieldValue()) {
      if (current_->kind == Kind::kBool) {
        *static_cast<bool*>(current_->where) = v;
      } else {
        Mismatch("bool");
      }
      current_ = nullptr;
    } else if (InListElement()) {
      ElementMismatch("bool");
    }
    return true;
  }

  bool on_null(boost::json::error_code&) {
    if (InFieldValue()) {
      current_ = nullptr;
    } else if (InListElement()) {
      // A null element reads as the empty text, like an absent value.
      list_.emplace_back();
    }
    return true;
  }

  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  const std::string& type_error() const { return type_error_; }

 private:
  // At a member's value of the root object, the member matched a field.
  bool InFieldValue() const { return depth_ == 1 && current_ != nullptr; }
  bool InListElement() const { return depth_ == 2 && collecting_; }
  bool Wanted() const { return InFieldValue() || InListElement(); }

  void OnInteger(int64_t v, bool exact, boost::json::string_view s) {
    num_.append(s.data(), s.size());
    if (depth_ == 0) {
      TypeError("json: cannot decode number into a record (an object is expected)");
    } else if (InFieldValue()) {
      Kind k = current_->kind;
      if (k == Kind::kInt32 || k == Kind::kInt64) {
        if (exact && FitsInt(k, v)) {
          StoreInt(*current_, v);
        } else {
          TypeError(Cat("json: cannot decode number ", num_, " into field \"", current_->key,
                        "\" of type ", KindName(k)));
        }
      } else {
        Mismatch("number");
      }
      current_ = nullptr;
    } else if (InListElement()) {
      ElementMismatch("number");
    }
    num_.clear();
  }

  void Mismatch(std::string_view what) {
    TypeError(Cat("json: cannot decode ", what, " into field \"", current_->key, "\" of type ",
                  KindName(current_->kind)));
  }
  void ElementMismatch(std::string_view what) {
    TypeError(Cat("json: cannot decode ", what, " into an element of field \"", current_->key,
                  "\" of type ", KindName(current_->kind)));
  }
  void TypeError(std::string msg) {
    if (type_error_.empty()) type_error_ = std::move(msg);
  }

  std::span<const Slot> slots_;
  int depth_ = 0;
  const Slot* current_ = nullptr;  // the field whose value comes next (depth 1)
  bool collecting_ = false;        // inside the array of a list field
  std::vector<std::string> list_;
  std::string key_;
  std::string str_;
  std::string num_;
  std::string type_error_;
};

bool IsJSONBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value of the four hex digits at `at`, or -1.
int Hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (char c : s.substr(at, 4)) {
    const int d = ascii::HexValue(c);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// JSON's grammar allows an escaped surrogate without its other half (a text cut in the middle of
// a pair, say), and such a text reads as U+FFFD, as an invalid byte does; the parser refuses the
// whole body instead. Each lone one is written over with \ufffd, which is as long, so the
// offsets in error messages still point into the body as sent. Nothing when there is none.
// Every backslash is the start of an escape: outside a string one is a syntax error anyway.
std::optional<std::string> MendLoneSurrogates(std::string_view text) {
  auto surrogate = [&](size_t at, int lo, int hi) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
    const int v = Hex4(text, at + 2);
    return v >= lo && v <= hi;
  };
  std::optional<std::string> mended;
  for (size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
    if (!surrogate(i, 0xD800, 0xDFFF)) {
      i += 2;  // another escape: its second character is never the start of one
      continue;
    }
    if (surrogate(i, 0xD800, 0xDBFF) && surrogate(i + 6, 0xDC00, 0xDFFF)) {
      i += 12;
      continue;
    }
    if (!mended) mended.emplace(text);
    mended->replace(i, 6, "\\ufffd");
    i += 6;
  }
  return mended;
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kString:
    case Kind::kOptString:
    case Kind::kText:
      return "string";
    case Kind::kBool:
      return "bool";
    case Kind::kInt32:
      return "int32";
    case Kind::kInt64:
      return "int64";
    case Kind::kStringList:
      return "list of strings";
  }
  return "unknown";
}

errors::Status DecodeSlots(std::string_view text, std::span<const Slot> slots) {
  size_t first = 0;
  while (first < text.size() && IsJSONBlank(text[first])) ++first;
  if (first == text.size()) return errors::Fail("EOF");

  const std::optional<std::string> mended = MendLoneSurrogates(text);
  if (mended) text = *mended;
  boost::json::parse_options opt;
  // Deep enough for any answer we read; the parser recurses, so the bound also guards the
  // thread's stack against a hostile body.
  opt.max_depth = 512;
  // Invalid bytes are replaced, not refused, so a stray byte in one text does not lose a body.
  opt.allow_invalid_utf8 = true;
  boost::json::basic_parser<Handler> parser(opt, slots);
  boost::json::error_code ec;
  size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (ec == boost::json::error::incomplete) return errors::Fail("unexpected EOF");
    return errors::Fail(Cat("json: ", ec.message(), " at offset ", std::to_string(used)));
  }
  if (!parser.handler().type_error().empty()) {
    return errors::Fail(parser.handler().type_error());
  }
  return {};
}

namespace {

// Without JSON's white space (blanks and line ends) at either end.
std::string_view TrimWhiteSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

errors::Error BadText(const Slot& slot, std::string_view text) {
  return errors::New(Cat("cannot decode \"", text, "\" into field \"", slot.name, "\" of type ",
                         KindName(slot.kind)));
}

}  // namespace

errors::Status SetText(const Slot& slot, std::string text) {
  // A body in another encoding: its text would be stored changed.
  if (!utf8::Valid(text)) {
    return errors::Fail(Cat("field \"", slot.name, "\" holds text that is not valid UTF-8"));
  }
  switch (slot.kind) {
    case Kind::kString:
    case Kind::kOptString:
    case Kind::kText:
      StoreString(slot, std::move(text));
      return {};
    case Kind::kStringList:
      static_cast<std::vector<std::string>*>(slot.where)->push_back(std::move(text));
      return {};
    case Kind::kBool: {
      std::string_view t = TrimWhiteSpace(text);
      std::optional<bool> v = t.empty() ? false : ascii::ParseBoolWord(t);
      if (!v) return errors::Fail(BadText(slot, text));
      *static_cast<bool*>(slot.where) = *v;
      return {};
    }
    case Kind::kInt32:
    case Kind::kInt64: {
      std::string_view t = TrimWhiteSpace(text);
      if (t.empty()) {
        StoreInt(slot, 0);
        return {};
      }
      std::optional<int64_t> v = ascii::ParseInt64(t);
      if (!v || !FitsInt(slot.kind, *v)) return errors::Fail(BadText(slot, text));
      StoreInt(slot, *v);
      return {};
    }
  }
  return errors::Fail(BadText(slot, text));
}

}  // namespace botshelf::json
