#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/errors/errors.h"

namespace botshelf::log {

// Levels are plain integers; the four named ones are spaced so that others fit between.
using Level = int;
inline constexpr Level kDebug = -4;
inline constexpr Level kInfo = 0;
inline constexpr Level kWarn = 4;
inline constexpr Level kError = 8;

struct Attr;

// A point in time together with the UTC offset it is to be shown in.
struct ZonedTime {
  std::chrono::sys_time<std::chrono::nanoseconds> time;
  std::chrono::seconds offset{0};
};

// A value of any other kind, carried as its generic text form (an error is its message).
struct AnyValue {
  std::string text;
};

// Text that a value refers to instead of holding (see Value::StringView).
struct TextView {
  std::string_view text;
};

class Value {
 public:
  enum class Kind { kString, kInt64, kUint64, kFloat64, kBool, kDuration, kTime, kGroup, kAny };

  Value() : v_(std::string()) {}
  static Value String(std::string s) { return Value(std::move(s)); }
  // Text that is referred to rather than copied: it must stay alive and unchanged until the
  // logging call returns. Copying the value copies the text in, so a handler that keeps a
  // copy of a record keeps text of its own; moving it keeps the reference.
  static Value StringView(std::string_view s) { return Value(TextView{s}); }
  static Value Int64(int64_t i) { return Value(i); }
  static Value Uint64(uint64_t u) { return Value(u); }
  static Value Float64(double d) { return Value(d); }
  static Value Bool(bool b) { return Value(b); }
  static Value Duration(std::chrono::nanoseconds d) { return Value(d); }
  static Value Time(ZonedTime t) { return Value(t); }
  static Value Group(std::vector<Attr> attrs);
  static Value Any(std::string text) { return Value(AnyValue{std::move(text)}); }

  Value(const Value& other) : v_(Owned(other.v_)) {}
  Value& operator=(const Value& other) {
    if (this != &other) v_ = Owned(other.v_);
    return *this;
  }
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;

  Kind kind() const {
    return v_.index() == kViewIndex ? Kind::kString : static_cast<Kind>(v_.index());
  }
  std::string_view AsString() const {
    if (const auto* view = std::get_if<TextView>(&v_)) return view->text;
    return std::get<std::string>(v_);
  }
  int64_t AsInt64() const { return std::get<int64_t>(v_); }
  uint64_t AsUint64() const { return std::get<uint64_t>(v_); }
  double AsFloat64() const { return std::get<double>(v_); }
  bool AsBool() const { return std::get<bool>(v_); }
  std::chrono::nanoseconds AsDuration() const { return std::get<std::chrono::nanoseconds>(v_); }
  const ZonedTime& AsTime() const { return std::get<ZonedTime>(v_); }
  const std::vector<Attr>& AsGroup() const {
    return *std::get<std::shared_ptr<const std::vector<Attr>>>(v_);
  }
  const std::string& AsAny() const { return std::get<AnyValue>(v_).text; }

 private:
  // The alternatives up to AnyValue are in the order of Kind; TextView comes last.
  using Storage =
      std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds,
                   ZonedTime, std::shared_ptr<const std::vector<Attr>>, AnyValue, TextView>;
  static constexpr std::size_t kViewIndex = std::variant_size_v<Storage> - 1;
  static Storage Owned(const Storage& v) {
    if (const auto* view = std::get_if<TextView>(&v)) return std::string(view->text);
    return v;
  }
  template <class T>
  explicit Value(T v) : v_(std::move(v)) {}
  Storage v_;
};

// An attribute's name. Names are nearly always literals, which are referred to where they
// stand; any other text is kept in a shared copy.
class Key {
 public:
  // Only a constant can be referred to, so that the text outlives every attribute that names it.
  consteval Key(const char* literal) : view_(literal) {}
  Key(std::string text)
      : held_(std::make_shared<const std::string>(std::move(text))), view_(*held_) {}

  std::string_view view() const { return view_; }
  operator std::string_view() const { return view_; }
  friend bool operator==(const Key& a, std::string_view b) { return a.view_ == b; }

