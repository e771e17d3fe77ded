/*
 * Runs the query layer against a real PostgreSQL database and checks both the records it decodes
 * and the errors it hands back. The fixture builds a new database, a small pool and a query object
 * for each test, and its helpers seed rows through that same query object. RunSync drives a query
 * to its result, so the steps of a test happen strictly one after another. Where the query methods
 * cannot produce a state, such as an old timestamp, a relaxed column or an expiry equal to now(),
 * the tests send SQL straight to the database.
 */
#include "db/queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "db/statements.h"
#include "db/testing/test_database.h"
#include "platform/pg/pool.h"
#include "platform/testing/run_sync.h"

// These tests need a PostgreSQL server named by the PG* environment (pg_virtualenv).

namespace botshelf::db {
namespace {

using botshelf::testing::RunSync;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// GoogleTest constructs a new fixture object for every test, so rows, ids and schema changes made
// by one test are not there for the next. That is why the tests can reuse ids such as "42" and
// "1", and why one of them can alter a table without restoring it.
class QueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testing::TestDatabase::Create();
    // A fatal failure in SetUp keeps the test body from running, so the bodies can dereference q_
    // without checking it.
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = std::move(*db);
    // The option is joined with '&', so URL() has to return an address that already carries a
    // query string.
    auto pool = pg::Pool::Create(db_->URL() + "&pool_max_conns=2");
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    pool_ = std::move(*pool);
    q_.emplace(*pool_);
  }

  // ASSERT macros return void and cannot be used in a function with a result, so a failed insert
  // is recorded with EXPECT and the test goes on with an empty User.
  User MakeUser(const std::string& id, const std::string& name) {
    auto u = RunSync(q_->CreateUser({}, {id, name, std::nullopt}));
    EXPECT_TRUE(u.has_value()) << u.error().Message();
    return u.value_or(User{});
  }

  // CreateBot takes no status, so the row starts with the schema's default, pending. Any other
  // status needs a second query, and the record returned is then the one from that update, with
  // its later UpdatedAt.
  Bot MakeBot(const std::string& id, const std::string& name,
              const BotStatus& status = kBotStatusApproved) {
    auto b = RunSync(q_->CreateBot({}, {.ID = id,
                                        .Username = name,
                                        .IsSlash = true,
                                        .InstallContext = InstallContext("guild"),
                                        .GuildCount = 0,
                                        .InstallCount = 0}));
    EXPECT_TRUE(b.has_value()) << b.error().Message();
    if (status != kBotStatusPending) {
      b = RunSync(q_->UpdateBotStatus({}, {id, status}));
      EXPECT_TRUE(b.has_value()) << b.error().Message();
    }
    return b.value_or(Bot{});
  }

  // Returns -1 when the query fails, a value no count(*) can give, so a comparison with the
  // expected count fails too. The result arrives as text and must be numeric, since std::stoll
  // throws on anything else.
  int64_t Count(const std::string& sql) {
    auto v = db_->QueryValue(sql);
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    return v ? std::stoll(*v) : -1;
  }

  // Members are destroyed in reverse order: the queries go first, then this reference to the pool,
  // and the database last. Keep the order, so that the database outlives what was built on it.
  std::unique_ptr<testing::TestDatabase> db_;
  std::shared_ptr<pg::Pool> pool_;
  std::optional<Queries> q_;
};

TEST_F(QueriesTest, Users) {
  auto created = RunSync(q_->CreateUser({}, {"42", "ann", std::nullopt}));
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_EQ(*created, (User{"42", "ann", std::nullopt}));

  auto got = RunSync(q_->GetUser({}, "42"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, *created);

  // An absent id is an error matching ErrNoRows, not an empty User. The duplicate insert below
  // must carry its own code and not match ErrNoRows, so that callers can tell the two failures
  // apart.
  auto missing = RunSync(q_->GetUser({}, "43"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), pg::ErrNoRows));

  auto again = RunSync(q_->CreateUser({}, {"42", "ann", std::nullopt}));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Code(), pg::kUniqueViolation);
  EXPECT_FALSE(errors::Is(again.error(), pg::ErrNoRows));
}

