#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace botshelf::pg {

// PostgreSQL keeps timestamps with microsecond resolution.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// Type OIDs of the built-in types this client reads and writes.
using Oid = unsigned int;
inline constexpr Oid kBoolOid = 16;
inline constexpr Oid kInt8Oid = 20;
inline constexpr Oid kInt2Oid = 21;
inline constexpr Oid kInt4Oid = 23;
inline constexpr Oid kTextOid = 25;
inline constexpr Oid kBpcharOid = 1042;
inline constexpr Oid kVarcharOid = 1043;
inline constexpr Oid kTimestampOid = 1114;
inline constexpr Oid kTimestamptzOid = 1184;
inline constexpr Oid kNameOid = 19;

struct Null {};
inline constexpr Null kNull{};

// One statement parameter, sent typed and in binary form. A Param holds text by reference:
// the string it was made from must outlive the statement.
class Param {
 public:
  using Value = std::variant<Null, std::string_view, bool, int32_t, int64_t, Timestamp>;

  Param() = default;
  Param(Null) {}
  Param(std::nullopt_t) {}
  Param(std::string_view s) : v_(s) {}
  Param(const std::string& s) : v_(std::string_view(s)) {}
  Param(const char* s) : v_(std::string_view(s)) {}
  Param(bool b) : v_(b) {}
  Param(int32_t i) : v_(i) {}
  Param(int64_t i) : v_(i) {}
  Param(Timestamp t) : v_(t) {}
  template <class T>
  Param(const std::optional<T>& o) {
    if (o) *this = Param(*o);
  }
  // Text rvalues would leave a dangling view.
  Param(std::string&&) = delete;

  bool IsNull() const { return std::holds_alternative<Null>(v_); }
  // The type OID the value is sent as; 0 (let the server decide) for NULL.
  Oid Type() const {
    return std::visit(
        [](const auto& v) -> Oid {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string_view>) return kTextOid;
          if constexpr (std::is_same_v<T, bool>) return kBoolOid;
          if constexpr (std::is_same_v<T, int32_t>) return kInt4Oid;
          if constexpr (std::is_same_v<T, int64_t>) return kInt8Oid;
          if constexpr (std::is_same_v<T, Timestamp>) return kTimestamptzOid;
          return 0;
        },
        v_);
  }
  const Value& value() const { return v_; }

 private:
  Value v_;
};

}  // namespace botshelf::pg
