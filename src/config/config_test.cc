/*
 * Checks the configuration loader through the real process environment and a real .env file. The
 * fixture clears the variables around each test, and a test then sets what it needs, usually
 * starting from SetRequired, before it calls ReadConfig or LoadConfig. Error texts are compared in
 * full, so the order and wording of the reported problems are part of what is tested. The variants
 * that exit are run as death tests.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include "platform/testing/fixtures.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace botshelf::config {
namespace {

namespace fs = std::filesystem;

// Has to name each variable the configuration reads: one left out would keep its value from the
// shell or from an earlier test.
constexpr const char* kVariables[] = {
    "DATABASE_REDIS_URL", "DATABASE_POSTGRES_URL", "SERVER_PORT",          "SERVER_ADDRESS",
    "DISCORD_CLIENT_ID",  "DISCORD_CLIENT_SECRET", "DISCORD_REDIRECT_URI", "DISCORD_API_BASE",
    "AUTH_PASETO_KEY",    "AUTH_ADMIN_IDS",        "SERVER_THREADS",
};

// Each test starts with none of the configuration variables set, in a directory of its own.
class ConfigTest : public botshelf::testing::TempDirTest {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) unsetenv(name);
    TempDirTest::SetUp();
  }
  // Clears again afterwards, since ReadDotenv as well as setenv changes the environment of the
  // whole test process.
  void TearDown() override {
    TempDirTest::TearDown();
    for (const char* name : kVariables) unsetenv(name);
  }
  // Sets just the variables marked required, so a test can add or override others after this call.
  static void SetRequired() {
    setenv("DATABASE_POSTGRES_URL", "postgres://localhost/botshelf", 1);
    setenv("DISCORD_CLIENT_ID", "123", 1);
    setenv("DISCORD_CLIENT_SECRET", "secret", 1);
    setenv("AUTH_PASETO_KEY", std::string(64, 'a').c_str(), 1);
  }
};

// The lines follow the order of the EnvFields tables: Database first, then Discord, then Auth.
// Server adds none because its fields have defaults.
constexpr const char* kNothingSet =
    "env: 4 errors occurred:\n"
    "  - env: DATABASE_POSTGRES_URL is required but not set\n"
    "  - env: DISCORD_CLIENT_ID is required but not set\n"
    "  - env: DISCORD_CLIENT_SECRET is required but not set\n"
    "  - env: AUTH_PASETO_KEY is required but not set";

TEST_F(ConfigTest, NothingSetListsTheFourRequiredVariables) {
  auto cfg = ReadConfig();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), kNothingSet);
}

TEST_F(ConfigTest, DefaultsFillTheRest) {
  SetRequired();
  auto cfg = ReadConfig();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Database.PostgresURL, "postgres://localhost/botshelf");
  EXPECT_EQ(cfg->Database.RedisURL, "");
  EXPECT_EQ(cfg->Server.Port, 8080);
  EXPECT_EQ(cfg->Server.Address, "127.0.0.1");
  EXPECT_EQ(cfg->Server.Threads, 0);
  EXPECT_EQ(cfg->Discord.ClientID, "123");
  EXPECT_EQ(cfg->Discord.ClientSecret, "secret");
  EXPECT_EQ(cfg->Discord.RedirectURI, "http://localhost:8080/auth/callback");
  EXPECT_EQ(cfg->Discord.APIBase, "https://discord.com/api/v10");
  EXPECT_EQ(cfg->Auth.PasetoKey, std::string(64, 'a'));
  EXPECT_EQ(cfg->Auth.AdminIDs, "");
}

TEST_F(ConfigTest, EveryVariableIsRead) {
  SetRequired();
  setenv("DATABASE_REDIS_URL", "redis://r", 1);
  // The leading plus sign is accepted and the value reads as 9090.
  setenv("SERVER_PORT", "+9090", 1);
  setenv("SERVER_ADDRESS", "0.0.0.0", 1);
  setenv("SERVER_THREADS", "8", 1);
  setenv("DISCORD_REDIRECT_URI", "https://example.org/cb", 1);
  setenv("DISCORD_API_BASE", "http://127.0.0.1:9999/api", 1);
  setenv("AUTH_ADMIN_IDS", "1,2", 1);
  // Replaces the key that SetRequired put there: "required" asks that the variable is set, not
  // that it has text.
  setenv("AUTH_PASETO_KEY", "", 1);
  auto cfg = ReadConfig();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Database.RedisURL, "redis://r");
  EXPECT_EQ(cfg->Server.Port, 9090);
  EXPECT_EQ(cfg->Server.Address, "0.0.0.0");
  EXPECT_EQ(cfg->Server.Threads, 8);
  EXPECT_EQ(cfg->Discord.RedirectURI, "https://example.org/cb");
  EXPECT_EQ(cfg->Discord.APIBase, "http://127.0.0.1:9999/api");
  EXPECT_EQ(cfg->Auth.AdminIDs, "1,2");
  EXPECT_EQ(cfg->Auth.PasetoKey, "") << "a required text set to empty is accepted";
}

// A number that is set but empty is an error; it does not fall back to the default, which applies
// to an unset variable. Two bad values are reported together.
TEST_F(ConfigTest, BadNumbers) {
  SetRequired();
  struct Case {
    const char* port;     // nullptr: unset
    const char* threads;  // nullptr: unset
    const char* want;
  };
  const Case cases[] = {
      {"abc", nullptr,
       "env: 1 errors occurred:\n"
       R"(  - env: SERVER_PORT="abc" cannot be parsed as int)"},
      {"", nullptr,
       "env: 1 errors occurred:\n"
       R"(  - env: SERVER_PORT="" cannot be parsed as int)"},
      {"abc", "many",
       "env: 2 errors occurred:\n"
       R"(  - env: SERVER_PORT="abc" cannot be parsed as int)"
       "\n"
       R"(  - env: SERVER_THREADS="many" cannot be parsed as int)"},
  };
  for (const auto& c : cases) {
    // Both variables are set or cleared for each case, so nothing carries over from the case
    // before.
    for (auto [name, value] : {std::pair{"SERVER_PORT", c.port}, {"SERVER_THREADS", c.threads}}) {
      if (value) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
    auto cfg = ReadConfig();
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Message(), c.want);
  }
}

TEST_F(ConfigTest, DotenvWinsOverTheEnvironment) {
  SetRequired();
  setenv("SERVER_ADDRESS", "10.0.0.1", 1);
  // The address is in both places and the file's value has to win; the port is in the file alone.
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // ReadDotenv.
  std::ofstream(".env") << "SERVER_ADDRESS=192.168.0.1\nSERVER_PORT=7000\n";
  ASSERT_TRUE(ReadDotenv());
  auto cfg = ReadConfig();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Server.Address, "192.168.0.1");
  EXPECT_EQ(cfg->Server.Port, 7000);
}

// EXPECT_EXIT runs its statement in a child process, so the exit does not end the test program.
// The first check relies on the fresh directory having no .env yet.
TEST_F(ConfigTest, FatalReportsExitWithStatusTwo) {
  EXPECT_EXIT(LoadDotenv(), ::testing::ExitedWithCode(2),
              "^open \\.env: no such file or directory\n$");
  EXPECT_EXIT(LoadConfig(), ::testing::ExitedWithCode(2),
              "^env: 4 errors occurred:\n  - env: DATABASE_POSTGRES_URL is required but not set\n");

  std::ofstream(".env") << "no separator\n";
  EXPECT_EXIT(LoadDotenv(), ::testing::ExitedWithCode(2),
              "^\\.env line 1: missing '=' separator\n$");
}

TEST_F(ConfigTest, LoadDotenvWithAnEmptyFileGoesOn) {
  std::ofstream(".env").flush();
  // Called directly, not as a death test: an exit here would end the whole test program.
  LoadDotenv();
  SetRequired();
  EXPECT_EQ(LoadConfig().Server.Port, 8080);
}

}  // namespace
}  // namespace botshelf::config
