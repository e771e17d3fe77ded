#include <gtest/gtest.h>

#include "tests/support/app.h"

namespace botshelf::testing {
namespace {

class BotLookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_ = new App();
    auto st = app_->database().Exec(
        "INSERT INTO users (id, username) VALUES ('1', 'owner');"
        "INSERT INTO bots (id, username, is_slash, install_context, main_owner_id, status) VALUES"
        " ('10', 'Pending One', false, 'guild', '1', 'pending'),"
        " ('11', 'Approved One', true, 'guild', '1', 'approved')");
    ASSERT_TRUE(st) << st.error().Message();
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  static App* app_;
};
App* BotLookup::app_ = nullptr;

TEST_F(BotLookup, BothSlashFormsAnswerWithCacheHeader) {
  for (const char* target : {"/bots/10", "/bots/10/"}) {
    Response r = app_->Get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.Header("Cache-Control"), "max-age=3600") << target;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_NE(r.body.find("\"id\":\"10\""), std::string::npos);
    EXPECT_NE(r.body.find("\"status\":\"pending\""), std::string::npos) << "pending bots are served";
  }
}

TEST_F(BotLookup, UnknownBotIsNotFoundWithoutCacheHeader) {
  Response r = app_->Get("/bots/999");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"status\":\"resource not found\"}\n");
  EXPECT_FALSE(r.HasHeader("Cache-Control"));
}

}  // namespace
}  // namespace botshelf::testing