TEST_F(QueriesTest, SessionsAreFoundOnlyWhileUsable) {
  MakeUser("42", "ann");
  // PostgreSQL keeps timestamps to the microsecond, while the system clock may be finer. Without
  // the floor, the value read back could differ from the one sent and the equality check on
  // ExpiresAt would fail.
  const Timestamp expires{std::chrono::floor<std::chrono::microseconds>(
      std::chrono::system_clock::now() + std::chrono::hours(24 * 7))};
  auto created = RunSync(q_->CreateSession({}, {"s1", "42", expires}));
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_EQ(created->ID, "s1");
  EXPECT_EQ(created->UserID, "42");
  EXPECT_TRUE(created->CreatedAt.has_value());
  EXPECT_EQ(created->ExpiresAt, expires);
  EXPECT_FALSE(created->Revoked);

  auto live = RunSync(q_->GetSession({}, "s1"));
  ASSERT_TRUE(live.has_value()) << live.error().Message();
  EXPECT_EQ(*live, *created);

  ASSERT_TRUE(RunSync(q_->RevokeSession({}, "s1")).has_value());
  auto revoked = RunSync(q_->GetSession({}, "s1"));
  ASSERT_FALSE(revoked.has_value());
  EXPECT_TRUE(errors::Is(revoked.error(), pg::ErrNoRows));
  // Revoking is a plain UPDATE, so an id that matches no row changes nothing and still succeeds.
  EXPECT_TRUE(RunSync(q_->RevokeSession({}, "nobody")).has_value());

  // Seven days ahead minus eight days puts the expiry one day in the past. The insert accepts it;
  // only the lookup filters on expiry.
  ASSERT_TRUE(
      RunSync(q_->CreateSession({}, {"old", "42", Timestamp(expires - 8 * 24h)})).has_value());
  auto expired = RunSync(q_->GetSession({}, "old"));
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(errors::Is(expired.error(), pg::ErrNoRows));

  auto unknown = RunSync(q_->GetSession({}, "nope"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(errors::Is(unknown.error(), pg::ErrNoRows));
}

// The batched pair answers each lookup as it would alone, so a revoked session still comes
// back as no rows even though its user exists, and a missing user does not hide a live session.
TEST_F(QueriesTest, SessionAndUserTogether) {
  MakeUser("42", "ann");
  const Timestamp expires{std::chrono::floor<std::chrono::microseconds>(
      std::chrono::system_clock::now() + std::chrono::hours(1))};
  ASSERT_TRUE(RunSync(q_->CreateSession({}, {"s1", "42", expires})).has_value());

  auto both = RunSync(q_->GetSessionAndUser({}, "s1", "42"));
  ASSERT_TRUE(both.session.has_value()) << both.session.error().Message();
  ASSERT_TRUE(both.user.has_value()) << both.user.error().Message();
  EXPECT_EQ(both.session->UserID, "42");
  EXPECT_EQ(both.user->Username, "ann");

  // The two ids are looked up independently: session s1 belongs to user 42, yet asking for it
  // together with user 77 still returns the session.
  auto no_user = RunSync(q_->GetSessionAndUser({}, "s1", "77"));
  EXPECT_TRUE(no_user.session.has_value());
  ASSERT_FALSE(no_user.user.has_value());
  EXPECT_TRUE(errors::Is(no_user.user.error(), pg::ErrNoRows));

  ASSERT_TRUE(RunSync(q_->RevokeSession({}, "s1")).has_value());
  auto revoked = RunSync(q_->GetSessionAndUser({}, "s1", "42"));
  ASSERT_FALSE(revoked.session.has_value());
  EXPECT_TRUE(errors::Is(revoked.session.error(), pg::ErrNoRows));
  EXPECT_TRUE(revoked.user.has_value());
}

// now() is fixed for a transaction, so the statement's own condition can be checked against a
// row that expires exactly then.
TEST_F(QueriesTest, SessionExpiringExactlyNowIsNotFound) {
  // The script has no COMMIT and is run twice with the same user id and the same prepared name, so
  // the second run works only if nothing of the first remains. The statement's leading comment
  // ends at its own newline, so it can follow PREPARE directly.
  std::string tx =
      "BEGIN;"
      "INSERT INTO users (id, username) VALUES ('42', 'ann');"
      "INSERT INTO sessions (id, user_id, expires_at) VALUES"
      " ('now', '42', now()), ('later', '42', now() + interval '1 microsecond');"
      "PREPARE get AS " +
      std::string(sql::kGetSession) + ";";
  // The condition is a strict "expires_at > now()", so an expiry equal to now() is already too
  // late. The other row lies one microsecond later, the smallest step a timestamp can hold, and is
  // found.
  auto at_now = db_->QueryValue(tx + "EXECUTE get('now')");
  ASSERT_FALSE(at_now.has_value());
  EXPECT_THAT(at_now.error().Message(), HasSubstr("no rows"));
  auto later = db_->QueryValue(tx + "EXECUTE get('later')");
  ASSERT_TRUE(later.has_value()) << later.error().Message();
  EXPECT_EQ(*later, "later");
}

TEST_F(QueriesTest, CreateAndGetBot) {
  MakeUser("42", "ann");
  CreateBotParams p{.ID = "1204",
                    .Username = "MooBot",
                    .Avatar = "a1b2",
                    .Overview = "A cow that moos on command",
                    .Description = "Long text",
                    .IsSlash = true,
                    .InstallContext = InstallContext("user"),
                    .GuildCount = 0,
                    .InstallCount = 0,
                    .ImportedFrom = "top.gg",
                    .Prefix = "!",
                    .MainOwnerID = "42"};
  auto created = RunSync(q_->CreateBot({}, p));
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_EQ(created->ID, "1204");
  EXPECT_EQ(created->Avatar, "a1b2");
  EXPECT_EQ(created->InstallContext, InstallContext("user"));
  EXPECT_EQ(created->GuildCount, 0);
  EXPECT_EQ(created->Prefix, "!");
  EXPECT_EQ(created->MainOwnerID, "42");
  EXPECT_TRUE(created->Status.IsValid());
  // The insert does not name status, so this value comes from the column default and reaches the
  // record through RETURNING.
  EXPECT_EQ(created->Status, kBotStatusPending);
  EXPECT_TRUE(created->CreatedAt.has_value());
  EXPECT_TRUE(created->UpdatedAt.has_value());

  auto got = RunSync(q_->GetBot({}, "1204"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, *created);

  // The same parameters are sent again, so the id collides with the primary key. The whole message
  // is compared as well, which fixes the format of severity, text and SQLSTATE.
  auto dup = RunSync(q_->CreateBot({}, p));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Code(), "23505");
  EXPECT_EQ(dup.error().Message(),
            "ERROR: duplicate key value violates unique constraint \"bots_pkey\" (SQLSTATE 23505)");

  auto missing = RunSync(q_->GetBot({}, "9999"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), pg::ErrNoRows));
}

TEST_F(QueriesTest, BotWithoutOptionalFields) {
  auto created = RunSync(q_->CreateBot(
      {}, {.ID = "7", .Username = "Bare", .InstallContext = InstallContext("guild")}));
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  // These six fields share one type, so pointers to them can go through a single loop. Each must
  // come back as absent rather than as an empty string, just as the counts below must be absent
  // and not 0.
  for (const auto* f : {&created->Avatar, &created->Overview, &created->Description,
                        &created->ImportedFrom, &created->Prefix, &created->MainOwnerID}) {
    EXPECT_EQ(*f, std::nullopt);
  }
  EXPECT_EQ(created->GuildCount, std::nullopt);
  EXPECT_EQ(created->InstallCount, std::nullopt);
  EXPECT_FALSE(created->IsSlash);
}

TEST_F(QueriesTest, UpdateBotStatusAlwaysMovesUpdatedAt) {
  MakeBot("1", "MooBot", kBotStatusPending);
  // Backdating the row makes any fresh now() clearly later. The update then writes the status the
  // row already has, pending over pending, to show that updated_at moves even when nothing else
  // changes.
  ASSERT_TRUE(db_->Exec("UPDATE bots SET updated_at = '2001-01-01T00:00:00Z'").has_value());
  auto updated = RunSync(q_->UpdateBotStatus({}, {"1", kBotStatusPending}));
  ASSERT_TRUE(updated.has_value()) << updated.error().Message();
  EXPECT_EQ(updated->Status, kBotStatusPending);
  ASSERT_TRUE(updated->UpdatedAt.has_value());
  EXPECT_GT(*updated->UpdatedAt, Timestamp(std::chrono::sys_days(std::chrono::year(2020) / 1 / 1)));
  EXPECT_LT(*updated->CreatedAt, *updated->UpdatedAt);

  auto approved = RunSync(q_->UpdateBotStatus({}, {"1", kBotStatusApproved}));
  ASSERT_TRUE(approved.has_value());
  EXPECT_EQ(approved->Status, kBotStatusApproved);

  // An UPDATE that matches no row returns none, so an unknown bot shows up as ErrNoRows here,
  // unlike in the queries that return no record.
  auto missing = RunSync(q_->UpdateBotStatus({}, {"2", kBotStatusApproved}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), pg::ErrNoRows));

  // The schema admits only the four statuses.
  auto bogus = RunSync(q_->UpdateBotStatus({}, {"1", BotStatus("Approved")}));
  // BotStatus takes any text without checking it, so the capitalised word travels to the server,
  // where the check constraint refuses it with SQLSTATE 23514.
  ASSERT_FALSE(bogus.has_value());
  EXPECT_EQ(bogus.error().Code(), "23514");
}

