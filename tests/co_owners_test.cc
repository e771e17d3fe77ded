/*
 * Sends HTTP requests to the co-owner routes of a bot and checks the status, the exact body and
 * the links left in the store. Seed signs four users in and inserts the bots before the tests use
 * them. A test that depends on links first sets them with SetLinks, sends its requests through
 * Call with one of the stored cookies, and reads the table back with Links, so a wrong answer and
 * a wrong row both show. The tests share one app and its tables, which is why they work on
 * separate bots and why a table renamed for one request is renamed back at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/app.h"
#include "tests/support/checks.h"
#include "tests/support/stub_data.h"
#include "tests/support/suite.h"

namespace botshelf::tests {
namespace {

// Bots of grace's unless said otherwise, one per test.
constexpr const char* kAddTwice = "500000000000000001";
constexpr const char* kGuarded = "500000000000000002";
constexpr const char* kOwnID = "500000000000000003";
constexpr const char* kBadID = "500000000000000004";
constexpr const char* kRemove = "500000000000000005";
constexpr const char* kEmpty = "500000000000000006";
// Left out of the loop in Seed and inserted by itself, because its main_owner_id has to be NULL.
constexpr const char* kOwnerless = "500000000000000007";
constexpr const char* kStrangers = "500000000000000008";
constexpr const char* kConcurrent = "500000000000000009";
constexpr const char* kNoSession = "500000000000000010";
// Used by two tests: the one with refused changes and the one with the failed listing. The second
// needs the bot to exist but does not depend on its links.
constexpr const char* kFrozen = "500000000000000011";

class CoOwners : public AppSuite<CoOwners> {
 public:
  // The strings returned by SignIn are kept as cookies for later requests, so a test can act as a
  // user without signing in again.
  static void Seed(App& app) {
    ada_ = app.SignIn("code-ada");
    grace_ = app.SignIn("code-grace");
    linus_ = app.SignIn("code-linus");
    newcomer_ = app.SignIn("code-newcomer");
    std::string sql =
        "INSERT INTO bots (id, username, is_slash, install_context, main_owner_id) VALUES ";
    // A tuple added here ends in a comma, so another one must follow it. The ownerless bot closes
    // the statement without a comma; moving it into the loop would leave a trailing comma and
    // break the SQL.
    for (const char* id : {kAddTwice, kGuarded, kOwnID, kBadID, kRemove, kEmpty, kStrangers,
                           kConcurrent, kNoSession, kFrozen}) {
      sql += "(" + SQLText(id) + ", 'Bot', false, 'guild', " + SQLText(kGrace) + "),";
    }
    sql += "(" + SQLText(kOwnerless) + ", 'Orphan', false, 'guild', NULL)";
    app.Exec(sql);
  }

 protected:
  // Sends an empty body and no content type, since these routes take their input from the path. An
  // empty cookie stands for a caller without a session.
  static Response Call(std::string method, std::string target, std::string_view cookie) {
    return app().Send(std::move(method), std::move(target), "", BodyHeaders("", cookie));
  }
  // The user part goes into the path as given, without escaping, so a test that wants an odd id
  // has to percent-encode it itself.
  static std::string Path(std::string_view bot, std::string_view user) {
    return "/bots/" + std::string(bot) + "/co-owners/" + std::string(user);
  }

  // The stored links of a bot, in id order.
  static std::vector<std::string> Links(std::string_view bot) { return CoOwnerLinks(app(), bot); }
  // Makes `users` the links of `bot`, whatever an earlier run left.
  static void SetLinks(std::string_view bot, const std::vector<std::string>& users) {
    // Old links go first, so the bot ends with exactly the given users. An empty list runs the
    // DELETE alone and leaves the bot without links.
    std::string sql = "DELETE FROM bot_co_owners WHERE bot_id = " + SQLText(bot) + ";";
    for (const auto& u : users) {
      sql += "INSERT INTO bot_co_owners (bot_id, user_id) VALUES (" + SQLText(bot) + ", " +
             SQLText(u) + ");";
    }
    ExecOrFail(app(), sql);
  }

  // Filled by Seed and only read afterwards. The threads of the concurrent test read grace_ at the
  // same time, which holds as long as no test writes to these strings.
  inline static std::string ada_, grace_, linus_, newcomer_;
};

TEST_F(CoOwners, AddingTwiceLeavesOneLink) {
  SetLinks(kAddTwice, {});
  // The second pass repeats the same pair and must get the same 204 with an empty body, so a
  // client cannot tell a new link from an existing one.
  for (int i = 0; i < 2; ++i) {
    Response r = Call("POST", Path(kAddTwice, kLinus), grace_);
    EXPECT_EQ(r.status, 204) << "attempt " << i << ": " << r.body;
    EXPECT_EQ(r.body, "") << "attempt " << i;
  }
  EXPECT_EQ(Links(kAddTwice), std::vector<std::string>{kLinus});

  Response list = Call("GET", "/bots/" + std::string(kAddTwice) + "/co-owners", grace_);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.Header("Content-Type"), "application/json");
  EXPECT_FALSE(list.HasHeader("Cache-Control")) << "only the bot itself is cacheable";
  // Compared as text, so the order of the fields, the null biography and the closing newline are
  // all part of what is checked.
  EXPECT_EQ(list.body, "[{\"id\":\"" + std::string(kLinus) +
                           "\",\"username\":\"linus\",\"biography\":null}]\n");
}

TEST_F(CoOwners, OnlyTheMainOwnerMayAddOrRemove) {
  // One existing link lets a single comparison catch both kinds of slip: a wrongful add would give
  // two links, a wrongful removal none.
  SetLinks(kGuarded, {kLinus});
  struct Case {
    const char* name;
    // Refers to the static cookies of the fixture, which outlive the table of cases.
    const std::string& cookie;
    const char* method;
    const char* user;
  };
  const Case cases[] = {
      {"co-owner adds", linus_, "POST", kNewcomer},
      {"co-owner removes themself", linus_, "DELETE", kLinus},
      {"stranger adds themself", newcomer_, "POST", kNewcomer},
      {"stranger removes the co-owner", newcomer_, "DELETE", kLinus},
      {"administrator adds", ada_, "POST", kNewcomer},
      {"administrator removes", ada_, "DELETE", kLinus},
  };
  for (const auto& c : cases) {
    Response r = Call(c.method, Path(kGuarded, c.user), c.cookie);
    EXPECT_EQ(r.status, 403) << c.name;
    EXPECT_EQ(r.body, kForbidden) << c.name;
    EXPECT_EQ(Links(kGuarded), std::vector<std::string>{kLinus}) << c.name;
  }
}

TEST_F(CoOwners, OwnerCannotBeTheirOwnCoOwner) {
  SetLinks(kOwnID, {});
  // Grace is the main owner and so passes the ownership check; the refusal is therefore 400 for
  // the request itself and not 403.
  Response r = Call("POST", Path(kOwnID, kGrace), grace_);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(
      r.body,
      "{\"status\":\"invalid request\",\"error\":\"You cannot set yourself as a co-owner\"}\n");
  EXPECT_TRUE(Links(kOwnID).empty());
}

TEST_F(CoOwners, InvalidIDIsRefusedOnAddAndIgnoredOnRemove) {
  SetLinks(kBadID, {kLinus});
  // The ids fail in different ways: a letter, a sign, a number out of range and a space.
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, and "1%202"
  // decodes to "1 2".
  for (const char* id : {"12a", "-1", "18446744073709551616", "1%202"}) {
    Response add = Call("POST", Path(kBadID, id), grace_);
    EXPECT_EQ(add.status, 400) << id;
    EXPECT_EQ(add.body, "{\"status\":\"invalid request\",\"error\":\"Invalid Discord id\"}\n")
        << id;
    // Removal answers a malformed id like one that has no link: 204, with the stored link
    // untouched.
    Response remove = Call("DELETE", Path(kBadID, id), grace_);
    EXPECT_EQ(remove.status, 204) << id << ": " << remove.body;
    EXPECT_EQ(Links(kBadID), std::vector<std::string>{kLinus}) << id;
  }
}

TEST_F(CoOwners, RemovingIsIdempotent) {
  SetLinks(kRemove, {kLinus, kNewcomer});
  Response r = Call("DELETE", Path(kRemove, kNewcomer), grace_);
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(Links(kRemove), std::vector<std::string>{kLinus});

  // Neither a former co-owner nor someone who never was one is an error.
  for (const char* id : {kNewcomer, "123"}) {
    Response again = Call("DELETE", Path(kRemove, id), grace_);
    EXPECT_EQ(again.status, 204) << id << ": " << again.body;
    EXPECT_EQ(Links(kRemove), std::vector<std::string>{kLinus}) << id;
  }
}

TEST_F(CoOwners, UnknownBotIsNotFoundEvenWithoutASession) {
  struct Route {
    const char* method;
    const char* target;
  };
  const Route routes[] = {
      {"GET", "/bots/599999999999999999/co-owners"},
      {"GET", "/bots/599999999999999999/co-owners/"},
      {"POST", "/bots/599999999999999999/co-owners/100000000000000003"},
      {"DELETE", "/bots/599999999999999999/co-owners/100000000000000003"},
  };
  for (const auto& route : routes) {
    // With the empty cookie the answer is still 404, so the bot lookup has to run before the
    // session check. In the other order these requests would get 401.
    for (const std::string& cookie : {std::string(), grace_}) {
      Response r = Call(route.method, route.target, cookie);
      EXPECT_EQ(r.status, 404) << route.method << " " << route.target
                               << " signed in: " << !cookie.empty();
      EXPECT_EQ(r.body, kNotFound) << route.method << " " << route.target;
    }
  }
}

TEST_F(CoOwners, KnownBotNeedsASession) {
  SetLinks(kNoSession, {kLinus});
  const std::string base = "/bots/" + std::string(kNoSession) + "/co-owners";
  struct Route {
    const char* method;
    std::string target;
  };
  const Route routes[] = {
      {"GET", base},
      {"GET", base + "/"},
      {"POST", base + "/" + kNewcomer},
      {"DELETE", base + "/" + kLinus},
  };
  for (const auto& route : routes) {
    // A session cookie that cannot be accepted must be answered just like a missing one.
    for (const char* cookie : {"", "session=not-a-token"}) {
      Response r = Call(route.method, route.target, cookie);
      EXPECT_EQ(r.status, 401) << route.method << " " << route.target << " " << cookie;
      EXPECT_EQ(r.body, kUnauthorized) << route.method << " " << route.target;
    }
  }
  EXPECT_EQ(Links(kNoSession), std::vector<std::string>{kLinus});
}

TEST_F(CoOwners, ListWithoutCoOwnersIsAnEmptyArray) {
  SetLinks(kEmpty, {});
  // Anyone signed in may list, not only the owner.
  for (const std::string& cookie : {grace_, newcomer_}) {
    for (const char* suffix : {"/co-owners", "/co-owners/"}) {
      Response r = Call("GET", "/bots/" + std::string(kEmpty) + suffix, cookie);
      EXPECT_EQ(r.status, 200) << suffix;
      EXPECT_EQ(r.Header("Content-Type"), "application/json") << suffix;
      EXPECT_EQ(r.body, "[]\n") << suffix;
    }
  }
}

TEST_F(CoOwners, ListShowsOnlyStoredUsers) {
  SetLinks(kStrangers, {});
  // 123 has never signed in: the link is kept but only shows once they are a user.
  for (const char* id : {kLinus, "123", kNewcomer}) {
    Response r = Call("POST", Path(kStrangers, id), grace_);
    EXPECT_EQ(r.status, 204) << id << ": " << r.body;
  }
  // Ids sort as text here, not as numbers: "123" comes last because the other two begin with "10",
  // and '0' sorts before '2'.
  EXPECT_EQ(Links(kStrangers), (std::vector<std::string>{kLinus, kNewcomer, "123"}));

  Response list = Call("GET", "/bots/" + std::string(kStrangers) + "/co-owners", linus_);
  ASSERT_EQ(list.status, 200);
  auto v = ParseJSON(list);
  ASSERT_TRUE(v.is_array());
  std::vector<std::string> ids;
  for (const auto& u : v.as_array()) {
    ASSERT_TRUE(u.is_object());
    ids.emplace_back(u.at("id").as_string());
  }
  // Sorted before comparing, so the test does not depend on the order in which the route lists
  // users.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{kLinus, kNewcomer}));
}

TEST_F(CoOwners, BotWithoutMainOwnerCannotBeChanged) {
  SetLinks(kOwnerless, {kNewcomer});
  for (const char* method : {"POST", "DELETE"}) {
    // POST names a user who is not linked and DELETE one who is, so either change would show in
    // the links if it went through. Wrapping "POST" in std::string makes the comparison one of
    // text and not of pointers.
    Response r =
        Call(method, Path(kOwnerless, method == std::string("POST") ? kLinus : kNewcomer), grace_);
    EXPECT_EQ(r.status, 403) << method;
    EXPECT_EQ(r.body, kForbidden) << method;
  }
  EXPECT_EQ(Links(kOwnerless), std::vector<std::string>{kNewcomer});
}

TEST_F(CoOwners, SimultaneousAddsOfOnePairLeaveOneLink) {
  SetLinks(kConcurrent, {});
  constexpr int kCallers = 4;
  // Sized before the threads start, so that each thread writes to its own element and the vector
  // never reallocates; no lock is needed.
  std::vector<int> statuses(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back(
        [&, i] { statuses[i] = Call("POST", Path(kConcurrent, kLinus), grace_).status; });
  }
  // Joining must come before the statuses are read, or the main thread would race with the
  // writers.
  for (auto& t : threads) t.join();
  // Round brackets build four elements of 204. Curly ones would build the two elements 4 and 204.
  EXPECT_EQ(statuses, std::vector<int>(kCallers, 204));
  EXPECT_EQ(Links(kConcurrent), std::vector<std::string>{kLinus});
}

// A store that refuses the change: adding answers 400 and removing 500, both with the store's
// text, and each failure is logged with the bot and the co-owner.
TEST_F(CoOwners, StoreRefusalsAnswerWithTheStoresText) {
  // Has to run before the trigger exists, which would refuse the insert made here.
  SetLinks(kFrozen, {kLinus});
  // Both changes are refused for the one bot named by the argument.
  TestTrigger frozen(app(), "frozen_links", "BEFORE INSERT OR DELETE", "bot_co_owners", R"sql(
      IF (TG_OP = 'INSERT' AND NEW.bot_id = TG_ARGV[0]) OR
         (TG_OP = 'DELETE' AND OLD.bot_id = TG_ARGV[0]) THEN
        RAISE EXCEPTION 'the links of this bot are frozen';
      END IF;
      RETURN CASE WHEN TG_OP = 'DELETE' THEN OLD ELSE NEW END;)sql",
                     kFrozen);
  struct Case {
    const char* method;
    const char* user;
    int status;
    const char* body_start;
    const char* message;
  };
  const Case cases[] = {
      {"POST", kNewcomer, 400, "{\"status\":\"invalid request\",\"error\":\"",
       " ERROR error adding co-owner "},
      {"DELETE", kLinus, 500, "{\"status\":\"internal server error\",\"error\":\"",
       " ERROR error removing co-owner "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Taken before the request, so that log lines of earlier cases are not counted.
    std::size_t mark = app().Mark();
    Response r = Call(c.method, Path(kFrozen, c.user), grace_);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check. The rest of the body is the store's own text.
    EXPECT_EQ(r.body.rfind(c.body_start, 0), 0u) << r.body;
    EXPECT_NE(r.body.find("the links of this bot are frozen"), std::string::npos) << r.body;
    auto lines = LinesWith(app(), mark, c.message);
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    std::size_t err = line.find(" err=");
    std::size_t bot = line.find(" bot_id=\"" + std::string(kFrozen) + "\"");
    std::size_t user = line.find(" user_id=\"" + std::string(c.user) + "\"");
    EXPECT_NE(err, std::string::npos) << line;
    EXPECT_NE(bot, std::string::npos) << line;
    EXPECT_NE(user, std::string::npos) << line;
    // npos is the largest size_t, so a missing bot_id would pass this comparison; the checks
    // against npos above are what rule that out.
    EXPECT_LT(err, bot) << line;
    EXPECT_LT(bot, user) << line;
  }
  EXPECT_EQ(Links(kFrozen), std::vector<std::string>{kLinus}) << "nothing changed";
}

TEST_F(CoOwners, FailedListingIsAnInternalErrorLoggedWithTheBot) {
  // No trigger fires on a read: the table is away for the one request. The bot lookup and the
  // session check before it do not read it.
  ExecOrFail(app(), "ALTER TABLE bot_co_owners RENAME TO bot_co_owners_away");
  std::size_t mark = app().Mark();
  Response r = Call("GET", "/bots/" + std::string(kFrozen) + "/co-owners/", grace_);
  // Renamed back before anything is checked. A failed ASSERT leaves the test early and would
  // otherwise leave the table missing for the tests that follow.
  ExecOrFail(app(), "ALTER TABLE bot_co_owners_away RENAME TO bot_co_owners");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.body.rfind("{\"status\":\"internal server error\",\"error\":\"", 0), 0u) << r.body;
  EXPECT_NE(r.body.find("bot_co_owners"), std::string::npos) << "the store's text: " << r.body;
  auto lines = LinesWith(app(), mark, " ERROR error listing co-owners ");
  ASSERT_EQ(lines.size(), 1u);
  std::size_t err = lines[0].find(" err=");
  std::size_t bot = lines[0].find(" bot_id=\"" + std::string(kFrozen) + "\"");
  EXPECT_NE(err, std::string::npos) << lines[0];
  EXPECT_NE(bot, std::string::npos) << lines[0];
  EXPECT_LT(err, bot) << lines[0];
}

}  // namespace
}  // namespace botshelf::tests
