/*
 * Turns the parameters of one execution into the parallel value, length and format arrays that
 * libpq takes. Build picks the storage, then Encode fills one slot per parameter: binary where the
 * C++ type suits the server's type, text for the server to parse otherwise. The values point into
 * this object or into the caller's text, so both must outlive the send.
 */
#include "platform/pg/wire.h"

#include <cstdio>
#include <limits>
#include <variant>

#include "platform/pg/text.h"

namespace botshelf::pg::detail {

namespace {

void PutBigEndian(char* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

// Rounding down to the day keeps the time of day positive before 1970: -1 microsecond gives
// 1969-12-31 23:59:59.999999+00. The +00 marks the text as UTC.
std::string TimestampText(Timestamp t) {
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss<std::chrono::microseconds> hms(t - days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld.%06lld+00",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long long>(hms.hours().count()),
                static_cast<long long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()),
                static_cast<long long>(hms.subseconds().count()));
  return buf;
}

}  // namespace

errors::Status Encoded::Build(std::span<const Oid> types, std::span<const Param> params) {
  n_ = static_cast<int>(params.size());
  if (params.size() != types.size()) {
    return errors::Fail(Cat("expected ", types.size(), " arguments, got ", params.size()));
  }
  // Sized in full before Encode stores pointers into big_bufs_; growing it later would leave them
  // dangling. 16 parameters still fit inline, 17 do not.
  if (n_ > kInline) {
    big_values_.resize(n_);
    big_lengths_.resize(n_);
    big_formats_.resize(n_);
    big_bufs_.resize(n_);
  }
  for (int i = 0; i < n_; ++i) {
    // Stops at the first failure with later slots unfilled, so the arrays are usable only after
    // success.
    if (auto st = Encode(i, params[i], types[i]); !st) return st;
  }
  return {};
}

errors::Status Encoded::Encode(int i, const Param& param, Oid target) {
  const char*& value = n_ > kInline ? big_values_[i] : values_[i];
  int& length = n_ > kInline ? big_lengths_[i] : lengths_[i];
  int& format = n_ > kInline ? big_formats_[i] : formats_[i];
  char* buf = (n_ > kInline ? big_bufs_[i] : bufs_[i]).data();
  // A parameter that matches no branch below keeps this null pointer, which libpq sends as NULL.
  value = nullptr;
  length = 0;
  format = 1;
  auto binary = [&](uint64_t v, int size) {
    PutBigEndian(buf, v, size);
    value = buf;
    length = size;
  };
  auto text = [&](std::string s) {
    // Each parameter adds at most one string, so with this reserve the vector never reallocates
    // and earlier c_str pointers stay valid.
    if (texts_.empty()) texts_.reserve(n_);
    texts_.push_back(std::move(s));
    value = texts_.back().c_str();
    format = 0;
  };
  const Param::Value& v = param.value();
  if (const auto* s = std::get_if<std::string_view>(&v)) {
    if (IsTextType(target)) {
      // A null pointer would be sent as NULL instead of an empty string. The bytes are not copied.
      value = s->data() != nullptr ? s->data() : "";
      length = static_cast<int>(s->size());
    } else {
      // libpq ignores the length of a text-format value and stops at the first NUL, which would
      // cut the value short.
      if (s->find('\0') != std::string_view::npos) {
        return errors::Fail(Cat("parameter $", i + 1, ": text with a NUL byte"));
      }
      text(std::string(*s));
    }
  } else if (const auto* b = std::get_if<bool>(&v)) {
    if (target == kBoolOid) {
      binary(*b ? 1 : 0, 1);
    } else {
      text(*b ? "true" : "false");
    }
  } else if (std::holds_alternative<int32_t>(v) || std::holds_alternative<int64_t>(v)) {
    int64_t x = std::holds_alternative<int32_t>(v) ? std::get<int32_t>(v) : std::get<int64_t>(v);
    if (target == kInt8Oid) {
      binary(static_cast<uint64_t>(x), 8);
    } else if (target == kInt4Oid || target == kInt2Oid) {
      int64_t lo = target == kInt4Oid ? std::numeric_limits<int32_t>::min() : -32768;
      int64_t hi = target == kInt4Oid ? std::numeric_limits<int32_t>::max() : 32767;
      // Without this check the high bytes would be dropped: 40000 sent as int2 would arrive as
      // -25536.
      if (x < lo || x > hi) {
        return errors::Fail(Cat("parameter $", i + 1, ": ", x, " is out of range for ",
                                target == kInt4Oid ? "int4" : "int2"));
      }
      binary(static_cast<uint64_t>(x), target == kInt4Oid ? 4 : 2);
    } else {
      text(std::to_string(x));
    }
  } else if (const auto* t = std::get_if<Timestamp>(&v)) {
    // The server's lowest count is its -infinity, not an instant.
    if (t->time_since_epoch().count() <=
        std::numeric_limits<int64_t>::min() + kPostgresEpoch.count()) {
      return errors::Fail(Cat("parameter $", i + 1, ": timestamp out of range"));
    }
    if (target == kTimestamptzOid || target == kTimestampOid) {
      // The check above keeps this subtraction from overflowing. The start of 1970 becomes
      // -946684800000000.
      binary(static_cast<uint64_t>((t->time_since_epoch() - kPostgresEpoch).count()), 8);
    } else {
      text(TimestampText(*t));
    }
  }
  return {};
}

}  // namespace botshelf::pg::detail
