/*
 * Checks how the list of administrator ids is parsed and how the /admin/bots routes use it: who
 * gets in, what a single bot looks like, how its status changes and how bots are listed by status.
 * The Moderation tests write rows with Put, act through ChangeStatus and compare the answer with
 * the stored row. ModerationList seeds a fixed set of bots and never changes their statuses,
 * because its totals are exact. The ModerationAdmins tests build an App of their own, since the
 * administrators are given in the options it is constructed with.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

#include "services/admin/router.h"
#include "tests/support/app.h"
#include "tests/support/checks.h"
#include "tests/support/suite.h"

namespace botshelf::tests {
namespace {

namespace bjson = boost::json;

constexpr const char* kJSON = "application/json";
// No test here inserts a bot with this id, so a lookup of it has to miss.
constexpr const char* kUnknownBot = "799999999999999999";

TEST(ParseAdminIDs, ReadsACommaSeparatedList) {
  using Set = std::unordered_set<std::string>;
  struct Case {
    const char* list;
    Set ids;
  };
  // Blanks around an id are dropped, and so are empty entries: " 1 , 2,," splits into " 1 ", " 2",
  // "" and "", which leaves 1 and 2. Ids stay text, and a repeated one counts once because the
  // result is a set.
  const Case cases[] = {
      {"", {}},
      {",,", {}},
      {"  ", {}},
      {"1", {"1"}},
      {" 1 , 2,,", {"1", "2"}},
      {"\t3\t,4", {"3", "4"}},
      {"5,5", {"5"}},
      {"100000000000000001,100000000000000002", {"100000000000000001", "100000000000000002"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(services::admin::ParseAdminIDs(c.list), c.ids) << '"' << c.list << '"';
  }
}

// Serializing a real JSON object escapes the value, so any text can be sent as a status, valid or
// not.
std::string StatusBody(std::string_view status) {
  return bjson::serialize(bjson::object{{"new_status", status}});
}

// Access, the single bot and status changes, against one store.
class Moderation : public AppSuite<Moderation> {
 public:
  static void Seed(App& app) {
    // Signed in as an administrator under the default options of the suite; grace_ is the ordinary
    // user to compare with.
    admin_ = app.SignIn("code-ada");
    grace_ = app.SignIn("code-grace");
    app.Exec(
        "INSERT INTO bots (id, username, is_slash, install_context, main_owner_id, status) "
        "VALUES ('700000000000000001', 'Guarded', false, 'guild', '100000000000000002', "
        "'pending')");
  }

 protected:
  // The defaults suit a GET, with no body and no content type. The strings are taken by value so
  // that they can be moved into Send.
  static Response Call(std::string method, std::string target, std::string_view cookie,
                       std::string body = {}, std::string_view content_type = "") {
    return app().Send(std::move(method), std::move(target), std::move(body),
                      BodyHeaders(content_type, cookie));
  }
  // Acts as the administrator. The body is raw text and not a status, so that malformed and
  // non-JSON bodies can be sent the same way.
  static Response ChangeStatus(std::string_view id, std::string body,
                               std::string_view content_type = kJSON) {
    return Call("POST", "/admin/bots/" + std::string(id) + "/status", admin_, std::move(body),
                content_type);
  }

  // A bot of this test's own, with its updated_at far in the past so that a change shows.
  static void Put(std::string_view id, std::string_view status, std::string_view name = "Bot") {
    // Deleting first lets the same id be put again when a row is left from an earlier run. Both
    // statements go to the store in one call.
    ExecOrFail(app(), "DELETE FROM bots WHERE id = " + SQLText(id) +
                          ";"
                          "INSERT INTO bots (id, username, is_slash, install_context, status, "
                          "updated_at) VALUES (" +
                          SQLText(id) + ", " + SQLText(name) + ", false, 'guild', " +
                          SQLText(status) + ", '2020-01-02T03:04:05Z')");
  }
  // Reads the table directly and not through a route, so a route that answers correctly but stores
  // something else is caught.
  static std::string StoredStatus(std::string_view id) {
    return QueryText(app(), "SELECT status FROM bots WHERE id = " + SQLText(id));
  }
  static bjson::object AdminView(std::string_view id) {
    // The status is checked with EXPECT because gtest's ASSERT macros return without a value and
    // cannot be used in a function that returns one.
    Response r = Call("GET", "/admin/bots/" + std::string(id), admin_);
    EXPECT_EQ(r.status, 200) << r.body;
    return ObjectOf(r);
  }

  inline static std::string admin_, grace_;
};

TEST_F(Moderation, SignInAndAdministratorAreCheckedFirst) {
  struct Route {
    const char* method;
    std::string target;
  };
  const std::string known = "700000000000000001";
  // Existing bots, an unknown one and paths such as /admin/nothing stand side by side on purpose.
  // They must all get the same refusal, so a caller without access cannot learn from a 404 which
  // of them exist.
  const Route routes[] = {
      {"GET", "/admin/bots"},
      {"GET", "/admin/bots/?s=pending"},
      {"GET", "/admin/bots/" + known},
      {"GET", "/admin/bots/" + known + "/"},
      {"GET", "/admin/bots/" + std::string(kUnknownBot)},
      {"POST", "/admin/bots/" + known + "/status"},
      {"POST", "/admin/bots/" + std::string(kUnknownBot) + "/status"},
      {"GET", "/admin"},
      {"GET", "/admin/"},
      {"GET", "/admin/nothing"},
      {"POST", "/admin/bots"},
  };
  struct Caller {
    const char* name;
    std::string cookie;
    int status;
    std::string_view body;
  };
  const Caller callers[] = {
      {"no session", "", 401, kUnauthorized},
      {"bad session", "session=not-a-token", 401, kUnauthorized},
      {"not an administrator", grace_, 403, kForbidden},
  };
  for (const auto& caller : callers) {
    for (const auto& route : routes) {
      // An approving body goes with every request, so a status route that let the caller through
      // would change the pending bot, and the check after the loops would show it.
      Response r = Call(route.method, route.target, caller.cookie, StatusBody("approved"), kJSON);
      EXPECT_EQ(r.status, caller.status)
          << caller.name << ": " << route.method << " " << route.target;
      EXPECT_EQ(r.body, caller.body) << caller.name << ": " << route.method << " " << route.target;
    }
  }
  EXPECT_EQ(StoredStatus(known), "pending");
}

TEST_F(Moderation, AdministratorAskingForAnUnknownBotGetsNotFound) {
  const std::string base = "/admin/bots/" + std::string(kUnknownBot);
  for (const std::string& target : {base, base + "/"}) {
    Response r = Call("GET", target, admin_);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, kNotFound) << target;
  }
  // The bot is looked up before the body is read.
  for (const std::string& body : {StatusBody("approved"), std::string("{broken")}) {
    Response r = ChangeStatus(kUnknownBot, body);
    EXPECT_EQ(r.status, 404) << body;
    EXPECT_EQ(r.body, kNotFound) << body;
  }
}

TEST_F(Moderation, SingleBotOfAnyStatusWithoutCaching) {
  const char* statuses[] = {"pending", "approved", "rejected", "deleted"};
  int n = 0;
  for (const char* status : statuses) {
    // The counter supplies the last digit: pending gets 700000000000000100 and deleted
    // 700000000000000103. More than ten statuses would make the id one digit longer.
    std::string id = "70000000000000010" + std::to_string(n++);
    Put(id, status);
    for (const std::string& target : {"/admin/bots/" + id, "/admin/bots/" + id + "/"}) {
      Response r = Call("GET", target, admin_);
      EXPECT_EQ(r.status, 200) << target;
      EXPECT_EQ(r.Header("Content-Type"), "application/json") << target;
      EXPECT_FALSE(r.HasHeader("Cache-Control")) << target;
      // The same record form as the public lookup.
      EXPECT_EQ(r.body, app().Get("/bots/" + id).body) << target;
      auto v = ParseJSON(r);
      ASSERT_TRUE(v.is_object());
      EXPECT_EQ(v.at("status"), status) << target;
    }
  }
}

TEST_F(Moderation, ApprovingMakesTheBotPublic) {
  const std::string id = "700000000000000201";
  Put(id, "pending", "Zephyrine Forecaster");
  // Runs the query anew on each call, so the same search can be compared before and after the
  // approval. The unusual name keeps other bots out of the result, which makes the counts 0 and 1
  // exact.
  auto search = [&] { return ObjectOf(app().Get("/bots/search?q=zephyrine")); };
  ASSERT_EQ(search().at("data").as_array().size(), 0u) << "pending bots are not public";
  // Must be read before the change, as it is the record that the new one is compared with.
  bjson::object before = AdminView(id);

  Response r = ChangeStatus(id, StatusBody("approved"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  auto v = ParseJSON(r);
  ASSERT_TRUE(v.is_object());
  // Refers into v, so v has to live as long as this is used.
  const bjson::object& after = v.as_object();
  EXPECT_EQ(after.at("status"), "approved");
  // Put stored a time in 2020, so the new value differs however coarse the clock is.
  EXPECT_NE(after.at("updated_at"), before.at("updated_at"));
  for (const char* same : {"id", "username", "created_at", "main_owner_id"}) {
    EXPECT_EQ(after.at(same), before.at(same)) << same;
  }
  EXPECT_EQ(StoredStatus(id), "approved");
  // The answer is the stored row.
  EXPECT_EQ(AdminView(id), after);

  bjson::object found = search();
  ASSERT_EQ(found.at("data").as_array().size(), 1u);
  EXPECT_EQ(found.at("data").as_array()[0].at("id"), bjson::value(id));
}

TEST_F(Moderation, SameStatusAgainMovesUpdatedAt) {
  const std::string id = "700000000000000202";
  // The row already has the status that is about to be sent. Only updated_at can show that the
  // update still ran and was not skipped as pointless.
  Put(id, "approved");
  bjson::object before = AdminView(id);
  Response r = ChangeStatus(id, StatusBody("approved"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = ParseJSON(r);
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.at("status"), "approved");
  EXPECT_NE(v.at("updated_at"), before.at("updated_at"));
}

TEST_F(Moderation, StatusMustBeOneOfTheFourExactly) {
  const std::string id = "700000000000000203";
  Put(id, "pending");
  const bjson::value updated_at = AdminView(id).at("updated_at");
  // Neither case nor blanks are forgiven when a status is set, unlike the s parameter of the
  // listing, which is lower-cased first.
  for (const char* status : {"Approved", "APPROVED", " approved", "approved ", "archived", ""}) {
    Response r = ChangeStatus(id, StatusBody(status));
    EXPECT_EQ(r.status, 400) << '"' << status << '"';
    // The refused text is quoted unchanged, blanks included: " approved" gives "' approved' is not
    // a valid bot status", and an empty status gives two quotes with nothing between them.
    EXPECT_EQ(ErrorText(r), "'" + std::string(status) + "' is not a valid bot status");
    EXPECT_EQ(StoredStatus(id), "pending") << '"' << status << '"';
  }
  EXPECT_EQ(AdminView(id).at("updated_at"), updated_at) << "a refused change changes nothing";
}

// A change the store refuses reaches the administrator with the store's text, and changes
// nothing.
TEST_F(Moderation, StoreRefusalOfTheChangeIsAnInternalError) {
  const std::string id = "700000000000000206";
  // Put deletes and inserts, so a trigger on UPDATE concerns only the change made through the
  // route.
  Put(id, "pending");
  // Any change to the one bot named by the argument is refused.
  TestTrigger frozen(app(), "frozen_status", "BEFORE UPDATE", "bots",
                     RefuseRowsBody("id", "the status of this bot is frozen"), id);
  Response r = ChangeStatus(id, StatusBody("approved"));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.body.rfind("{\"status\":\"internal server error\",\"error\":\"", 0), 0u) << r.body;
  EXPECT_NE(r.body.find("the status of this bot is frozen"), std::string::npos) << r.body;
  EXPECT_EQ(StoredStatus(id), "pending");
}

TEST_F(Moderation, BotGoneByItsUpdateIsNotFound) {
  const std::string id = "700000000000000207";
  // The row must exist, so that the lookup succeeds and the 404 can come only from the update.
  Put(id, "pending");
  // The update finds no row, as when the bot was deleted after the lookup had loaded it.
  TestTrigger vanished(app(), "vanished_bot", "BEFORE UPDATE", "bots", R"sql(
      IF OLD.id = TG_ARGV[0] THEN
        RETURN NULL;
      END IF;
      RETURN NEW;)sql",
                       id);
  // When a BEFORE row trigger returns NULL, PostgreSQL skips that row without raising an error.
  // The update then succeeds with no rows, which has to be told apart from a refusal by the store,
  // answered with 500.
  Response r = ChangeStatus(id, StatusBody("approved"));
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(r.body, "{\"status\":\"resource not found\"}\n");
  // The trigger only suppressed the update, so the row is still there with its old status.
  EXPECT_EQ(StoredStatus(id), "pending");
}

TEST_F(Moderation, UnreadableBodiesAreRefused) {
  const std::string id = "700000000000000204";
  Put(id, "pending");
  struct Case {
    const char* name;
    const char* content_type;
    std::string body;
  };
  // The first two bodies are valid JSON and fail on their content type alone, so the format is not
  // guessed from the text. The form case fails on its key: forms use NewStatus, while new_status
  // is the JSON name.
  const Case cases[] = {
      {"no Content-Type", "", StatusBody("approved")},
      {"text/plain", "text/plain", StatusBody("approved")},
      {"malformed JSON", kJSON, "{\"new_status\":"},
      {"empty body", kJSON, ""},
      {"status as a number", kJSON, "{\"new_status\":1}"},
      {"form key that is no field", "application/x-www-form-urlencoded", "new_status=approved"},
      {"malformed XML", "application/xml", "<UpdateBotStatusRequest><NewStatus>approved"},
  };
  for (const auto& c : cases) {
    Response r = ChangeStatus(id, c.body, c.content_type);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    auto v = ParseJSON(r);
    ASSERT_TRUE(v.is_object()) << c.name;
    EXPECT_EQ(v.at("status"), "invalid request") << c.name;
    // The wording differs from case to case and is not fixed here; the answer just has to carry
    // some explanation.
    EXPECT_FALSE(ErrorText(r).empty()) << c.name;
    EXPECT_EQ(StoredStatus(id), "pending") << c.name;
  }
}

TEST_F(Moderation, EveryBodyFormChangesTheStatus) {
  const std::string id = "700000000000000205";
  Put(id, "pending");
  struct Case {
    const char* name;
    const char* content_type;
    std::string body;
    const char* status;
  };
  // The cases run in order on one bot, from pending to rejected, deleted, approved and back to
  // pending. Each status differs from the one before it, so a body that was ignored cannot pass;
  // keep that in mind when adding or reordering cases. They also show that JSON keys match in any
  // case, that a charset does not disturb the choice of format, and that the XML root may have
  // another name and hold other elements.
  const Case cases[] = {
      {"XML", "application/xml",
       "<UpdateBotStatusRequest><NewStatus>rejected</NewStatus></UpdateBotStatusRequest>",
       "rejected"},
      {"form", "application/x-www-form-urlencoded", "NewStatus=deleted", "deleted"},
      {"JSON key in capitals, with a charset", "application/json; charset=utf-8",
       "{\"NEW_STATUS\":\"approved\"}", "approved"},
      {"text/xml with other elements", "text/xml",
       "<?xml "
       "version=\"1.0\"?><Change><Reason>spam</Reason><NewStatus>pending</NewStatus></Change>",
       "pending"},
  };
  for (const auto& c : cases) {
    Response r = ChangeStatus(id, c.body, c.content_type);
    EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
    auto v = ParseJSON(r);
    ASSERT_TRUE(v.is_object()) << c.name;
    EXPECT_EQ(v.at("status"), c.status) << c.name;
    EXPECT_EQ(StoredStatus(id), c.status) << c.name;
  }
}

// Listing by status, over a store of its own so that the counts are exact.
class ModerationList : public AppSuite<ModerationList> {
 public:
  // More than one default page of 20, so the first page is full and five bots are left over.
  static constexpr int kPending = 25;

  static void Seed(App& app) {
    admin_ = app.SignIn("code-ada");
    // Inserted in descending order, so that an answer in ascending order comes from sorting.
    std::string sql = "INSERT INTO bots (id, username, is_slash, install_context, status) VALUES ";
    // Appended piece by piece: "(" + a temporary string trips a false -Wrestrict in GCC 12.
    for (int i = kPending; i >= 1; --i)
      sql.append("(").append(SQLText(PendingID(i))).append(", 'P', false, 'guild', 'pending'),");
    // Completes the list begun by the pending bots, whose last tuple ends in a comma. The approved
    // pair is also inserted in descending order.
    sql +=
        "('710000000000000002', 'A2', false, 'guild', 'approved'),"
        "('710000000000000001', 'A1', false, 'guild', 'approved'),"
        "('720000000000000001', 'R', false, 'guild', 'rejected'),"
        "('730000000000000001', 'D', false, 'guild', 'deleted')";
    app.Exec(sql);
  }

 protected:
  // Pads the number to two digits, so that text order and number order agree: 7 becomes "07" and
  // gives 700000000000000107. The number must stay below 100; with three digits the unsigned
  // subtraction would wrap round and the string constructor would throw.
  static std::string PendingID(int i) {
    std::string n = std::to_string(i);
    return "7000000000000001" + std::string(2 - n.size(), '0') + n;
  }
  // Both ends are included, so 21 to 25 gives five ids.
  static std::vector<std::string> PendingIDs(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(PendingID(i));
    return out;
  }

  static Response List(const std::string& target) {
    return app().Send("GET", target, "", BodyHeaders("", admin_));
  }
  struct Page {
    std::vector<std::string> ids;
    bjson::object pagination;
  };
  static Page ListPage(const std::string& target) {
    Response r = List(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << target;
    Page p;
    auto v = ParseJSON(r);
    // The shape is checked first because at() throws on a missing key. A wrong answer is reported
    // together with its body, and the caller gets an empty page.
    if (!v.is_object() || !v.as_object().contains("data") ||
        !v.as_object().contains("pagination")) {
      ADD_FAILURE() << target << ": " << r.body;
      return p;
    }
    for (const auto& bot : v.at("data").as_array()) p.ids.emplace_back(bot.at("id").as_string());
    p.pagination = v.at("pagination").as_object();
    return p;
  }
  // The result is compared as a JSON object, where the order of the keys does not matter but an
  // extra or missing key does.
  static bjson::object Pagination(int total, int limit, int offset, bool has_next, bool has_prev) {
    return {{"total", total},
            {"limit", limit},
            {"offset", offset},
            {"has_next", has_next},
            {"has_prev", has_prev}};
  }

  inline static std::string admin_;
};

TEST_F(ModerationList, PendingInIDOrderTwentyAPage) {
  for (const char* path : {"/admin/bots", "/admin/bots/"}) {
    Page p = ListPage(std::string(path) + "?s=pending");
    EXPECT_EQ(p.ids, PendingIDs(1, 20)) << path;
    // Without a limit the page holds 20: 0 + 20 is below 25, so there is a next page, and offset 0
    // means there is none before it.
    EXPECT_EQ(p.pagination, Pagination(kPending, 20, 0, true, false)) << path;
  }
  Page rest = ListPage("/admin/bots?s=pending&limit=10&offset=20");
  EXPECT_EQ(rest.ids, PendingIDs(21, 25));
  // Offset 20 plus limit 10 reaches 30, past the total of 25, so only five ids come back and no
  // page follows. The limit is reported as asked for, not as the number of bots returned.
  EXPECT_EQ(rest.pagination, Pagination(kPending, 10, 20, false, true));

  Page middle = ListPage("/admin/bots/?s=pending&limit=5&offset=5");
  EXPECT_EQ(middle.ids, PendingIDs(6, 10));
  EXPECT_EQ(middle.pagination, Pagination(kPending, 5, 5, true, true));
}

TEST_F(ModerationList, StatusIsReadInLowerCase) {
  // Serves as the reference: the other spellings must give the same body, byte for byte.
  const std::string lower = List("/admin/bots?s=pending").body;
  for (const char* s : {"PENDING", "Pending", "pEnDiNg"}) {
    Response r = List("/admin/bots?s=" + std::string(s));
    EXPECT_EQ(r.status, 200) << s;
    EXPECT_EQ(r.body, lower) << s;
  }
  Page approved = ListPage("/admin/bots?s=APPROVED");
  EXPECT_EQ(approved.ids, (std::vector<std::string>{"710000000000000001", "710000000000000002"}));
  EXPECT_EQ(approved.pagination, Pagination(2, 20, 0, false, false));
}

TEST_F(ModerationList, EachStatusListsOnlyItsOwn) {
  struct Case {
    const char* status;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"approved", {"710000000000000001", "710000000000000002"}},
      {"rejected", {"720000000000000001"}},
      {"deleted", {"730000000000000001"}},
  };
  for (const auto& c : cases) {
    Page p = ListPage("/admin/bots?s=" + std::string(c.status));
    EXPECT_EQ(p.ids, c.ids) << c.status;
    // The total counts the bots of the requested status, not the whole table.
    EXPECT_EQ(p.pagination.at("total"), static_cast<int64_t>(c.ids.size())) << c.status;
  }
}

TEST_F(ModerationList, NoOrUnknownStatusGivesAnEmptyPage) {
  // A missing, empty or unknown status is an ordinary search that finds nothing, answered with 200
  // and a total of 0. "pending%20" decodes to "pending " and is unknown too, because blanks are
  // not trimmed.
  for (const char* target : {"/admin/bots", "/admin/bots/", "/admin/bots?s=",
                             "/admin/bots?s=archived", "/admin/bots?s=pending%20"}) {
    Response r = List(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(
        r.body,
        "{\"data\":[],\"pagination\":{\"total\":0,\"limit\":20,\"offset\":0,\"has_next\":false,"
        "\"has_prev\":false}}\n")
        << target;
  }
}

// Text that is not UTF-8 is passed on as it is, lower-casing included, and the store refuses
// it; an overlong form of "p" must not become "pending".
TEST_F(ModerationList, StatusTheStoreRefusesIsAFailedSearch) {
  // The byte FF never occurs in UTF-8. C1 B0 and E0 81 B0 are overlong spellings of 0x70, the
  // letter p: for C1 B0 the payload bits give 1 * 64 + 48 = 112. A lenient decoder would read
  // either as "pending" and list the bots.
  for (const char* s : {"%FFpending", "%C1%B0ending", "%E0%81%B0ending"}) {
    SCOPED_TRACE(s);
    std::size_t mark = app().Mark();
    Response r = List("/admin/bots?s=" + std::string(s));
    EXPECT_EQ(r.status, 400);
    // The caller gets a fixed message here; the cause goes to the log alone, whereas a refused
    // status change passes on the store's text.
    EXPECT_EQ(r.body,
              "{\"status\":\"invalid request\",\"error\":\"No bots found fitting this "
              "filter\"}\n");
    auto lines = LinesWith(app(), mark, " ERROR error counting bots ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" err="), std::string::npos) << lines[0];
    // Counting comes first, and once it fails the page itself is not queried, so just one error is
    // logged.
    EXPECT_TRUE(LinesWith(app(), mark, "error listing bots").empty());
  }
}

TEST_F(ModerationList, PageFailingAfterItsCountIsAFailedSearch) {
  // The count does not read this column but the page does, so the first query succeeds and the
  // second fails. The log line about listing, not counting, shows which one it was.
  ExecOrFail(app(), "ALTER TABLE bots RENAME COLUMN prefix TO prefix_away");
  std::size_t mark = app().Mark();
  Response r = List("/admin/bots?s=pending");
  // Put back before the checks, since a failed ASSERT would end the test with the column still
  // renamed and break later listings.
  ExecOrFail(app(), "ALTER TABLE bots RENAME COLUMN prefix_away TO prefix");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            "{\"status\":\"invalid request\",\"error\":\"No bots found fitting this filter\"}\n");
  auto lines = LinesWith(app(), mark, " ERROR error listing bots ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" err="), std::string::npos) << lines[0];
}

// Administrators are the ids of AUTH_ADMIN_IDS, however the list is spaced.
TEST(ModerationAdmins, NamedByTheConfiguredList) {
  App::Options options;
  // Parsed into two ids, those of the users behind code-linus and code-newcomer. Ada, an
  // administrator in the suites above, is refused here, so the configured list replaces the
  // default one and does not add to it.
  options.admin_ids = " 100000000000000003 , 100000000000000004,,";
  App app(options);
  struct Caller {
    const char* code;
    int status;
  };
  const Caller callers[] = {
      {"code-linus", 200},
      {"code-newcomer", 200},
      {"code-ada", 403},
      {"code-grace", 403},
  };
  for (const auto& c : callers) {
    // The user signs in to this same App, as the cookies kept by the fixtures come from other
    // ones.
    Response r = app.Send("GET", "/admin/bots?s=pending", "", BodyHeaders("", app.SignIn(c.code)));
    EXPECT_EQ(r.status, c.status) << c.code << ": " << r.body;
  }
}

TEST(ModerationAdmins, EmptyListNamesNobody) {
  App::Options options;
  // An empty list has to mean that nobody is an administrator, neither everybody nor a default
  // set. Ada is signed in, so she gets 403 and not 401.
  options.admin_ids = "";
  App app(options);
  Response r =
      app.Send("GET", "/admin/bots?s=pending", "", BodyHeaders("", app.SignIn("code-ada")));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, kForbidden);
}

}  // namespace
}  // namespace botshelf::tests
