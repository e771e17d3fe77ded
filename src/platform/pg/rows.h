#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/pg/params.h"

struct pg_result;

namespace botshelf::pg {

// The result of a statement that returns rows, held in full. Rows owns the server's result
// and frees it when it goes away, so every way out of a caller releases it. Values are read
// by row and column index with the typed readers below; reading NULL into a value that is
// not optional fails, as does a column of a type the reader does not take.
class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* result);

  int Size() const;
  bool Empty() const { return Size() == 0; }
  int Columns() const;
  std::string_view ColumnName(int col) const;
  bool IsNull(int row, int col) const;

  // text, varchar, char, name
  errors::Status Read(int row, int col, std::string& out) const;
  errors::Status Read(int row, int col, bool& out) const;
  // int2, int4, int8, range-checked
  errors::Status Read(int row, int col, int32_t& out) const;
  errors::Status Read(int row, int col, int64_t& out) const;
  // timestamptz, timestamp (taken as UTC)
  errors::Status Read(int row, int col, Timestamp& out) const;
  // A field that is not there is an error, not a NULL.
  template <class T>
  errors::Status Read(int row, int col, std::optional<T>& out) const {
    if (Has(row, col) && IsNull(row, col)) {
      out.reset();
      return {};
    }
    T v{};
    if (auto st = Read(row, col, v); !st) return st;
    out = std::move(v);
    return {};
  }

  template <class T>
  errors::Result<T> Get(int row, int col) const {
    T v{};
    if (auto st = Read(row, col, v); !st) return errors::Fail(st.error());
    return v;
  }

  // Reads the columns of `row`, in order, into `dst...`; the count must match the columns.
  template <class... T>
  errors::Status Scan(int row, T&... dst) const {
    if (auto st = CheckScan(row, sizeof...(T)); !st) return st;
    int col = 0;
    errors::Status st;
    ((st ? (st = Read(row, col++, dst), void()) : void()), ...);
    return st;
  }

 private:
  errors::Status CheckScan(int row, int count) const;
  bool Has(int row, int col) const {
    return row >= 0 && row < Size() && col >= 0 && col < Columns();
  }
  struct Free {
    void operator()(pg_result* r) const;
  };
  std::unique_ptr<pg_result, Free> result_;
};

// One row of a result: what QueryRow gives.
class Row {
 public:
  Row() = default;
  explicit Row(Rows rows) : rows_(std::move(rows)) {}

  template <class... T>
  errors::Status Scan(T&... dst) const {
    return rows_.Scan(0, dst...);
  }
  template <class T>
  errors::Result<T> Get(int col) const {
    return rows_.Get<T>(0, col);
  }
  const Rows& rows() const { return rows_; }

 private:
  Rows rows_;
};

// The completion tag of a statement, for instance "UPDATE 1".
struct CommandTag {
  std::string text;
  // The row count at the end of the tag, 0 when it has none.
  int64_t RowsAffected() const;
};

}  // namespace botshelf::pg
