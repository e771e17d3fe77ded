/*
 * Checks the public bot routes against a small seeded store: lookup by id, its cache header, the
 * failures, and where lookup and search part ways. The fixture's Seed puts in one bot for each
 * question, and the tests only read, so they don't depend on each other's order. The last test
 * fixes how the Accept header chooses between JSON and XML for an error body.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/app.h"
#include "tests/support/suite.h"

namespace botshelf::tests {
namespace {

class BotLookup : public AppSuite<BotLookup> {
 public:
  // Bots 10 and 11 differ in status but share the word "One", so one search can tell them apart.
  // The bot whose id is "search" collides with the search route on purpose.
  static void Seed(App& app) {
    app.Exec(
        "INSERT INTO users (id, username) VALUES ('1', 'owner');"
        "INSERT INTO bots (id, username, is_slash, install_context, main_owner_id, status) VALUES"
        " ('10', 'Pending One', false, 'guild', '1', 'pending'),"
        " ('11', 'Approved One', true, 'guild', '1', 'approved'),"
        " ('search', 'Literal Search', false, 'guild', '1', 'approved')");
  }
};

TEST_F(BotLookup, BothSlashFormsAnswerWithCacheHeader) {
  for (const char* target : {"/bots/10", "/bots/10/"}) {
    Response r = app().Get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.Header("Cache-Control"), "max-age=3600") << target;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_NE(r.body.find("\"id\":\"10\""), std::string::npos);
    EXPECT_NE(r.body.find("\"status\":\"pending\""), std::string::npos)
        << "pending bots are served";
  }
}

TEST_F(BotLookup, UnknownBotIsNotFoundWithoutCacheHeader) {
  Response r = app().Get("/bots/999");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"status\":\"resource not found\"}\n");
  EXPECT_FALSE(r.HasHeader("Cache-Control"));
}

TEST_F(BotLookup, IDTheStoreRefusesIsAnInternalError) {
  // Invalid UTF-8 is refused by PostgreSQL itself: a store failure other than "no such row".
  Response r = app().Get("/bots/%FF");
  // %FF decodes to the byte 0xFF, which occurs in no valid UTF-8 text.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body.rfind("{\"status\":\"internal server error\",\"error\":\"", 0), 0u) << r.body;
  EXPECT_FALSE(r.HasHeader("Cache-Control"));
  // A refused statement must not harm later requests, so an ordinary lookup follows it.
  EXPECT_EQ(app().Get("/bots/11").status, 200);
}

TEST_F(BotLookup, PendingBotIsServedButNeverSearched) {
  EXPECT_EQ(app().Get("/bots/10").status, 200);
  Response r = app().Get("/bots/search?q=one");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"id\":\"11\""), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("\"id\":\"10\""), std::string::npos) << r.body;
  // The comma ends the number, so a total of 10 or 12 would not match.
  EXPECT_NE(r.body.find("\"total\":1,"), std::string::npos) << r.body;
}

TEST_F(BotLookup, SearchSegmentReachesTheSearchEvenWhenABotHasThatID) {
  Response search = app().Get("/bots/search");
  EXPECT_EQ(search.status, 200);
  EXPECT_EQ(search.body.rfind("{\"data\":[", 0), 0u) << search.body;
  EXPECT_FALSE(search.HasHeader("Cache-Control"));

  // With a trailing slash the segment is a bot id like any other.
  Response lookup = app().Get("/bots/search/");
  EXPECT_EQ(lookup.status, 200);
  EXPECT_EQ(lookup.body.rfind("{\"id\":\"search\",\"username\":\"Literal Search\"", 0), 0u)
      << lookup.body;
  EXPECT_EQ(lookup.Header("Cache-Control"), "max-age=3600");
}

TEST_F(BotLookup, ErrorBodyFollowsTheFirstAcceptedType) {
  const std::string kJSON = "{\"status\":\"resource not found\"}\n";
  const std::string kXMLHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ErrResponse>";
  // Head and tail are checked apart, and what stands between them is left open.
  const std::string kXMLTail =
      "<HTTPStatusCode>404</HTTPStatusCode><StatusText>resource not found</StatusText>"
      "<ErrorText></ErrorText></ErrResponse>";
  struct Case {
    // nullopt sends no Accept header at all, while "" sends an empty one; both must give JSON.
    std::optional<std::string> accept;
    bool xml;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {"text/xml", true},
      {"application/xml", true},
      {" text/xml ; charset=utf-8", true},
      {"text/xml;q=0.1, application/json", true},
      {"application/json, text/xml", false},
      {"application/json", false},
      {"TEXT/XML", false},
      {"*/*", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.accept) headers.emplace_back("Accept", *c.accept);
    Response r = app().Get("/bots/999", headers);
    std::string label = c.accept ? "Accept: " + *c.accept : "no Accept";
    EXPECT_EQ(r.status, 404) << label;
    EXPECT_FALSE(r.HasHeader("Cache-Control")) << label;
    if (c.xml) {
      EXPECT_EQ(r.Header("Content-Type"), "application/xml; charset=utf-8") << label;
      EXPECT_EQ(r.body.rfind(kXMLHead, 0), 0u) << label << ": " << r.body;
      EXPECT_TRUE(r.body.ends_with(kXMLTail)) << label << ": " << r.body;
    } else {
      EXPECT_EQ(r.Header("Content-Type"), "application/json") << label;
      EXPECT_EQ(r.body, kJSON) << label;
    }
  }
}

}  // namespace
}  // namespace botshelf::tests
