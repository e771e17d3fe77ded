/*
 * Checks status validation, timestamp formatting and the exact JSON of each record without a
 * database. Expected JSON is compared as whole strings, so a changed key order, a missing null or
 * a different escape fails a test. Formatting depends on the process's time zone, so the tests
 * that print times use the ZoneTest fixture and set a zone first.
 */
#include "db/records.h"

#include <gtest/gtest.h>

#include <time.h>
#include "platform/testing/fixtures.h"

#include <cstdlib>

namespace botshelf::db {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

using ZoneTest = botshelf::testing::ZoneTest;

// The parts are read as UTC and added up from midnight of the given day. A zone set by a test
// therefore changes only how the instant is printed, never which instant it is.
Timestamp At(int y, unsigned mo, unsigned d, hours h, minutes mi, seconds s,
             microseconds us = 0us) {
  return Timestamp(sys_days(year(y) / mo / d) + h + mi + s + us);
}

TEST(BotStatus, OnlyTheFourLowerCaseWordsAreValid) {
  for (const char* s : {"pending", "approved", "rejected", "deleted"}) {
    EXPECT_TRUE(BotStatus(s).IsValid()) << s;
    EXPECT_EQ(BotStatus(s).String(), s);
  }
  // Near misses: other case, surrounding blanks, a trailing newline, a prefix. Validation compares
  // whole strings and neither trims nor folds case.
  for (const char* s :
       {"", "Pending", "APPROVED", " approved", "approved ", "deleted\n", "banned", "pend"}) {
    EXPECT_FALSE(BotStatus(s).IsValid()) << '"' << s << '"';
  }
}

TEST_F(ZoneTest, FormatRFC3339) {
  struct Case {
    const char* zone;
    Timestamp t;
    const char* want;
  };
  // In these POSIX zone strings the sign is reversed: a positive number lies west of Greenwich.
  // "IST-5:30" is thus UTC+05:30, and 20:00 UTC on 2 January prints as 01:30 on the 3rd, while
  // "EST5" moves 03:04:05 back to 22:04:05 the day before.
  const Case cases[] = {
      {"UTC0", At(2024, 1, 2, 3h, 4min, 5s), "2024-01-02T03:04:05Z"},
      {"UTC0", At(2024, 1, 2, 3h, 4min, 5s, 500000us), "2024-01-02T03:04:05.5Z"},
      {"UTC0", At(2024, 1, 2, 3h, 4min, 5s, 123456us), "2024-01-02T03:04:05.123456Z"},
      {"UTC0", At(2024, 1, 2, 3h, 4min, 5s, 120000us), "2024-01-02T03:04:05.12Z"},
      {"UTC0", At(2024, 1, 2, 3h, 4min, 5s, 1us), "2024-01-02T03:04:05.000001Z"},
      {"UTC0", At(1999, 12, 31, 23h, 59min, 59s, 999999us), "1999-12-31T23:59:59.999999Z"},
      // Before 1970 the second is still the one the instant falls in.
      {"UTC0", At(1969, 12, 31, 23h, 59min, 59s, 500000us), "1969-12-31T23:59:59.5Z"},
      {"UTC0", At(10000, 1, 1, 0h, 0min, 0s), "10000-01-01T00:00:00Z"},
      {"IST-5:30", At(2024, 1, 2, 20h, 0min, 0s), "2024-01-03T01:30:00+05:30"},
      {"EST5", At(2024, 1, 2, 3h, 4min, 5s, 250000us), "2024-01-01T22:04:05.25-05:00"},
      {"<+0545>-5:45", At(2024, 6, 1, 0h, 0min, 0s), "2024-06-01T05:45:00+05:45"},
      {"NST3:30", At(2024, 6, 1, 0h, 0min, 0s), "2024-05-31T20:30:00-03:30"},
      // An offset with seconds (old local mean times) keeps its whole minutes.
      {"<+001932>-0:19:32", At(2024, 6, 1, 0h, 0min, 0s), "2024-06-01T00:19:32+00:19"},
      // The offset is the zone's for that instant, summer time included.
      {"EST5EDT,M3.2.0,M11.1.0", At(2024, 7, 1, 12h, 0min, 0s), "2024-07-01T08:00:00-04:00"},
      {"EST5EDT,M3.2.0,M11.1.0", At(2024, 12, 1, 12h, 0min, 0s), "2024-12-01T07:00:00-05:00"},
      // Either side of the spring change (2024-03-10 at 07:00 UTC).
      {"EST5EDT,M3.2.0,M11.1.0", At(2024, 3, 10, 6h, 59min, 59s, 900000us),
       "2024-03-10T01:59:59.9-05:00"},
      {"EST5EDT,M3.2.0,M11.1.0", At(2024, 3, 10, 7h, 0min, 0s), "2024-03-10T03:00:00-04:00"},
  };
  for (const auto& c : cases) {
    // The zone must be set before formatting, because the local time is worked out during the
    // call.
    SetZone(c.zone);
    EXPECT_EQ(FormatRFC3339(c.t), c.want) << c.zone;
  }
}

// Accepts any record with a WriteJSON method and returns the text the writer put into the string.
template <class R>
std::string JSON(const R& r) {
  std::string out;
  json::Writer w(out);
  r.WriteJSON(w);
  return out;
}

TEST_F(ZoneTest, BotJSONHasEveryKeyInOrder) {
  SetZone("UTC0");
  // Only the required fields are filled in, so each optional one has to appear as null instead of
  // being left out.
  Bot empty;
  empty.ID = "1";
  empty.Username = "b";
  empty.InstallContext = InstallContext("guild");
  empty.Status = kBotStatusPending;
  EXPECT_EQ(JSON(empty),
            R"({"id":"1","username":"b","avatar":null,"overview":null,"description":null,)"
            R"("is_slash":false,"install_context":"guild","guild_count":null,)"
            R"("install_count":null,"imported_from":null,"prefix":null,"created_at":null,)"
            R"("updated_at":null,"status":"pending","main_owner_id":null})");

  // The values probe the edges: a count of 0 must print as 0 and not null, a negative count keeps
  // its sign, and the name and description hold characters that need escaping.
  Bot full{.ID = "1204",
           .Username = "Moo <bot>",
           .Avatar = "a1b2",
           .Overview = "A cow that moos on command",
           .Description = "line one\nline two",
           .IsSlash = true,
           .InstallContext = InstallContext("user"),
           .GuildCount = 0,
           .InstallCount = -3,
           .ImportedFrom = "top.gg",
           .Prefix = "!",
           .CreatedAt = At(2024, 5, 6, 7h, 8min, 9s),
           .UpdatedAt = At(2024, 5, 6, 7h, 8min, 9s, 500000us),
           .Status = kBotStatusApproved,
           .MainOwnerID = "42"};
  EXPECT_EQ(JSON(full),
            R"({"id":"1204","username":"Moo \u003cbot\u003e","avatar":"a1b2",)"
            R"("overview":"A cow that moos on command","description":"line one\nline two",)"
            R"("is_slash":true,"install_context":"user","guild_count":0,"install_count":-3,)"
            R"("imported_from":"top.gg","prefix":"!","created_at":"2024-05-06T07:08:09Z",)"
            R"("updated_at":"2024-05-06T07:08:09.5Z","status":"approved","main_owner_id":"42"})");
}

TEST_F(ZoneTest, UserAndSessionJSON) {
  SetZone("UTC0");
  EXPECT_EQ(JSON(User{"7", "ann", std::nullopt}),
            R"({"id":"7","username":"ann","biography":null})");
  EXPECT_EQ(JSON(User{"7", "ann", "hi"}), R"({"id":"7","username":"ann","biography":"hi"})");
  // Ten microseconds are written as 000010 and lose only the trailing zero, which leaves .00001.
  Session s{"abc", "7", std::nullopt, At(2030, 1, 1, 0h, 0min, 0s, 10us), false};
  EXPECT_EQ(JSON(s), R"({"id":"abc","user_id":"7","created_at":null,)"
                     R"("expires_at":"2030-01-01T00:00:00.00001Z","revoked":false})");
  Session used{"abc", "7", At(2029, 12, 25, 8h, 0min, 0s), At(2030, 1, 1, 0h, 0min, 0s), true};
  EXPECT_EQ(JSON(used), R"({"id":"abc","user_id":"7","created_at":"2029-12-25T08:00:00Z",)"
                        R"("expires_at":"2030-01-01T00:00:00Z","revoked":true})");
}

}  // namespace
}  // namespace botshelf::db
