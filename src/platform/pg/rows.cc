/*
 * Decodes the binary fields of a libpq result into C++ values. Every typed Read goes through Raw,
 * which checks position, NULL, type and format before a byte is looked at; the reader then checks
 * the length and decodes, big-endian for numbers. Failures come back as errors that name the
 * column where there is one, and the target is written only on success. CommandTag's count is
 * parsed separately, from the tag's text alone.
 */
#include "platform/pg/rows.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstring>
#include <limits>

#include "platform/pg/text.h"
#include "platform/pg/wire.h"

namespace botshelf::pg {

using detail::IsTextType;
using detail::kPostgresEpoch;

namespace {

// Bytes 01 02 give 0x0102, or 258. The cast to unsigned char matters: where char is signed, a byte
// such as 0xff would otherwise widen to a negative number and set all the higher bits. n may be at
// most 8.
uint64_t BigEndian(const char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

void Rows::Free::operator()(pg_result* r) const { PQclear(r); }

Rows::Rows(pg_result* result) : result_(result) {}

// A default-constructed Rows holds no result and counts as zero rows and zero columns.
int Rows::Size() const { return result_ ? PQntuples(result_.get()) : 0; }
int Rows::Columns() const { return result_ ? PQnfields(result_.get()) : 0; }

std::string_view Rows::ColumnName(int col) const {
  const char* name = result_ ? PQfname(result_.get(), col) : nullptr;
  return name ? std::string_view(name) : std::string_view();
}

// With no result every field counts as NULL, so the optional reader calls Has first to tell a
// missing field from a NULL one.
bool Rows::IsNull(int row, int col) const {
  return !result_ || PQgetisnull(result_.get(), row, col) == 1;
}

// Runs before Scan writes to any target, so two targets against three columns fail with both
// untouched. An empty result fails on row 0.
errors::Status Rows::CheckScan(int row, int count) const {
  if (row < 0 || row >= Size()) {
    return errors::Fail(
        detail::Cat("row ", row, " out of range: the result has ", Size(), " rows"));
  }
  if (count != Columns()) {
    return errors::Fail(detail::Cat("number of targets (", count, ") does not match the result's ",
                                    Columns(), " columns"));
  }
  return {};
}

namespace {

// The raw bytes of a non-NULL field of an expected type, or why it cannot be read.
struct Field {
  // Points into the result's own memory, so it is valid only while the result lives.
  const char* data;
  int len;
};

errors::Result<Field> Raw(const pg_result* r, int row, int col, bool type_ok, const char* into) {
  // Callers work out type_ok before the position is known to be good. Testing the position first
  // reports a bad column as missing, not as one of the wrong type.
  if (r == nullptr || row < 0 || row >= PQntuples(r) || col < 0 || col >= PQnfields(r)) {
    return errors::Fail(detail::Cat("no field at row ", row, ", column ", col));
  }
  if (PQgetisnull(r, row, col)) {
    return errors::Fail(detail::Cat("cannot read NULL from column ", col, " (", PQfname(r, col),
                                    ") into a non-optional ", into));
  }
  if (!type_ok) {
    return errors::Fail(detail::Cat("cannot read column ", col, " (", PQfname(r, col),
                                    ") of type OID ", PQftype(r, col), " into ", into));
  }
  // The bytes of a text field would decode to a wrong number without any error: "42" read as an
  // int2 gives 0x3432, or 13362.
  if (PQfformat(r, col) != 1) {
    return errors::Fail(
        detail::Cat("column ", col, " (", PQfname(r, col), ") is not in binary format"));
  }
  return Field{PQgetvalue(r, row, col), PQgetlength(r, row, col)};
}

errors::Status BadLength(const pg_result* r, int col, int len) {
  return errors::Fail(
      detail::Cat("column ", col, " (", PQfname(r, col), "): unexpected binary length ", len));
}

errors::Result<int64_t> ReadInteger(const pg_result* r, int row, int col, const char* into) {
  Oid t = r ? PQftype(r, col) : 0;
  auto f = Raw(r, row, col, t == kInt2Oid || t == kInt4Oid || t == kInt8Oid, into);
  if (!f) return errors::Fail(f.error());
  // Raw has already refused other types, so the last case can only be int8.
  int want = t == kInt2Oid ? 2 : t == kInt4Oid ? 4 : 8;
  if (f->len != want) return errors::Fail(BadLength(r, col, f->len).error());
  uint64_t u = BigEndian(f->data, want);
  // The cast to the column's own width restores the sign before widening: int2 bytes ff fe give
  // 65534 in u, then -2.
  switch (want) {
    case 2:
      return static_cast<int16_t>(u);
    case 4:
      return static_cast<int32_t>(u);
    default:
      return static_cast<int64_t>(u);
  }
}

}  // namespace

errors::Status Rows::Read(int row, int col, std::string& out) const {
  const pg_result* r = result_.get();
  auto f = Raw(r, row, col, r && IsTextType(PQftype(r, col)), "text");
  if (!f) return errors::Fail(f.error());
  // Copies by length, so the string outlives the result and keeps any NUL byte.
  out.assign(f->data, static_cast<std::size_t>(f->len));
  return {};
}

errors::Status Rows::Read(int row, int col, bool& out) const {
  const pg_result* r = result_.get();
  auto f = Raw(r, row, col, r && PQftype(r, col) == kBoolOid, "bool");
  if (!f) return errors::Fail(f.error());
  if (f->len != 1) return BadLength(r, col, f->len);
  out = f->data[0] != 0;
  return {};
}

errors::Status Rows::Read(int row, int col, int32_t& out) const {
  auto v = ReadInteger(result_.get(), row, col, "int32");
  if (!v) return errors::Fail(v.error());
  // An int8 column is accepted as long as the value fits: 2147483647 is read, 2147483648 fails.
  if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return errors::Fail(detail::Cat("column ", col, " (", ColumnName(col), "): ", *v,
                                    " is out of range for int32"));
  }
  out = static_cast<int32_t>(*v);
  return {};
}

errors::Status Rows::Read(int row, int col, int64_t& out) const {
  auto v = ReadInteger(result_.get(), row, col, "int64");
  if (!v) return errors::Fail(v.error());
  out = *v;
  return {};
}

errors::Status Rows::Read(int row, int col, Timestamp& out) const {
  const pg_result* r = result_.get();
  Oid t = r ? PQftype(r, col) : 0;
  auto f = Raw(r, row, col, t == kTimestamptzOid || t == kTimestampOid, "timestamp");
  if (!f) return errors::Fail(f.error());
  if (f->len != 8) return BadLength(r, col, f->len);
  auto us = static_cast<int64_t>(BigEndian(f->data, 8));
  // The two extreme counts are the server's infinity and -infinity, not instants.
  if (us == std::numeric_limits<int64_t>::max() || us == std::numeric_limits<int64_t>::min()) {
    return errors::Fail(detail::Cat("column ", col, " (", ColumnName(col),
                                    "): infinite timestamps are not supported"));
  }
  // The server's last years (past 294,246) are beyond a count of microseconds since 1970.
  if (us > std::numeric_limits<int64_t>::max() - kPostgresEpoch.count()) {
    return errors::Fail(
        detail::Cat("column ", col, " (", ColumnName(col), "): timestamp out of range"));
  }
  // A count of 0 becomes 2000-01-01 00:00:00 UTC and -1 the microsecond before it. The epoch is
  // positive, so adding it to a negative count cannot overflow.
  out = Timestamp(kPostgresEpoch + std::chrono::microseconds(us));
  return {};
}

int64_t CommandTag::RowsAffected() const {
  // The count is the last word: "INSERT 0 5" gives 5. The whole word must be a number, so "CREATE
  // TABLE" gives 0.
  std::size_t sp = text.rfind(' ');
  if (sp == std::string::npos) return 0;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data() + sp + 1, text.data() + text.size(), n);
  return ec == std::errc() && p == text.data() + text.size() ? n : 0;
}

}  // namespace botshelf::pg
