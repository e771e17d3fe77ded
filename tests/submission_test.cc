/*
 * Drives bot submission over HTTP and checks three results against each other: the answer, the
 * rows left in the store and the lines written to the log. A typical test clears an id with
 * Forget, posts a body through Submit or Post, then looks at the response and at Stored or
 * CoOwnerLinks. Where log output matters, a mark is taken just before the request, so only later
 * lines are counted. The tests share one application, its database and the session cookies that
 * Seed fills, and they reuse the same few bot ids. A test that expects an id to be accepted
 * therefore has to remove it first, or the submission is refused as a duplicate.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/app.h"
#include "tests/support/checks.h"
#include "tests/support/stub_data.h"
#include "tests/support/suite.h"

namespace botshelf::tests {
namespace {

namespace bjson = boost::json;

// Has 20 characters, inside the accepted range of 15 to 50, so a refusal in a test that uses it
// must have another cause. The form bodies below spell the same text out as
// "Forecasts+on+request", so a change here has to be made there too.
constexpr const char* kOverview = "Forecasts on request";

// Counts copies of `s`, not bytes: with a two-byte character such as "é", 20 copies make a 40-byte
// string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class Submission : public AppSuite<Submission> {
 public:
  // The cookies of the first two sign-ins are kept for posting as two different users. The third
  // result is dropped, since no test here posts with that session.
  static void Seed(App& app) {
    grace_ = app.SignIn("code-grace");
    linus_ = app.SignIn("code-linus");
    app.SignIn("code-newcomer");
  }

 protected:
  // The default for `cookie` is evaluated at each call, so it picks up the value Seed has put in
  // `grace_` rather than the empty string the member starts with.
  static Response Post(const std::string& body, std::string_view content_type = "application/json",
                       std::string_view cookie = grace_, std::string target = "/bots") {
    return app().Send("POST", std::move(target), body, BodyHeaders(content_type, cookie));
  }
  static Response Submit(const bjson::object& body, std::string_view cookie = grace_) {
    return Post(bjson::serialize(body), "application/json", cookie);
  }

  // Each test removes the bots it submits first, so that tests do not depend on each other.
  static void Forget(std::string_view id) {
    // Deletes only the bot's own row. The co-owner tests still compare the full list of links
    // after each call, so they rely on a bot's links going away with it.
    ExecOrFail(app(), "DELETE FROM bots WHERE id = " + SQLText(id));
  }
  // Yields 1 for a stored bot and 0 for none; comparing with 1 also catches a second row under the
  // same id.
  static long Stored(std::string_view id) {
    return CountRows(app(), "SELECT count(*) FROM bots WHERE id = " + SQLText(id));
  }
  inline static std::string grace_;
  inline static std::string linus_;
};

TEST_F(Submission, BothPathsReachTheSubmission) {
  // Both rounds submit the same id, so Forget belongs inside the loop: without it the second path
  // would be answered as a duplicate.
  for (const char* target : {"/bots", "/bots/"}) {
    Forget(kNimbus);
    bjson::object body{{"id", kNimbus}, {"overview", kOverview}};
    Response r = Post(bjson::serialize(body), "application/json", grace_, target);
    EXPECT_EQ(r.status, 201) << target << ": " << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << target;
    EXPECT_EQ(Stored(kNimbus), 1) << target;
  }
}

TEST_F(Submission, OverviewLengthIsCountedInCharacters) {
  // The cases sit on both sides of each limit: 14 and 51 are refused, 15 and 50 accepted. The
  // two-byte ones tell characters from bytes. 30 of them take 60 bytes and must pass, though a
  // byte count would exceed 50; 14 of them take 28 bytes and must fail, though a byte count would
  // be in range.
  struct Case {
    const char* name;
    std::optional<std::string> overview;
    bool accepted;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"14 ASCII", Repeat("a", 14), false},
      {"15 ASCII", Repeat("a", 15), true},
      {"50 ASCII", Repeat("a", 50), true},
      {"51 ASCII", Repeat("a", 51), false},
      {"20 two-byte (40 bytes)", Repeat("é", 20), true},
      {"30 two-byte (60 bytes)", Repeat("é", 30), true},
      {"50 two-byte (100 bytes)", Repeat("é", 50), true},
      {"51 two-byte", Repeat("é", 51), false},
      {"14 two-byte (28 bytes)", Repeat("é", 14), false},
  };
  for (const auto& c : cases) {
    Forget(kNimbus);
    bjson::object body{{"id", kNimbus}};
    // An empty optional leaves the member out of the body altogether, instead of sending null or
    // an empty text.
    if (c.overview) body["overview"] = *c.overview;
    Response r = Submit(body);
    if (c.accepted) {
      EXPECT_EQ(r.status, 201) << c.name << ": " << r.body;
      EXPECT_EQ(Stored(kNimbus), 1) << c.name;
      auto v = ParseJSON(r);
      // `at` throws on a value that is not an object, so the member is read only once that is
      // known.
      if (v.is_object()) {
        EXPECT_EQ(v.at("overview"), bjson::value(*c.overview)) << c.name;
      }
    } else {
      EXPECT_EQ(r.status, 400) << c.name;
      EXPECT_EQ(r.body,
                "{\"status\":\"invalid request\",\"error\":\"Bot overview must be between 15 and "
                "50 characters long\"}\n")
          << c.name;
      EXPECT_EQ(Stored(kNimbus), 0) << c.name;
    }
  }
}

TEST_F(Submission, IDMustBeAnUnsigned64BitDecimal) {
  const std::string kInvalidID =
      "{\"status\":\"invalid request\",\"error\":\"Invalid Discord id\"}\n";
  const std::string kNotInDiscord =
      "{\"status\":\"internal server error\",\"error\":\"Bot does not exist inside Discord\"}\n";
  // The upper edge is 2^64 - 1: 18446744073709551615 passes and the next number, ending in 6, does
  // not. The value is what is limited, not the number of digits: "000300000000000000002" has 21
  // characters, more than the largest id, yet passes because of its leading zeros. Signs and
  // surrounding spaces are refused, even where the number itself would fit.
  struct Case {
    const char* id;
    bool passes;
  };
  // Ids that pass the rule go on to Discord, which knows none of them.
  const Case cases[] = {
      {"0", true},
      {"18446744073709551615", true},
      {"000300000000000000002", true},
      {"-1", false},
      {"+1", false},
      {"12a3", false},
      {"", false},
      {" 1", false},
      {"1 ", false},
      {"18446744073709551616", false},
      {"99999999999999999999999", false},
  };
  for (const auto& c : cases) {
    Response r = Submit({{"id", c.id}, {"overview", kOverview}});
    // Neither outcome is a success. The status tells how far the request got: 400 means the id
    // rule stopped it, 500 means it passed the rule and failed at the Discord lookup.
    EXPECT_EQ(r.status, c.passes ? 500 : 400) << '"' << c.id << '"';
    EXPECT_EQ(r.body, c.passes ? kNotInDiscord : kInvalidID) << '"' << c.id << '"';
    EXPECT_EQ(Stored(c.id), 0) << '"' << c.id << '"';
  }
}

// "abc" is no decimal and "short" has 5 characters, under the minimum of 15. One message comes
// back, which fixes the precedence of the id rule over the overview rule.
TEST_F(Submission, BodyBreakingBothRulesGetsTheIDMessage) {
  Response r = Submit({{"id", "abc"}, {"overview", "short"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorText(r), "Invalid Discord id");
}

TEST_F(Submission, UnreadableBodiesAreRefused) {
  const std::string valid =
      bjson::serialize(bjson::object{{"id", kNimbus}, {"overview", kOverview}});
  // Each body breaks in one way where it can: the cases with a wrong type for `is_slash` or
  // `co_owners` carry a good id and overview, and the first two send a fully valid body, so only
  // the type or the header can be the cause of the refusal.
  struct Case {
    const char* name;
    const char* content_type;
    std::string body;
  };
  const Case cases[] = {
      {"no Content-Type", "", valid},
      {"text/plain", "text/plain", valid},
      {"malformed JSON", "application/json",
       "{\"id\": \"" + std::string(kNimbus) + "\", \"overview\":"},
      {"not an object", "application/json", "[1, 2]"},
      {"is_slash as text", "application/json",
       "{\"id\":\"" + std::string(kNimbus) + "\",\"overview\":\"" + kOverview +
           "\",\"is_slash\":\"yes\"}"},
      {"id as a number", "application/json",
       "{\"id\":300000000000000002,\"overview\":\"" + std::string(kOverview) + "\"}"},
      {"co_owners as text", "application/json",
       "{\"id\":\"" + std::string(kNimbus) + "\",\"overview\":\"" + kOverview +
           "\",\"co_owners\":\"1\"}"},
      {"empty body", "application/json", ""},
      {"malformed XML", "application/xml", "<CreateBotRequest><ID>1</ID>"},
  };
  // Once is enough here, because no case may store the bot. If one did, the count check would fail
  // for it and for the cases after it.
  Forget(kNimbus);
  for (const auto& c : cases) {
    Response r = Post(c.body, c.content_type);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    auto v = ParseJSON(r);
    // Fatal, since the `at` call that follows would throw on anything but an object.
    ASSERT_TRUE(v.is_object()) << c.name;
    EXPECT_EQ(v.at("status"), "invalid request") << c.name;
    // The reader's own message, not one of the rule messages.
    std::string error = ErrorText(r);
    EXPECT_FALSE(error.empty()) << c.name;
    EXPECT_NE(error, "Invalid Discord id") << c.name;
    EXPECT_EQ(Stored(kNimbus), 0) << c.name;
  }
}

// A co-owner is sent along so that a link written before the lookup failed would show up in the
// CoOwnerLinks check, even with no bot row.
TEST_F(Submission, DiscordNotConfirmingTheApplicationStoresNothing) {
  struct Case {
    const char* name;
    const char* id;
  };
  const Case cases[] = {
      {"unknown to Discord (404)", "300000000000000099"},
      {"answer that is not JSON", kGarbled},
  };
  for (const auto& c : cases) {
    std::size_t mark = app().Mark();
    Response r =
        Submit({{"id", c.id}, {"overview", kOverview}, {"co_owners", bjson::array{kLinus}}});
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_EQ(
        r.body,
        "{\"status\":\"internal server error\",\"error\":\"Bot does not exist inside Discord\"}\n")
        << c.name;
    EXPECT_EQ(Stored(c.id), 0) << c.name;
    EXPECT_TRUE(CoOwnerLinks(app(), c.id).empty()) << c.name;
    EXPECT_TRUE(LinesWith(app(), mark, "error submitting bot").empty()) << c.name;
    // The 500 is logged by the request log, and by nothing else.
    for (const auto& line : LinesWith(app(), mark, " ERROR ")) {
      EXPECT_NE(line.find(" => HTTP 500 "), std::string::npos)
          << c.name << ": Discord's failure is dropped: " << line;
    }
  }
}

// Takes as long as the Discord client waits (10 s): Slowpoke answers after 15.
TEST_F(Submission, StalledDiscordTimesOutAndStoresNothing) {
  // Only the outcome is checked, not the time taken. The answer has the same status and text as
  // for an application Discord does not know, so a client cannot tell a timeout from an unknown
  // id.
  Response r = Submit({{"id", kSlowpoke}, {"overview", kOverview}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(
      r.body,
      "{\"status\":\"internal server error\",\"error\":\"Bot does not exist inside Discord\"}\n");
  EXPECT_EQ(Stored(kSlowpoke), 0);
}

// The second submission comes from another user with another overview. Reading the bot back then
// shows whether a refused duplicate changed either the text or the owner.
TEST_F(Submission, DuplicateIsRefusedLoggedAndLeavesTheStoredBot) {
  Forget(kAbacus);
  std::size_t mark = app().Mark();
  Response first = Submit({{"id", kAbacus}, {"overview", "The first overview"}});
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_TRUE(LinesWith(app(), mark, "error submitting bot").empty());

  // Marked afresh so that the count below covers the second request alone.
  mark = app().Mark();
  Response again = Submit({{"id", kAbacus}, {"overview", "The second overview"}}, linus_);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body,
            "{\"status\":\"invalid request\",\"error\":\"This bot has already been submitted\"}\n");

  auto lines = LinesWith(app(), mark, "error submitting bot");
  // Fatal, because the checks after it index `lines[0]`.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
  // `find` returns npos, the largest size_t, when the text is missing. A missing `bot_id` would
  // thus satisfy the order check on its own, which is why both positions are first compared with
  // npos.
  std::size_t err = lines[0].find(" err=");
  std::size_t bot_id = lines[0].find(" bot_id=\"" + std::string(kAbacus) + "\"");
  EXPECT_NE(err, std::string::npos) << lines[0];
  EXPECT_NE(bot_id, std::string::npos) << lines[0];
  EXPECT_LT(err, bot_id) << lines[0];

  EXPECT_EQ(Stored(kAbacus), 1);
  Response stored = app().Get("/bots/" + std::string(kAbacus));
  auto v = ParseJSON(stored);
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.at("overview"), "The first overview");
  EXPECT_EQ(v.at("main_owner_id"), kGrace);
}

TEST_F(Submission, OtherInsertFailureIsAnInternalErrorWithTheStoresText) {
  // Needed for the last check: the trigger only stops new inserts, so a bot left by an earlier
  // test would still be counted.
  Forget(kAbacus);
  TestTrigger refused(app(), "refused_bot", "BEFORE INSERT", "bots",
                      RefuseRowsBody("id", "this bot is refused"), kAbacus);
  std::size_t mark = app().Mark();
  Response r = Submit({{"id", kAbacus}, {"overview", kOverview}});
  EXPECT_EQ(r.status, 500) << r.body;
  // `rfind` with position 0 can match only at the start, so a result of 0 means the body begins
  // with this text. The remainder comes from the store and is checked by its key phrase alone.
  EXPECT_EQ(r.body.rfind("{\"status\":\"internal server error\",\"error\":\"", 0), 0u) << r.body;
  EXPECT_NE(r.body.find("this bot is refused"), std::string::npos) << r.body;
  EXPECT_EQ(LinesWith(app(), mark, " ERROR error submitting bot ").size(), 1u);
  EXPECT_EQ(Stored(kAbacus), 0);
}

TEST_F(Submission, CoOwnersAreLinkedUntilTheFirstBadOne) {
  // Co-owners are handled in the order given, and the first bad one ends the work without undoing
  // earlier links or the submission. With {kLinus, kGrace, kNewcomer}, kLinus is linked, kGrace is
  // the submitter and fails, and kNewcomer is not reached. A repeated id is no failure: it gives
  // one link and no log line.
  struct Case {
    const char* name;
    std::vector<std::string> co_owners;
    std::vector<std::string> linked;
    const char* failure;  // nullptr: nothing logged
  };
  const Case cases[] = {
      {"all good, one repeated", {kLinus, kNewcomer, kLinus}, {kLinus, kNewcomer}, nullptr},
      {"the submitter's own id",
       {kLinus, kGrace, kNewcomer},
       {kLinus},
       "You cannot set yourself as a co-owner"},
      {"an id with a letter", {kNewcomer, "12ab", kLinus}, {kNewcomer}, "Invalid Discord id"},
      {"own id first", {kGrace, kLinus}, {}, "You cannot set yourself as a co-owner"},
  };
  for (const auto& c : cases) {
    Forget(kQuill);
    bjson::array co_owners;
    for (const auto& id : c.co_owners) co_owners.emplace_back(id);
    std::size_t mark = app().Mark();
    Response r = Submit({{"id", kQuill}, {"overview", kOverview}, {"co_owners", co_owners}});
    EXPECT_EQ(r.status, 201) << c.name << ": " << r.body;
    EXPECT_EQ(Stored(kQuill), 1) << c.name;
    // Compares whole lists, so an extra link or a different order fails as well as a missing one.
    EXPECT_EQ(CoOwnerLinks(app(), kQuill), c.linked) << c.name;

    auto lines = LinesWith(app(), mark, "error adding co-owners after submit");
    if (c.failure == nullptr) {
      // The message after `<<` is evaluated only when the check fails, which means there is at
      // least one line, so `lines[0]` exists whenever it is read.
      EXPECT_TRUE(lines.empty()) << c.name << ": " << lines[0];
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
    std::size_t err = lines[0].find(" err=");
    std::size_t text = lines[0].find(c.failure);
    std::size_t bot_id = lines[0].find(" bot_id=\"" + std::string(kQuill) + "\"");
    ASSERT_NE(err, std::string::npos) << lines[0];
    ASSERT_NE(text, std::string::npos) << lines[0];
    ASSERT_NE(bot_id, std::string::npos) << lines[0];
    // The failure's text has to lie between ` err=` and ` bot_id=`, which shows that it is the
    // value of the err field and not some other part of the line.
    EXPECT_LT(err, text) << lines[0];
    EXPECT_LT(text, bot_id) << lines[0];
  }
}

// Here the id itself is well formed and the insert fails in the store. The client still gets 201,
// so the log line is where the failure shows, and it must name the co-owner as well as give the
// store's text.
TEST_F(Submission, CoOwnerTheStoreRefusesIsNamedInTheLog) {
  Forget(kQuill);
  TestTrigger refused(app(), "refused_link", "BEFORE INSERT", "bot_co_owners",
                      RefuseRowsBody("user_id", "this link is refused"), kNewcomer);
  std::size_t mark = app().Mark();
  Response r = Submit({{"id", kQuill},
                       {"overview", kOverview},
                       {"co_owners", bjson::array{kLinus, kNewcomer, kLinus}}});
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(CoOwnerLinks(app(), kQuill), std::vector<std::string>{kLinus});
  auto lines = LinesWith(app(), mark, " ERROR error adding co-owners after submit ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" err=adding co-owner " + std::string(kNewcomer) + ": "),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("this link is refused"), std::string::npos) << lines[0];
}

TEST_F(Submission, AnswerIsTheStoredBotWithDiscordsNameAndIcon) {
  // `expected` leaves out the two timestamps, whose values differ from run to run. The first case
  // fixes the defaults: absent text members come back as "", but an absent `prefix` comes back as
  // null. `username` and `avatar` are not in the request at all.
  struct Case {
    const char* name;
    bjson::object body;
    bjson::object expected;
  };
  const Case cases[] = {
      {"icon null, optional members absent",
       {{"id", kNimbus}, {"overview", kOverview}, {"imported_from", "top.gg"}},
       {{"id", kNimbus},
        {"username", "Nimbus"},
        {"avatar", ""},
        {"overview", kOverview},
        {"description", ""},
        {"is_slash", false},
        {"install_context", ""},
        {"guild_count", 0},
        {"install_count", 0},
        {"imported_from", "top.gg"},
        {"prefix", nullptr},
        {"status", "pending"},
        {"main_owner_id", kGrace}}},
      {"icon given, every member set",
       {{"id", kQuill},
        {"overview", "Release notes, written"},
        {"description", "Reads your commits <and> writes notes"},
        {"is_slash", true},
        {"install_context", "guild"},
        {"prefix", "!"},
        {"imported_from", nullptr},
        {"co_owners", bjson::array{}}},
       {{"id", kQuill},
        {"username", "Quill"},
        {"avatar", "0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
        {"overview", "Release notes, written"},
        {"description", "Reads your commits <and> writes notes"},
        {"is_slash", true},
        {"install_context", "guild"},
        {"guild_count", 0},
        {"install_count", 0},
        {"imported_from", nullptr},
        {"prefix", "!"},
        {"status", "pending"},
        {"main_owner_id", kGrace}}},
  };
  // Compared as an ordered list, so the order of members in the answer counts, as does any added
  // or missing one. These are the 13 members listed in `expected` plus `created_at` and
  // `updated_at`.
  const std::vector<std::string> kKeys = {
      "id",       "username",        "avatar",      "overview",      "description",
      "is_slash", "install_context", "guild_count", "install_count", "imported_from",
      "prefix",   "created_at",      "updated_at",  "status",        "main_owner_id"};
  for (const auto& c : cases) {
    std::string id(c.body.at("id").as_string());
    Forget(id);
    Response r = Submit(c.body);
    ASSERT_EQ(r.status, 201) << c.name << ": " << r.body;
    auto v = ParseJSON(r);
    ASSERT_TRUE(v.is_object()) << c.name;
    const bjson::object& got = v.as_object();
    std::vector<std::string> keys;
    for (const auto& kv : got) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, kKeys) << c.name;
    for (const auto& [key, want] : c.expected) {
      EXPECT_EQ(got.at(key), want) << c.name << ": " << key;
    }
    EXPECT_TRUE(got.at("created_at").is_string()) << c.name;
    EXPECT_TRUE(got.at("updated_at").is_string()) << c.name;

    // What was answered is what was stored.
    Response stored = app().Get("/bots/" + id);
    EXPECT_EQ(stored.status, 200) << c.name;
    // Compares the raw text, so both routes must agree on member order and on how the timestamps
    // are written, not just on the values.
    EXPECT_EQ(stored.body, r.body) << c.name;
  }
}

TEST_F(Submission, EveryBodyFormIsRead) {
  // `expected` names just the members that a form puts to the test. In JSON, names match in any
  // letter case, unknown members are skipped, and the second value after the object has no effect:
  // the id stays kNimbus and does not become "1". In XML and form bodies a repeated CoOwners
  // builds the list. In the form, "+" and "%20" both give a space, "%26" gives "&" and "%3F" gives
  // "?".
  struct Case {
    const char* name;
    const char* content_type;
    std::string body;
    bjson::object expected;
    std::vector<std::string> linked;
  };
  // A std::string, so that the literals around it can be joined with `+`, which two plain C
  // strings do not allow.
  const std::string id = kNimbus;
  const Case cases[] = {
      {"JSON with a charset",
       "application/json; charset=utf-8",
       "{\"id\":\"" + id + "\",\"overview\":\"" + kOverview + "\",\"prefix\":\"?\"}",
       {{"prefix", "?"}},
       {}},
      {"text/javascript",
       "text/javascript",
       "{\"id\":\"" + id + "\",\"overview\":\"" + kOverview + "\"}",
       {{"overview", kOverview}},
       {}},
      {"JSON member names in other case, unknown members, a trailing value",
       "application/json",
       "{\"ID\":\"" + id + "\",\"OverView\":\"" + kOverview +
           "\",\"Is_Slash\":true,\"votes\":12,\"prefix\":null} {\"id\":\"1\"}",
       {{"is_slash", true}, {"prefix", nullptr}},
       {}},
      {"XML",
       "application/xml",
       "<CreateBotRequest><ID>" + id + "</ID><Overview>" + kOverview +
           "</Overview><Description>Rain &amp; shine</Description><IsSlash>true</IsSlash>"
           "<InstallContext>user</InstallContext><Prefix>wx!</Prefix>"
           "<ImportedFrom>xml-import</ImportedFrom><CoOwners>" +
           kLinus + "</CoOwners><CoOwners>" + kNewcomer +
           "</CoOwners><Votes>12</Votes></CreateBotRequest>",
       {{"description", "Rain & shine"},
        {"is_slash", true},
        {"install_context", "user"},
        {"prefix", "wx!"},
        {"imported_from", "xml-import"}},
       {kLinus, kNewcomer}},
      {"form",
       "application/x-www-form-urlencoded",
       "ID=" + id +
           "&Overview=Forecasts+on+request&Description=Rain%20%26%20shine&IsSlash=true"
           "&InstallContext=user&Prefix=%3F&ImportedFrom=form-import&CoOwners=" +
           kLinus + "&CoOwners=" + kNewcomer,
       {{"overview", kOverview},
        {"description", "Rain & shine"},
        {"is_slash", true},
        {"install_context", "user"},
        {"prefix", "?"},
        {"imported_from", "form-import"}},
       {kLinus, kNewcomer}},
  };
  for (const auto& c : cases) {
    Forget(id);
    Response r = Post(c.body, c.content_type);
    ASSERT_EQ(r.status, 201) << c.name << ": " << r.body;
    auto v = ParseJSON(r);
    ASSERT_TRUE(v.is_object()) << c.name;
    EXPECT_EQ(v.at("id"), bjson::value(id)) << c.name;
    EXPECT_EQ(v.at("main_owner_id"), kGrace) << c.name;
    for (const auto& [key, want] : c.expected) {
      EXPECT_EQ(v.at(key), want) << c.name << ": " << key;
    }
    EXPECT_EQ(CoOwnerLinks(app(), id), c.linked) << c.name;
  }
}

// Forms are stricter than JSON and XML. The key "id" is refused for its letter case, and "Votes"
// is refused although the same unknown name is skipped in an XML body. The second body is
// otherwise complete, which leaves "Votes" as the only reason for the 400.
TEST_F(Submission, FormKeyThatIsNoFieldIsRefused) {
  const std::string id = kNimbus;
  const std::string kForm = "application/x-www-form-urlencoded";
  for (const std::string& body : {"id=" + id + "&overview=Forecasts+on+request",
                                  "ID=" + id + "&Overview=Forecasts+on+request&Votes=12"}) {
    Forget(id);
    Response r = Post(body, kForm);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_FALSE(ErrorText(r).empty()) << body;
    EXPECT_EQ(Stored(id), 0) << body;
  }
}

TEST_F(Submission, RequiresASession) {
  Forget(kNimbus);
  const std::string body =
      bjson::serialize(bjson::object{{"id", kNimbus}, {"overview", kOverview}});
  for (const char* cookie : {"", "session=not-a-token"}) {
    // The broken body must also get 401 and not the 400 of an unreadable one, so the session is
    // judged before any complaint about the body is made.
    for (const std::string& b : {body, std::string("{broken")}) {
      Response r = Post(b, "application/json", cookie);
      EXPECT_EQ(r.status, 401) << cookie << " " << b;
      EXPECT_EQ(r.body, kUnauthorized);
    }
  }
  EXPECT_EQ(Stored(kNimbus), 0);
}

TEST_F(Submission, SimultaneousSubmissionsOfOneIDStoreOne) {
  const std::string body = bjson::serialize(bjson::object{{"id", kQuill}, {"overview", kOverview}});
  // Which request wins depends on timing, so the race is run three times, each from an empty slot
  // for the id.
  for (int round = 0; round < 3; ++round) {
    Forget(kQuill);
    // A latch cannot be reset once it has counted down, so each round makes its own.
    std::latch start(2);
    Response answers[2];
    auto submit = [&](int i) {
      // Each thread has its own connection; both send once both are ready.
      start.arrive_and_wait();
      // Each thread writes its own element, and the array is read only after both joins, so no
      // lock is needed.
      answers[i] = Post(body);
    };
    std::thread a(submit, 0), b(submit, 1);
    a.join();
    b.join();
    std::vector<int> statuses = {answers[0].status, answers[1].status};
    // Either thread may be the one that succeeds; sorting makes the comparison independent of
    // that.
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{201, 400})) << "round " << round;
    const Response& refused = answers[0].status == 400 ? answers[0] : answers[1];
    EXPECT_EQ(ErrorText(refused), "This bot has already been submitted") << "round " << round;
    EXPECT_EQ(Stored(kQuill), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace botshelf::tests
