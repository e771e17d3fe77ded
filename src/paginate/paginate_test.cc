/*
 * Checks how a query string becomes a limit and an offset, how the paging flags follow from the
 * count, and the exact JSON of a page. The query tests build a request target and go through the
 * real query parsing, so percent-escapes and plus signs take part. The later tests make their
 * Params directly and need no request.
 */
#include "paginate/paginate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace botshelf::paginate {
namespace {

// The query is added as it stands, so rows do their own escaping: "%2B5" is read as "+5", while a
// plain "+5" is read with a leading blank and is no number.
http::Request WithQuery(std::string query) {
  http::Request r;
  r.target = "/bots/search";
  if (!query.empty()) r.target += "?" + query;
  return r;
}

TEST(ParseParamsTest, Table) {
  struct Case {
    std::string query;
    int32_t limit;
    int32_t offset;
  };
  // A limit that parses but is too large is capped, one that does not parse falls back:
  // 9223372036854775807 gives 100, while 99999999999999999999 gives 20.
  const Case cases[] = {
      {"", 20, 0},
      {"limit=5&offset=10", 5, 10},
      {"limit=0", 20, 0},
      {"limit=-3", 20, 0},
      {"limit=abc", 20, 0},
      {"limit=1e3", 20, 0},
      {"limit=", 20, 0},
      {"limit", 20, 0},
      {"limit=1", 1, 0},
      {"limit=100", 100, 0},
      {"limit=101", 100, 0},
      {"limit=99999999999999999999", 20, 0},  // beyond 64 bits: not a number here
      {"limit=9223372036854775807", 100, 0},
      {"limit=%2B5", 5, 0},
      {"limit=+5", 20, 0},  // the plain plus reads as a blank
      {"limit=%2B", 20, 0},
      {"limit=%2B-5", 20, 0},
      {"limit=-", 20, 0},
      {"limit=5%20", 20, 0},
      {"limit=0x10", 20, 0},
      {"limit=007", 7, 0},
      {"limit=7&limit=9", 7, 0},
      {"offset=-1", 20, 0},
      {"offset=x", 20, 0},
      {"offset=%2D4", 20, 0},
      {"offset=2147483647", 20, 2147483647},
      {"offset=2147483648", 20, 2147483647},
      {"offset=9223372036854775807", 20, 2147483647},
      {"offset=4294967306", 20, 2147483647},  // would narrow to 10
  };
  for (const auto& c : cases) {
    Params p = ParseParams(WithQuery(c.query));
    EXPECT_EQ(p.Limit, c.limit) << c.query;
    EXPECT_EQ(p.Offset, c.offset) << c.query;
  }
}

TEST(ParseIntParamTest, ReadsSignedNumbersOnly) {
  EXPECT_EQ(parseIntParam(WithQuery("n=-9223372036854775808"), "n", 1), INT64_MIN);
  // One below the smallest 64-bit value gives the fallback and is not clamped to INT64_MIN.
  EXPECT_EQ(parseIntParam(WithQuery("n=-9223372036854775809"), "n", 1), 1);
  EXPECT_EQ(parseIntParam(WithQuery("m=3"), "n", 1), 1);
  EXPECT_EQ(parseIntParam(WithQuery("n=%2B0"), "n", 1), 0);
  // The fallback 7 appears in none of these texts, so reading only part of one, such as the 1 of
  // "1e3", would show.
  for (const char* bad : {"n=%2B", "n=%2B-1", "n=-%2B1", "n=-", "n=%201", "n=1%20", "n=1e3"}) {
    EXPECT_EQ(parseIntParam(WithQuery(bad), "n", 7), 7) << bad;
  }
}

TEST(NewPageTest, Flags) {
  struct Case {
    int64_t total;
    int32_t limit;
    int32_t offset;
    bool has_next;
    bool has_prev;
  };
  // There is a next page only if total is strictly greater than limit + offset: 45 > 20 + 20
  // holds, 40 > 20 + 20 does not. A previous page needs only an offset above 0, even when the
  // selection is empty.
  const Case cases[] = {
      {45, 20, 0, true, false},
      {45, 20, 20, true, true},
      {45, 20, 40, false, true},
      {40, 20, 20, false, true},
      {0, 20, 0, false, false},
      {0, 20, 5, false, true},
      {10, 20, 100, false, true},
      {21, 20, 0, true, false},
      // The sum is taken in 64 bits, so the largest offset does not overflow into "has next".
      {INT64_MAX, 100, INT32_MAX, true, true},
      {5, 100, INT32_MAX, false, true},
  };
  for (const auto& c : cases) {
    PageInfo info = NewPageInfo(c.total, Params{c.limit, c.offset});
    EXPECT_EQ(info.Total, c.total);
    EXPECT_EQ(info.Limit, c.limit);
    EXPECT_EQ(info.Offset, c.offset);
    EXPECT_EQ(info.HasNext, c.has_next) << c.total << " " << c.limit << " " << c.offset;
    EXPECT_EQ(info.HasPrev, c.has_prev) << c.total << " " << c.limit << " " << c.offset;
  }
}

struct Item {
  std::string Name;
  void WriteJSON(json::Writer& w) const { w.BeginObject().Key("name").String(Name).EndObject(); }
};

TEST(PageTest, JSONForm) {
  std::string out;
  json::Writer w(out);
  // A page without results must still write "data" as [], and its offset of 40 alone sets
  // has_prev.
  NewPage<Item>({}, 0, Params{20, 40}).WriteJSON(w);
  EXPECT_EQ(
      out,
      R"({"data":[],"pagination":{"total":0,"limit":20,"offset":40,"has_next":false,"has_prev":true}})");

  std::string full;
  json::Writer fw(full);
  NewPage<Item>({{"a"}, {"b"}}, 45, Params{2, 0}).WriteJSON(fw);
  EXPECT_EQ(
      full,
      R"({"data":[{"name":"a"},{"name":"b"}],"pagination":{"total":45,"limit":2,"offset":0,"has_next":true,"has_prev":false}})");
}

}  // namespace
}  // namespace botshelf::paginate
