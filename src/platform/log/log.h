#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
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

class Value {
 public:
  enum class Kind { kString, kInt64, kUint64, kFloat64, kBool, kDuration, kTime, kGroup, kAny };

  Value() : v_(std::string()) {}
  static Value String(std::string s) { return Value(std::move(s)); }
  static Value Int64(int64_t i) { return Value(i); }
  static Value Uint64(uint64_t u) { return Value(u); }
  static Value Float64(double d) { return Value(d); }
  static Value Bool(bool b) { return Value(b); }
  static Value Duration(std::chrono::nanoseconds d) { return Value(d); }
  static Value Time(ZonedTime t) { return Value(t); }
  static Value Group(std::vector<Attr> attrs);
  static Value Any(std::string text) { return Value(AnyValue{std::move(text)}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  int64_t AsInt64() const { return std::get<int64_t>(v_); }
  uint64_t AsUint64() const { return std::get<uint64_t>(v_); }
  double AsFloat64() const { return std::get<double>(v_); }
  bool AsBool() const { return std::get<bool>(v_); }
  std::chrono::nanoseconds AsDuration() const { return std::get<std::chrono::nanoseconds>(v_); }
  const ZonedTime& AsTime() const { return std::get<ZonedTime>(v_); }
  const std::vector<Attr>& AsGroup() const { return *std::get<std::shared_ptr<const std::vector<Attr>>>(v_); }
  const std::string& AsAny() const { return std::get<AnyValue>(v_).text; }

 private:
  using Storage = std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds,
                               ZonedTime, std::shared_ptr<const std::vector<Attr>>, AnyValue>;
  template <class T>
  explicit Value(T v) : v_(std::move(v)) {}
  Storage v_;
};

struct Attr {
  std::string key;
  Value value;
};

inline Attr String(std::string key, std::string_view v) { return {std::move(key), Value::String(std::string(v))}; }
inline Attr Int(std::string key, int64_t v) { return {std::move(key), Value::Int64(v)}; }
inline Attr Uint(std::string key, uint64_t v) { return {std::move(key), Value::Uint64(v)}; }
inline Attr Float(std::string key, double v) { return {std::move(key), Value::Float64(v)}; }
inline Attr Bool(std::string key, bool v) { return {std::move(key), Value::Bool(v)}; }
inline Attr Duration(std::string key, std::chrono::nanoseconds v) { return {std::move(key), Value::Duration(v)}; }
inline Attr Time(std::string key, ZonedTime v) { return {std::move(key), Value::Time(v)}; }
inline Attr Group(std::string key, std::vector<Attr> attrs) { return {std::move(key), Value::Group(std::move(attrs))}; }
inline Attr Any(std::string key, std::string text) { return {std::move(key), Value::Any(std::move(text))}; }
// An error under an explicit key, written as its message.
inline Attr Error(std::string key, const errors::Error& err) { return Any(std::move(key), err.Message()); }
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
  void Log(Level level, std::string_view message, std::vector<Attr> attrs,
           std::optional<std::source_location> source) const;

  template <class... A>
  void Debug(Message m, A&&... attrs) const { Emit(kDebug, m, std::forward<A>(attrs)...); }
  template <class... A>
  void Info(Message m, A&&... attrs) const { Emit(kInfo, m, std::forward<A>(attrs)...); }
  template <class... A>
  void Warn(Message m, A&&... attrs) const { Emit(kWarn, m, std::forward<A>(attrs)...); }
  template <class... A>
  void Error(Message m, A&&... attrs) const { Emit(kError, m, std::forward<A>(attrs)...); }

  const std::shared_ptr<const Handler>& handler() const { return handler_; }

 private:
  template <class... A>
  void Emit(Level level, const Message& m, A&&... attrs) const {
    if (!Enabled(level)) return;
    std::vector<Attr> list;
    list.reserve(sizeof...(A));
    (list.push_back(std::forward<A>(attrs)), ...);
    Log(level, m.text, std::move(list), m.loc);
  }
  std::shared_ptr<const Handler> handler_;
};

// The process-wide logger. Installed once at start-up, before other threads exist; until then
// records are dropped.
void SetDefault(std::shared_ptr<const Handler> handler);
const Logger& Default();

template <class... A>
void Debug(Message m, A&&... attrs) { Default().Debug(m, std::forward<A>(attrs)...); }
template <class... A>
void Info(Message m, A&&... attrs) { Default().Info(m, std::forward<A>(attrs)...); }
template <class... A>
void Warn(Message m, A&&... attrs) { Default().Warn(m, std::forward<A>(attrs)...); }
template <class... A>
void Error(Message m, A&&... attrs) { Default().Error(m, std::forward<A>(attrs)...); }

}  // namespace botshelf::log