TEST_F(QueriesTest, SearchCountsAndPages) {
  // Ids compare as text: "10" < "100" < "2" < "9".
  MakeBot("9", "MooBot");
  MakeBot("10", "moo_helper");
  MakeBot("100", "Cowsay");
  MakeBot("2", "100%Bot");
  MakeBot("3", "AxB");
  MakeBot("4", "a_b");
  MakeBot("5", "MooPending", kBotStatusPending);

  struct Case {
    std::string query;
    std::vector<std::string> ids;  // approved matches in id order
  };
  // The query text is placed between two % signs as it is, so its own % and _ act as wildcards.
  // For example "0%B" becomes the pattern %0%B%, which of these names only "100%Bot" fits, and
  // ILIKE ignores case. MooPending fits "MOO" too but is left out by its status.
  const Case cases[] = {
      {"", {"10", "100", "2", "3", "4", "9"}},
      {"MOO", {"10", "9"}},
      {"moo_", {"10", "9"}},  // "MooB" matches as well
      {"%", {"10", "100", "2", "3", "4", "9"}},
      {"0%B", {"2"}},
      {"a_b", {"3", "4"}},  // _ matches any one character
      {"_", {"10", "100", "2", "3", "4", "9"}},
      {"zzz", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("query \"" + c.query + "\"");
    auto count = RunSync(q_->CountBotsByUsername({}, {kBotStatusApproved, c.query}));
    ASSERT_TRUE(count.has_value()) << count.error().Message();
    EXPECT_EQ(*count, static_cast<int64_t>(c.ids.size()));
    // A limit of 20 is above the six approved bots, so the page holds every match and can be
    // compared with the count.
    auto list = RunSync(q_->ListBotsByStatus({}, {kBotStatusApproved, c.query, 20, 0}));
    ASSERT_TRUE(list.has_value()) << list.error().Message();
    std::vector<std::string> ids;
    for (const auto& b : *list) ids.push_back(b.ID);
    EXPECT_EQ(ids, c.ids);

    // The batched pair gives the same answers.
    auto both = RunSync(q_->CountAndListBots({}, {kBotStatusApproved, c.query},
                                             {kBotStatusApproved, c.query, 20, 0}));
    ASSERT_TRUE(both.count.has_value()) << both.count.error().Message();
    EXPECT_EQ(*both.count, *count);
    ASSERT_TRUE(both.list.has_value()) << both.list.error().Message();
    EXPECT_EQ(*both.list, *list);
  }

  auto pending = RunSync(q_->CountBotsByUsername({}, {kBotStatusPending, ""}));
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(*pending, 1);

  struct PageCase {
    int32_t limit, offset;
    std::vector<std::string> ids;
  };
  // The six approved ids in order are 10, 100, 2, 3, 4, 9. Offset 4 with limit 4 therefore gives
  // only the last two, and an offset at or past the end gives an empty list, not an error.
  const PageCase pages[] = {
      {2, 0, {"10", "100"}}, {2, 2, {"2", "3"}}, {4, 4, {"4", "9"}}, {2, 6, {}}, {20, 100, {}},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(std::to_string(p.limit) + "/" + std::to_string(p.offset));
    auto list = RunSync(q_->ListBotsByStatus({}, {kBotStatusApproved, "", p.limit, p.offset}));
    ASSERT_TRUE(list.has_value()) << list.error().Message();
    std::vector<std::string> ids;
    for (const auto& b : *list) ids.push_back(b.ID);
    EXPECT_EQ(ids, p.ids);
  }
}

TEST_F(QueriesTest, CoOwners) {
  MakeUser("42", "ann");
  MakeUser("43", "bob");
  MakeBot("1", "MooBot");
  // The second pass adds a link that already exists. It must succeed and leave a single row, as
  // the count below confirms.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(RunSync(q_->AddBotCoOwner({}, {"1", "43"})).has_value());
  }
  EXPECT_EQ(Count("SELECT count(*) FROM bot_co_owners"), 1);
  // Someone who has never signed in can be linked, but is not listed until they have.
  ASSERT_TRUE(RunSync(q_->AddBotCoOwner({}, {"1", "77"})).has_value());
  ASSERT_TRUE(RunSync(q_->AddBotCoOwner({}, {"1", "42"})).has_value());

  auto owners = RunSync(q_->ListCoOwnersByBot({}, "1"));
  ASSERT_TRUE(owners.has_value()) << owners.error().Message();
  std::vector<std::string> ids;
  for (const auto& u : *owners) ids.push_back(u.ID);
  // The listing statement has no ORDER BY, so the server may return the owners in any order.
  // Sorting keeps the comparison from depending on it.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"42", "43"}));

  // Removal can be repeated: the second call and the one with unknown ids delete zero rows and
  // still succeed.
  ASSERT_TRUE(RunSync(q_->RemoveBotCoOwner({}, {"1", "43"})).has_value());
  ASSERT_TRUE(RunSync(q_->RemoveBotCoOwner({}, {"1", "43"})).has_value());
  ASSERT_TRUE(RunSync(q_->RemoveBotCoOwner({}, {"nobot", "nobody"})).has_value());
  owners = RunSync(q_->ListCoOwnersByBot({}, "1"));
  ASSERT_TRUE(owners.has_value());
  ASSERT_EQ(owners->size(), 1u);
  EXPECT_EQ((*owners)[0], (User{"42", "ann", std::nullopt}));

  auto none = RunSync(q_->ListCoOwnersByBot({}, "2"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // A co-owner link to an unknown bot is refused by the schema.
  auto orphan = RunSync(q_->AddBotCoOwner({}, {"nobot", "42"}));
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().Code(), "23503");
}

// A NULL where the record has no room for one fails the read, also after an insert went
// through.
TEST_F(QueriesTest, NullInRequiredColumnFailsTheRead) {
  // The default has to go along with NOT NULL. Otherwise the insert, which does not name status,
  // would store pending and no NULL would ever be read.
  ASSERT_TRUE(
      db_->Exec("ALTER TABLE bots ALTER COLUMN status DROP NOT NULL, ALTER COLUMN status DROP "
                "DEFAULT")
          .has_value());
  auto created = RunSync(q_->CreateBot(
      {}, {.ID = "1", .Username = "MooBot", .InstallContext = InstallContext("guild")}));
  ASSERT_FALSE(created.has_value());
  EXPECT_THAT(created.error().Message(), HasSubstr("NULL"));
  EXPECT_THAT(created.error().Message(), HasSubstr("status"));
  EXPECT_EQ(Count("SELECT count(*) FROM bots"), 1);

  // A NULL status does not equal approved, so the server filters the row out and nothing has to be
  // decoded. GetBot selects by id alone, so it does meet the NULL, and that failure must not look
  // like a missing bot.
  auto listed = RunSync(q_->ListBotsByStatus({}, {kBotStatusApproved, "", 20, 0}));
  ASSERT_TRUE(listed.has_value());
  auto got = RunSync(q_->GetBot({}, "1"));
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(errors::Is(got.error(), pg::ErrNoRows));
}

TEST_F(QueriesTest, PagesArePlannedForTheirOwnValues) {
  // Pages that were dear to plan for their own values (a deep offset, a short name that matches
  // nothing) would turn the server to the generic plan of the page, which reads every bot in id
  // order for a name that the trigram index finds at once.
  ASSERT_TRUE(db_->Exec("INSERT INTO users (id, username) VALUES ('7', 'owner');"
                        "INSERT INTO bots (id, username, is_slash, install_context, main_owner_id,"
                        " status) SELECT n::text, 'bot' || md5(n::text), false, 'guild', '7',"
                        " 'approved' FROM generate_series(1, 3000) AS n;"
                        "ANALYZE bots"));
  // Prepared statements and their plan counters belong to one server session, so a single
  // connection makes every execution count in the same place.
  auto one = pg::Pool::Create(db_->URL() + "&pool_max_conns=1");
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  Queries q(**one);
  // In auto mode PostgreSQL plans the first five executions for their own values and only then
  // considers a generic plan, so eight rounds go well past that point.
  for (int i = 0; i < 8; ++i) {
    auto deep = RunSync(q.ListBotsByStatus({}, {kBotStatusApproved, "", 20, 2147483647}));
    ASSERT_TRUE(deep.has_value()) << deep.error().Message();
    EXPECT_TRUE(deep->empty());
    // The generated names are "bot" followed by hexadecimal digits, so "zq" can match none of
    // them.
    auto none = RunSync(q.CountAndListBots({}, {kBotStatusApproved, "zq"},
                                           {kBotStatusApproved, "zq", 20, 0}));
    ASSERT_TRUE(none.list.has_value()) << none.list.error().Message();
    EXPECT_TRUE(none.list->empty());
  }
  // The same connection, since the pool has one.
  auto plans = RunSync((*one)->QueryRow(
      {}, "SELECT generic_plans, custom_plans FROM pg_prepared_statements "
          "WHERE statement LIKE '-- name: ListBotsByStatus %'", {}));
  ASSERT_TRUE(plans.has_value()) << plans.error().Message();
  // Each round runs the page statement twice, once alone and once batched with the count, so 8
  // rounds make 16 executions, and every one must have had a plan of its own. The -1 fallbacks
  // make an unreadable column fail the test.
  EXPECT_EQ(plans->Get<int64_t>(0).value_or(-1), 0);
  EXPECT_EQ(plans->Get<int64_t>(1).value_or(-1), 16);
  auto mode = RunSync((*one)->QueryRow({}, "SELECT current_setting('plan_cache_mode')", {}));
  ASSERT_TRUE(mode.has_value()) << mode.error().Message();
  EXPECT_EQ(mode->Get<std::string>(0).value_or(""), "auto") << "the setting ends with each page";
}

// Stop is requested before either call. Bot 1 does not exist here, so a lookup that ran would
// report ErrNoRows and the insert a foreign key error; ErrCanceled shows that the token decided
// the outcome.
TEST_F(QueriesTest, StoppedTokenCancels) {
  std::stop_source stop;
  stop.request_stop();
  auto got = RunSync(q_->GetBot(stop.get_token(), "1"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), pg::ErrCanceled));
  auto exec = RunSync(q_->AddBotCoOwner(stop.get_token(), {"1", "2"}));
  ASSERT_FALSE(exec.has_value());
  EXPECT_TRUE(errors::Is(exec.error(), pg::ErrCanceled));
}

}  // namespace
}  // namespace botshelf::db
