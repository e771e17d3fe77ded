#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/request.h"
#include "platform/json/writer.h"

// Paging of list requests: reading "limit" and "offset" and wrapping one page with its facts.
namespace botshelf::paginate {

// The page size when none, or a useless one, is asked for.
inline constexpr int32_t DefaultLimit = 20;
// The largest page size served.
inline constexpr int32_t MaxLimit = 100;

struct Params {
  int32_t Limit = DefaultLimit;  // 1 to MaxLimit
  int32_t Offset = 0;            // never negative
};

struct PageInfo {
  int64_t Total = 0;   // size of the whole selection
  int64_t Limit = 0;   // the page size asked for, not the number of results on the page
  int64_t Offset = 0;  // the offset asked for
  bool HasNext = false;
  bool HasPrev = false;

  void WriteJSON(json::Writer& w) const;
};

template <class T>
struct Page {
  std::vector<T> Data;
  PageInfo Pagination;

  // {"data":[...],"pagination":{...}}; an empty page has "data":[].
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Key("data").BeginArray();
    for (const auto& v : Data) v.WriteJSON(w);
    w.EndArray().Key("pagination");
    Pagination.WriteJSON(w);
    w.EndObject();
  }
};

// Reads "limit" (default 20, at most 100; 0 or below gives 20) and "offset" (default 0;
// negative gives 0). An offset beyond the 32-bit range is served as the largest 32-bit value.
Params ParseParams(const http::Request& r);

// The first value of query parameter `key` as a signed 64-bit decimal number: an optional "+"
// or "-" and one or more digits, nothing else. Anything else, an out-of-range number, an empty
// value and a missing key give `fallback`.
int64_t parseIntParam(const http::Request& r, std::string_view key, int64_t fallback);

// The paging facts of a page taken with `p` from a selection of `total` results. They depend
// on the request and the count alone, not on how many results the page holds.
PageInfo NewPageInfo(int64_t total, Params p);

template <class T>
Page<T> NewPage(std::vector<T> data, int64_t total, Params p) {
  return Page<T>{std::move(data), NewPageInfo(total, p)};
}

}  // namespace botshelf::paginate
