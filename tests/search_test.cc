/*
 * Checks GET /bots/search on a running app: which bots a name filter selects and in what order,
 * how pages are cut and counted, the exact JSON, and what a failed search answers and logs. The
 * suite pins the time zone and then seeds 57 bots, 53 of them approved and so visible. Expected
 * results are built from the same ids as the rows, so the seed and the id helpers must change
 * together. Many tests fetch a parsed answer through Page and then look at its list and its paging
 * facts separately. The store is shared, so a test that alters it has to restore it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/app.h"
#include "tests/support/checks.h"
#include "tests/support/suite.h"

namespace botshelf::tests {
namespace {

namespace json = boost::json;

// Gives 70 to 79 for the first ten and 710 to 744 for the rest, so text order differs from numeric
// order and no other seeded id is hit.
std::string PagerID(int i) { return "7" + std::to_string(i); }

// The approved bots of the fixture; every other stored bot is pending, rejected or deleted.
// Ids are compared as text, so "10" and "100" come before "2", and "710" before "72".
std::vector<std::string> ApprovedIDs() {
  // Not in text order; the caller sorts before comparing. These 8 and the 45 pagers make the 53
  // that the totals below rely on.
  std::vector<std::string> ids = {"9", "10", "100", "2", "3", "4", "5", "6"};
  for (int i = 0; i < 45; ++i) ids.push_back(PagerID(i));
  return ids;
}

class Search : public AppSuite<Search> {
 public:
  // Replaces the base class's function of the same name, so it has to call that one itself. The
  // call comes last because the zone must be set before the app starts.
  static void SetUpTestSuite() {
    // Times are written in the process's zone; pin it so that the exact bodies hold anywhere.
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    AppSuite<Search>::SetUpTestSuite();
  }

  // Each hidden bot has a name that some search here matches, so a missing status filter would
  // show: "Ten Pending" would join "Ten" for q=ten. Bot 3 has an empty name to tell the patterns
  // "_" and "%" apart, and bots 5 and 6 carry the all-null and the all-filled row of the exact
  // body.
  static void Seed(App& app) {
    std::string sql =
        "INSERT INTO users (id, username) VALUES ('1', 'owner');"
        "INSERT INTO bots (id, username, is_slash, install_context, main_owner_id, status) VALUES"
        " ('9', 'Nine', false, 'guild', '1', 'approved'),"
        " ('10', 'Ten', false, 'guild', '1', 'approved'),"
        " ('100', 'Hundred', false, 'guild', '1', 'approved'),"
        " ('2', 'Two', false, 'guild', '1', 'approved'),"
        " ('3', '', false, 'guild', '1', 'approved'),"
        " ('4', 'Mixed CASE Name', false, 'guild', '1', 'approved'),"
        " ('50', 'Pager Pending', false, 'guild', '1', 'pending'),"
        " ('51', 'Pager Rejected', false, 'guild', '1', 'rejected'),"
        " ('52', 'Pager Deleted', false, 'guild', '1', 'deleted'),"
        " ('53', 'Ten Pending', false, 'guild', '1', 'pending');"
        // Every optional column NULL, the store's time defaults included.
        "INSERT INTO bots (id, username, is_slash, install_context, status, created_at, updated_at)"
        " VALUES ('5', 'Exact Null', false, 'guild', 'approved', NULL, NULL);"
        "INSERT INTO bots (id, username, avatar, overview, description, is_slash, install_context,"
        " guild_count, install_count, imported_from, prefix, created_at, updated_at, status,"
        " main_owner_id) VALUES ('6', 'Exact <Full> & \"co\"', 'a1b2', 'Fifteen characters at "
        "least',"
        " E'Line one\\nline two\\u2028caf\\u00e9', true, 'user', 12, 34, 'top.gg', '!',"
        " '2024-05-01 12:00:00.5+00', '2024-05-01 12:00:00+00', 'approved', '1');";
    for (int i = 0; i < 45; ++i) {
      sql += "INSERT INTO bots (id, username, is_slash, install_context, status) VALUES ('" +
             PagerID(i) + "', 'Pager " + std::to_string(i) + "', false, 'guild', 'approved');";
    }
    app.Exec(sql);
  }

 protected:
  // GET /bots/search with `query` (already encoded); the parsed body of a 200 answer.
  static json::object Page(const std::string& query) {
    // An empty query drops the "?" as well, so the bare path can be requested.
    Response r = app().Get("/bots/search" + (query.empty() ? "" : "?" + query));
    // The check does not stop the helper, which must return a value; an answer with another status
    // is still parsed, and the trace below names the query in failures from there.
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    SCOPED_TRACE(query);
    return ObjectOf(r);
  }

  // Keeps the order of the page, so comparing the result checks the order too. A missing or
  // non-array "data" is recorded as a failure, because the empty list returned for it could
  // otherwise pass for an empty page.
  static std::vector<std::string> IDs(const json::object& page) {
    std::vector<std::string> ids;
    const json::value* data = page.if_contains("data");
    if (data == nullptr || !data->is_array()) {
      ADD_FAILURE() << "\"data\" is not an array: " << json::serialize(page);
      return ids;
    }
    for (const auto& bot : data->as_array()) ids.emplace_back(bot.at("id").as_string());
    return ids;
  }

  // The reference points into `page`, which must outlive it. Without a pagination object the
  // caller gets an empty one, on which at() throws and so fails the test.
  static const json::object& Pagination(const json::object& page) {
    static const json::object kEmpty;
    const json::value* p = page.if_contains("pagination");
    return p != nullptr && p->is_object() ? p->as_object() : kEmpty;
  }

  // Works on its own copy. Comparing strings byte by byte gives the order expected from the
  // server: "10", "100", "2".
  static std::vector<std::string> Sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

// "_" needs at least one character, so it selects every approved bot but the nameless 3, 52 in
// all.
std::vector<std::string> ApprovedWithoutEmptyName() {
  auto ids = ApprovedIDs();
  std::erase(ids, "3");
  return ids;
}

TEST_F(Search, NameFilterSelectsApprovedBotsInIDTextOrder) {
  struct Case {
    std::string q;  // as sent in the query string
    std::vector<std::string> want;
  };
  // Matching ignores case and finds the text anywhere in the name. With its leading blank, " n"
  // hits "Mixed CASE Name" and "Exact Null" but not "Nine". The last query is SQL text that must
  // be treated as a mere pattern; it matches no name, and the row count after the loop shows that
  // the table is still whole.
  const std::vector<Case> cases = {
      {"", ApprovedIDs()},
      {"q=", ApprovedIDs()},
      {"q=mIxEd%20case", {"4"}},
      {"q=mixed+CASE+name", {"4"}},
      // Only the first of repeated parameters counts.
      {"q=ten&q=nine", {"10"}},
      // Used as it stands: a leading blank is part of the text.
      {"q=%20n", {"4", "5"}},
      // The search text is a pattern: "_" is any one character, "%" any run.
      {"q=_", ApprovedWithoutEmptyName()},
      {"q=%25", ApprovedIDs()},
      {"q=H_ndred", {"100"}},
      {"q=ex%25null", {"5"}},
      {"q=exact", {"5", "6"}},
      {"q=pending", {}},
      {"q=%27%3B%20DROP%20TABLE%20bots%3B%20--", {}},
  };
  for (const auto& c : cases) {
    // The default page of 20 would cut the longer lists, so each query asks for 100, more than the
    // 53 visible bots. The empty case sends no q at all, unlike "q=".
    std::string query = c.q.empty() ? "limit=100" : c.q + "&limit=100";
    json::object page = Page(query);
    EXPECT_EQ(IDs(page), Sorted(c.want)) << query;
    EXPECT_EQ(Pagination(page).at("total"), c.want.size()) << query;
  }
  EXPECT_EQ(app().database().QueryValue("SELECT count(*) FROM bots"), "57")
      << "the store is intact";
}

// All matches fit on one page here, so a hidden bot could not go unnoticed on a later one. The
// total is checked as well, since listing and counting are separate queries.
TEST_F(Search, HiddenStatusesAreNeitherListedNorCounted) {
  // Three of the 48 bots named "Pager" are pending, rejected or deleted.
  json::object page = Page("q=PAGER&limit=100");
  std::vector<std::string> ids = IDs(page);
  EXPECT_EQ(ids.size(), 45u);
  for (const char* hidden : {"50", "51", "52"}) {
    EXPECT_EQ(std::count(ids.begin(), ids.end(), hidden), 0) << hidden;
  }
  EXPECT_EQ(Pagination(page).at("total"), 45);
}

TEST_F(Search, PagingFactsFollowTheRequestAndTheCount) {
  std::vector<std::string> pagers;
  for (int i = 0; i < 45; ++i) pagers.push_back(PagerID(i));
  // Slices are cut from the text order: 70, 71, 710, 711 and so on, with 72 only after 719.
  pagers = Sorted(pagers);

  struct Case {
    std::string query;
    int limit, offset;
    std::size_t first, count;  // the slice of `pagers` expected in "data"
    bool has_next, has_prev;
  };
  // A next page exists when offset plus limit is below the total: 20 + 20 = 40 leaves 5 of 45,
  // while 20 + 25 = 45 leaves none. A previous page is reported for any offset above 0, even one
  // past the end. A negative or unreadable offset counts as 0, and the first of two limits wins.
  const std::vector<Case> cases = {
      {"q=pager", 20, 0, 0, 20, true, false},
      {"q=pager&offset=20", 20, 20, 20, 20, true, true},
      {"q=pager&limit=20&offset=40", 20, 40, 40, 5, false, true},
      {"q=pager&offset=45", 20, 45, 45, 0, false, true},
      {"q=pager&offset=300", 20, 300, 45, 0, false, true},
      {"q=pager&limit=25&offset=20", 25, 20, 20, 25, false, true},
      {"q=pager&limit=5&offset=-3", 5, 0, 0, 5, true, false},
      {"q=pager&limit=5&limit=7", 5, 0, 0, 5, true, false},
      {"q=pager&offset=abc", 20, 0, 0, 20, true, false},
  };
  for (const auto& c : cases) {
    json::object page = Page(c.query);
    // For offset 300 the case gives 45 as the start, because the slice must stay inside the
    // vector; the answer still reports 300.
    std::vector<std::string> want(pagers.begin() + static_cast<std::ptrdiff_t>(c.first),
                                  pagers.begin() + static_cast<std::ptrdiff_t>(c.first + c.count));
    EXPECT_EQ(IDs(page), want) << c.query;
    // The whole object is compared, so a missing or additional member fails too.
    json::object want_pagination = {{"total", 45},
                                    {"limit", c.limit},
                                    {"offset", c.offset},
                                    {"has_next", c.has_next},
                                    {"has_prev", c.has_prev}};
    EXPECT_EQ(Pagination(page), want_pagination) << c.query;
  }
}

TEST_F(Search, EmptySelectionIsAnEmptyPage) {
  // An offset of 10 reports a previous page although nothing matches: that flag follows the
  // request, not the count.
  for (const auto& [query, has_prev] : std::vector<std::pair<std::string, bool>>{
           {"q=nothing-by-this-name", false}, {"q=nothing-by-this-name&offset=10", true}}) {
    Response r = app().Get("/bots/search?" + query);
    EXPECT_EQ(r.status, 200) << query;
    // Looks at the raw text to make sure that an empty selection is written as [] and not as null.
    EXPECT_NE(r.body.find("\"data\":[]"), std::string::npos) << query << ": " << r.body;
    json::object page = Page(query);
    EXPECT_EQ(Pagination(page).at("total"), 0) << query;
    EXPECT_EQ(Pagination(page).at("has_next"), false) << query;
    EXPECT_EQ(Pagination(page).at("has_prev"), has_prev) << query;
  }
}

TEST_F(Search, LimitIsClampedAndBadValuesFallBack) {
  struct Case {
    std::string limit;  // as sent in the query string
    int want;
  };
  // Zero, negative and unreadable values give the default of 20, and a readable number above 100
  // is cut to 100. The 20-digit value is too large to be read as a number, so it falls back to 20
  // instead of being cut to 100.
  const std::vector<Case> cases = {
      {"0", 20},
      {"-1", 20},
      {"abc", 20},
      {"1e3", 20},
      {"", 20},
      {"5", 5},
      {"100", 100},
      {"101", 100},
      {"99999999999999999999", 20},
      // A percent-encoded plus sign is a sign; a plain one is a blank, so no number.
      {"%2B5", 5},
      {"+5", 20},
      {"%205", 20},
  };
  for (const auto& c : cases) {
    json::object page = Page("limit=" + c.limit);
    EXPECT_EQ(Pagination(page).at("limit"), c.want) << "limit=" << c.limit;
    // Without a filter all 53 approved bots match, so limits of 100 and 101 both return 53 while
    // smaller ones fill the page.
    EXPECT_EQ(IDs(page).size(), static_cast<std::size_t>(std::min(c.want, 53)))
        << "limit=" << c.limit;
  }
}

TEST_F(Search, OffsetBeyondThe32BitRangeIsServedAsTheLargestOne) {
  json::object page = Page("offset=99999999999");
  EXPECT_TRUE(IDs(page).empty());
  // An offset that is too large becomes 2147483647, whereas a limit that is too large to read
  // falls back to its default. Offset plus limit is 2147483667, beyond 32 bits; a sum that wrapped
  // to a negative number would look smaller than 53 and turn has_next on.
  json::object want = {{"total", 53},
                       {"limit", 20},
                       {"offset", 2147483647},
                       {"has_next", false},
                       {"has_prev", true}};
  EXPECT_EQ(Pagination(page), want);
}

TEST_F(Search, PageBodyIsExact) {
  Response r = app().Get("/bots/search?q=EXACT");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_FALSE(r.HasHeader("Cache-Control")) << "only a single bot is cacheable";
  // Pins what clients parse byte for byte: null columns stay as null members, <, > and & are
  // escaped, U+2028 is escaped while é stays plain UTF-8, and a fraction of a second appears only
  // when there is one. The times end in Z because the suite pinned the zone to UTC. A newline
  // closes the body.
  EXPECT_EQ(
      r.body,
      "{\"data\":["
      "{\"id\":\"5\",\"username\":\"Exact Null\",\"avatar\":null,\"overview\":null,"
      "\"description\":null,\"is_slash\":false,\"install_context\":\"guild\",\"guild_count\":null,"
      "\"install_count\":null,\"imported_from\":null,\"prefix\":null,\"created_at\":null,"
      "\"updated_at\":null,\"status\":\"approved\",\"main_owner_id\":null},"
      "{\"id\":\"6\",\"username\":\"Exact \\u003cFull\\u003e \\u0026 "
      "\\\"co\\\"\",\"avatar\":\"a1b2\","
      "\"overview\":\"Fifteen characters at least\","
      "\"description\":\"Line one\\nline two\\u2028caf\xC3\xA9\",\"is_slash\":true,"
      "\"install_context\":\"user\",\"guild_count\":12,\"install_count\":34,"
      "\"imported_from\":\"top.gg\",\"prefix\":\"!\",\"created_at\":\"2024-05-01T12:00:00.5Z\","
      "\"updated_at\":\"2024-05-01T12:00:00Z\",\"status\":\"approved\",\"main_owner_id\":\"1\"}"
      "],\"pagination\":{\"total\":2,\"limit\":20,\"offset\":0,\"has_next\":false,"
      "\"has_prev\":false}}\n");
}

TEST_F(Search, NeedsNoSignInAndIgnoresABadSession) {
  // The cookie holds no valid session, yet the answer must be the one an anonymous client gets,
  // with bots 5 and 6 counted.
  Response r = app().Get("/bots/search?q=exact", {{"Cookie", "session=not-a-token"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"total\":2,"), std::string::npos) << r.body;
}

TEST_F(Search, TextTheStoreRefusesIsAFailedSearch) {
  // PostgreSQL text holds neither NUL nor invalid UTF-8, so the count fails.
  for (const char* q : {"%00", "%FF"}) {
    // A new mark for each query keeps the first one's log line out of the second one's count.
    std::size_t mark = app().Mark();
    Response r = app().Get(std::string("/bots/search?q=") + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body,
              "{\"status\":\"invalid request\",\"error\":\"No bots found fitting this filter\"}\n")
        << q;
    // The refused bytes must appear in the log as a readable \x escape, not raw.
    EXPECT_EQ(
        CountLinesWith(app().LinesSince(mark), {" ERROR error counting bots ", " query=\"\\x"}), 1)
        << q;
    auto lines = LinesWith(app(), mark, " ERROR error counting bots ");
    ASSERT_EQ(lines.size(), 1u) << q;
    std::size_t query = lines[0].find(" query=\"\\x");
    std::size_t err = lines[0].find(" err=");
    EXPECT_NE(err, std::string::npos) << lines[0];
    // This also catches a missing query attribute: its position would then be npos, the largest
    // value, which is not below err.
    EXPECT_LT(query, err) << lines[0];
  }
  EXPECT_EQ(app().Get("/bots/search?q=exact").status, 200) << "the failure leaves the pool usable";
}

TEST_F(Search, PageFailingAfterItsCountIsAFailedSearch) {
  // The count does not read the column; the page does.
  ExecOrFail(app(), "ALTER TABLE bots RENAME COLUMN prefix TO prefix_away");
  std::size_t mark = app().Mark();
  // No seeded name contains "ab", but that does not matter: PostgreSQL rejects a statement that
  // names an unknown column whether or not rows match.
  Response r = app().Get("/bots/search?q=ab");
  // Put back before the first check, so that a failing check cannot leave the column renamed for
  // the tests that follow.
  ExecOrFail(app(), "ALTER TABLE bots RENAME COLUMN prefix_away TO prefix");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            "{\"status\":\"invalid request\",\"error\":\"No bots found fitting this filter\"}\n");
  // No counting error shows that the count went through and that the failure came from the page
  // query.
  EXPECT_TRUE(LinesWith(app(), mark, "error counting bots").empty());
  auto lines = LinesWith(app(), mark, " ERROR error listing bots ");
  ASSERT_EQ(lines.size(), 1u);
  std::size_t query = lines[0].find(" query=\"ab\"");
  std::size_t err = lines[0].find(" err=");
  EXPECT_NE(query, std::string::npos) << lines[0];
  EXPECT_NE(err, std::string::npos) << lines[0];
  EXPECT_LT(query, err) << lines[0];
}

}  // namespace
}  // namespace botshelf::tests
