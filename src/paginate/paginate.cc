#include "paginate/paginate.h"

#include <limits>

#include "platform/ascii.h"

namespace botshelf::paginate {

int64_t parseIntParam(const http::Request& r, std::string_view key, int64_t fallback) {
  std::optional<std::string> value = r.QueryValue(key);
  if (!value || value->empty()) return fallback;
  return ascii::ParseInt64(*value).value_or(fallback);
}

Params ParseParams(const http::Request& r) {
  int64_t limit = parseIntParam(r, "limit", DefaultLimit);
  int64_t offset = parseIntParam(r, "offset", 0);
  if (limit <= 0) limit = DefaultLimit;
  if (limit > MaxLimit) limit = MaxLimit;
  if (offset < 0) offset = 0;
  // The list query takes a 32-bit offset; a larger one would wrap around when narrowed, so it
  // is served as the largest offset the query can carry (an empty page past the end).
  if (offset > std::numeric_limits<int32_t>::max()) offset = std::numeric_limits<int32_t>::max();
  return Params{static_cast<int32_t>(limit), static_cast<int32_t>(offset)};
}

PageInfo NewPageInfo(int64_t total, Params p) {
  PageInfo info;
  info.Total = total;
  info.Limit = p.Limit;
  info.Offset = p.Offset;
  info.HasNext = info.Total > info.Limit + info.Offset;
  info.HasPrev = info.Offset > 0;
  return info;
}

void PageInfo::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Key("total")
      .Int(Total)
      .Key("limit")
      .Int(Limit)
      .Key("offset")
      .Int(Offset)
      .Key("has_next")
      .Bool(HasNext)
      .Key("has_prev")
      .Bool(HasPrev)
      .EndObject();
}

}  // namespace botshelf::paginate