 private:
  std::shared_ptr<const std::string> held_;  // null for a literal
  std::string_view view_;
};

struct Attr {
  Key key;
  Value value;
};

template <class S>
  requires std::is_constructible_v<std::string, S&&>
Attr String(Key key, S&& v) {
  return {std::move(key), Value::String(std::string(std::forward<S>(v)))};
}
// Refers to the text instead of copying it; see Value::StringView.
inline Attr StringView(Key key, std::string_view v) {
  return {std::move(key), Value::StringView(v)};
}
inline Attr Int(Key key, int64_t v) { return {std::move(key), Value::Int64(v)}; }
inline Attr Uint(Key key, uint64_t v) { return {std::move(key), Value::Uint64(v)}; }
inline Attr Bool(Key key, bool v) { return {std::move(key), Value::Bool(v)}; }
inline Attr Duration(Key key, std::chrono::nanoseconds v) {
  return {std::move(key), Value::Duration(v)};
}
inline Attr Time(Key key, ZonedTime v) { return {std::move(key), Value::Time(v)}; }
inline Attr Group(Key key, std::vector<Attr> attrs) {
  return {std::move(key), Value::Group(std::move(attrs))};
}
inline Attr Any(Key key, std::string text) { return {std::move(key), Value::Any(std::move(text))}; }
// An error under an explicit key, written as its message.
inline Attr Error(Key key, const errors::Error& err) { return Any(std::move(key), err.Message()); }
// The system's conventional error attribute.
inline Attr Err(const errors::Error& err) { return Error("err", err); }

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = kInfo;
  std::string message;
  std::optional<std::source_location> source;
  std::vector<Attr> attrs;
};

// The output stage of the logger. Handlers are shared by every thread and must not change
// once installed.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual errors::Status Handle(const Record& record) const = 0;
  virtual std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  virtual std::shared_ptr<const Handler> WithGroup(std::string name) const = 0;
};

// A message with the call site of the logging call; built implicitly from text.
struct Message {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Message(const S& text, std::source_location loc = std::source_location::current())
      : text(text), loc(loc) {}
  std::string_view text;
  std::source_location loc;
};

class Logger {
 public:
  explicit Logger(std::shared_ptr<const Handler> handler) : handler_(std::move(handler)) {}

  bool Enabled(Level level) const { return handler_ && handler_->Enabled(level); }
  // Writes one record; attributes that are empty groups are left out.
  void Log(Level level, std::string message, std::vector<Attr> attrs,
           std::optional<std::source_location> source) const;

  template <class... A>
  void Debug(Message m, A&&... attrs) const {
    Emit(kDebug, m, std::forward<A>(attrs)...);
  }
  template <class... A>
  void Info(Message m, A&&... attrs) const {
    Emit(kInfo, m, std::forward<A>(attrs)...);
  }
  template <class... A>
  void Warn(Message m, A&&... attrs) const {
    Emit(kWarn, m, std::forward<A>(attrs)...);
  }
  template <class... A>
  void Error(Message m, A&&... attrs) const {
    Emit(kError, m, std::forward<A>(attrs)...);
  }

  const std::shared_ptr<const Handler>& handler() const { return handler_; }

 private:
  template <class... A>
  void Emit(Level level, const Message& m, A&&... attrs) const {
    if (!Enabled(level)) return;
    std::vector<Attr> list;
    list.reserve(sizeof...(A));
    (list.push_back(std::forward<A>(attrs)), ...);
    Log(level, std::string(m.text), std::move(list), m.loc);
  }
  std::shared_ptr<const Handler> handler_;
};

// The process-wide logger. Installed once at start-up, before other threads exist; until then
// records are dropped.
void SetDefault(std::shared_ptr<const Handler> handler);
const Logger& Default();

template <class... A>
void Debug(Message m, A&&... attrs) {
  Default().Debug(m, std::forward<A>(attrs)...);
}
template <class... A>
void Info(Message m, A&&... attrs) {
  Default().Info(m, std::forward<A>(attrs)...);
}
template <class... A>
void Warn(Message m, A&&... attrs) {
  Default().Warn(m, std::forward<A>(attrs)...);
}
template <class... A>
void Error(Message m, A&&... attrs) {
  Default().Error(m, std::forward<A>(attrs)...);
}

}  // namespace botshelf::log
