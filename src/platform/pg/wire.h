#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/pg/params.h"

// The binary wire forms this client shares between sending parameters and reading results.
namespace botshelf::pg::detail {

// PostgreSQL's binary timestamps count microseconds from 2000-01-01 00:00:00 UTC.
inline constexpr std::chrono::microseconds kPostgresEpoch = std::chrono::seconds(946684800);

inline bool IsTextType(Oid t) {
  return t == kTextOid || t == kVarcharOid || t == kBpcharOid || t == kNameOid;
}

// The wire form of the parameters of one execution, built against the types the server
// resolved when it prepared the statement. Values that fit a small buffer are kept inline;
// only a parameter whose type differs from what the server expects is sent as text, which
// costs an allocation. The arrays point into the object itself, so it stays where it was built.
class Encoded {
 public:
  Encoded() = default;
  Encoded(const Encoded&) = delete;
  Encoded& operator=(const Encoded&) = delete;

  errors::Status Build(std::span<const Oid> types, std::span<const Param> params);

  int Count() const { return n_; }
  const char* const* Values() const { return n_ > kInline ? big_values_.data() : values_; }
  const int* Lengths() const { return n_ > kInline ? big_lengths_.data() : lengths_; }
  const int* Formats() const { return n_ > kInline ? big_formats_.data() : formats_; }

 private:
  static constexpr int kInline = 16;
  using Buf = std::array<char, 8>;

  errors::Status Encode(int i, const Param& param, Oid target);

  int n_ = 0;
  const char* values_[kInline];
  int lengths_[kInline];
  int formats_[kInline];
  Buf bufs_[kInline];
  std::vector<const char*> big_values_;
  std::vector<int> big_lengths_;
  std::vector<int> big_formats_;
  std::vector<Buf> big_bufs_;
  std::vector<std::string> texts_;
};

}  // namespace botshelf::pg::detail
