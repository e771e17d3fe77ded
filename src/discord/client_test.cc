#include "discord/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "platform/httpclient/auth.h"
#include "platform/httpclient/test_server.h"
#include "platform/testing/run_sync.h"

namespace botshelf::discord {
namespace {

namespace asio = boost::asio;
using botshelf::testing::RunSync;
using httpclient::testing::TestServer;
using namespace std::chrono_literals;

constexpr char kClientID[] = "1234567890";
constexpr char kSecret[] = "s3cr%t:+/";
constexpr char kRedirect[] = "http://localhost:8080/auth/callback";

TestServer::Reply Answer(int status, std::string body) {
  TestServer::Reply r;
  r.status = status;
  r.headers.Add("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// A scripted Discord: every request gets the current reply.
class FakeDiscord {
 public:
  explicit FakeDiscord(std::chrono::milliseconds timeout = kTimeout)
      : server_([this](const TestServer::Received&) {
          std::lock_guard lock(mu_);
          return reply_;
        }),
        client_(kClientID, kSecret, kRedirect, server_.URL() + "/api/v10", timeout) {}

  void Reply(TestServer::Reply r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
  }
  void Reply(int status, std::string body) { Reply(Answer(status, std::move(body))); }

  const Client& client() const { return client_; }
  TestServer::Received Last() const {
    auto all = server_.Requests();
    return all.empty() ? TestServer::Received{} : all.back();
  }
  const TestServer& server() const { return server_; }

 private:
  std::mutex mu_;
  TestServer::Reply reply_ = Answer(200, "{}");
  TestServer server_;
  Client client_;
};

TEST(AuthURLTest, CarriesTheFiveKeysInOrder) {
  Client client(kClientID, kSecret, kRedirect);
  EXPECT_EQ(client.AuthURL("0123456789abcdef0123456789abcdef"),
            "https://discord.com/api/v10/oauth2/authorize?client_id=1234567890"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fauth%2Fcallback"
            "&response_type=code&scope=identify+email&state=0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(client.AuthURL("a b&c=d").ends_with("&scope=identify+email&state=a+b%26c%3Dd"));
  EXPECT_EQ(client.AuthURL("").find(kSecret), std::string::npos);
}

TEST(AuthURLTest, UsesTheConfiguredBase) {
  EXPECT_EQ(NewClient(kClientID, kSecret, kRedirect).APIBase(), "https://discord.com/api/v10");
  Client local(kClientID, kSecret, kRedirect, "http://127.0.0.1:9999/api/v10//");
  EXPECT_TRUE(local.AuthURL("s").starts_with("http://127.0.0.1:9999/api/v10/oauth2/authorize?"));
}

TEST(ClientTest, ExchangesAreBoundedByTenSeconds) {
  EXPECT_EQ(NewClient(kClientID, kSecret, kRedirect).Timeout(), 10s);
  EXPECT_EQ(Client(kClientID, kSecret, kRedirect).Timeout(), 10s);
}

TEST(ExchangeCodeTest, PostsTheFormWithBasicCredentials) {
  FakeDiscord discord;
  discord.Reply(200, R"({"access_token":"tok-1","token_type":"Bearer","expires_in":604800,)"
                     R"("refresh_token":"ref-1","scope":"identify email","extra":{"x":[1]}})");
  auto got = RunSync(discord.client().ExchangeCode({}, "the code/1"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->AccessToken, "tok-1");
  EXPECT_EQ(got->TokenType, "Bearer");
  EXPECT_EQ(got->ExpiresIn, 604800);
  EXPECT_EQ(got->RefreshToken, "ref-1");
  EXPECT_EQ(got->Scope, "identify email");

  auto req = discord.Last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/v10/oauth2/token");
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(req.headers.Get("Authorization"),
            httpclient::BasicAuth(kClientID, kSecret));  // neither part escaped
  EXPECT_EQ(req.headers.Get("Authorization"), "Basic MTIzNDU2Nzg5MDpzM2NyJXQ6Ky8=");
  EXPECT_EQ(req.body,
            "code=the+code%2F1&grant_type=authorization_code"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fauth%2Fcallback");
  EXPECT_EQ(req.body.find("client_secret"), std::string::npos);
  EXPECT_EQ(req.body.find("client_id"), std::string::npos);
}

TEST(GetCurrentUserTest, SendsTheBearerTokenOnly) {
  FakeDiscord discord;
  discord.Reply(200,
                R"({"id":"80351110224678912","username":"nelly","discriminator":"0",)"
                R"("avatar":null,"email":"nelly@example.com","verified":true,"locale":"en-US"})");
  auto got = RunSync(discord.client().GetCurrentUser({}, "tok-1"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->ID, "80351110224678912");
  EXPECT_EQ(got->Username, "nelly");
  EXPECT_EQ(got->Discriminator, "0");
  EXPECT_EQ(got->Avatar, std::nullopt);
  EXPECT_EQ(got->Email, "nelly@example.com");
  EXPECT_TRUE(got->Verified);

  auto req = discord.Last();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/api/v10/users/@me");
  EXPECT_EQ(req.headers.Values("Authorization"), std::vector<std::string_view>{"Bearer tok-1"});
  EXPECT_EQ(req.body, "");

  discord.Reply(200, R"({"id":"1","username":"u","avatar":"a_1f2e","email":null})");
  got = RunSync(discord.client().GetCurrentUser({}, "tok-1"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Avatar, "a_1f2e");
  EXPECT_EQ(got->Email, std::nullopt);
}

TEST(GetApplicationTest, DecodesEveryField) {
  FakeDiscord discord;
  discord.Reply(200, R"({
    "id": "159799960412356608", "name": "Tatsu", "icon": null,
    "description": "A bot", "summary": "sum", "type": null, "is_monetized": true,
    "is_verified": true, "is_discoverable": true, "hook": true, "guild_id": "2",
    "storefront_available": true, "bot_public": true, "bot_require_code_grant": true,
    "terms_of_service_url": "https://t.example", "privacy_policy_url": "https://p.example",
    "custom_install_url": "https://i.example", "verify_key": "abc", "flags": 8953856,
    "tags": ["fun", "games"], "install_params": {"scopes": ["bot"]}, "unknown": [1, 2]
  })");
  auto got = RunSync(discord.client().GetApplication({}, "159799960412356608"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const ApplicationRPCResponse& a = *got;
  EXPECT_EQ(a.ID, "159799960412356608");
  EXPECT_EQ(a.Name, "Tatsu");
  EXPECT_EQ(a.Icon, "");
  EXPECT_EQ(a.Description, "A bot");
  EXPECT_EQ(a.Summary, "sum");
  EXPECT_TRUE(a.IsMonetized && a.IsVerified && a.IsDiscoverable && a.Hook);
  EXPECT_EQ(a.GuildID, "2");
  EXPECT_TRUE(a.StorefrontAvailable && a.BotPublic && a.BotRequireCodeGrant);
  EXPECT_EQ(a.TermsOfServiceURL, "https://t.example");
  EXPECT_EQ(a.PrivacyPolicyURL, "https://p.example");
  EXPECT_EQ(a.CustomInstallURL, "https://i.example");
  EXPECT_EQ(a.VerifyKey, "abc");
  EXPECT_EQ(a.Flags, 8953856);
  EXPECT_EQ(a.Tags, (std::vector<std::string>{"fun", "games"}));

  auto req = discord.Last();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/api/v10/applications/159799960412356608/rpc");
  EXPECT_FALSE(req.headers.Has("Authorization"));
  EXPECT_EQ(req.body, "");

  discord.Reply(200, R"({"id":"1","name":"n","icon":"0a1b2c"})");
  got = RunSync(discord.client().GetApplication({}, "1"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Icon, "0a1b2c");
}

TEST(GetApplicationTest, IdStaysOnePathSegment) {
  FakeDiscord discord;
  discord.Reply(200, R"({"id":"1","name":"n"})");
  ASSERT_TRUE(RunSync(discord.client().GetApplication({}, "1/../../users/@me?x")).has_value());
  EXPECT_EQ(discord.Last().target, "/api/v10/applications/1%2F..%2F..%2Fusers%2F%40me%3Fx/rpc");
}

TEST(ClientTest, ErrorStatusCarriesStatusAndBody) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {400, R"({"error": "invalid_grant"})",
       R"(discord API error 400: {"error": "invalid_grant"})"},
      {401, R"({"message": "401: Unauthorized", "code": 0})",
       R"(discord API error 401: {"message": "401: Unauthorized", "code": 0})"},
      {404, "not json at all", "discord API error 404: not json at all"},
      {500, "", "discord API error 500: "},
  };
  FakeDiscord discord;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    discord.Reply(c.status, c.body);
    auto token = RunSync(discord.client().ExchangeCode({}, "code"));
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().Message(), c.want);
    EXPECT_TRUE(errors::Is(token.error(), ErrAPI));
    auto user = RunSync(discord.client().GetCurrentUser({}, "tok"));
    ASSERT_FALSE(user.has_value());
    EXPECT_EQ(user.error().Message(), c.want);
    auto app = RunSync(discord.client().GetApplication({}, "1"));
    ASSERT_FALSE(app.has_value());
    EXPECT_EQ(app.error().Message(), c.want);
  }
}

TEST(ClientTest, ErrorBodyThatBreaksOffIsUsedAsRead) {
  FakeDiscord discord;
  TestServer::Reply cut = Answer(502, R"({"message": "upstream)");
  cut.headers.Add("Content-Length", "100");
  cut.close = true;
  discord.Reply(cut);
  auto token = RunSync(discord.client().ExchangeCode({}, "code"));
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(), R"(discord API error 502: {"message": "upstream)");

  // A success whose body broke off is not decoded.
  cut.status = 200;
  cut.body = R"({"id":"1"})";
  discord.Reply(cut);
  auto app = RunSync(discord.client().GetApplication({}, "1"));
  ASSERT_FALSE(app.has_value());
  EXPECT_TRUE(errors::Is(app.error(), httpclient::ErrTransport)) << app.error().Message();
}

TEST(ClientTest, UndecodableSuccessIsAnError) {
  const std::string cases[] = {
      "not json",
      "",
      R"({"id":"1","name":"n","flags":"x"})",
      R"({"id":1})",
      R"({"tags":"fun"})",
      R"(["id","1"])",
  };
  FakeDiscord discord;
  for (const auto& body : cases) {
    SCOPED_TRACE(body);
    discord.Reply(200, body);
    auto app = RunSync(discord.client().GetApplication({}, "1"));
    ASSERT_FALSE(app.has_value());
    EXPECT_FALSE(errors::Is(app.error(), ErrAPI)) << app.error().Message();
  }
  discord.Reply(200, R"({"access_token": 5})");
  EXPECT_FALSE(RunSync(discord.client().ExchangeCode({}, "code")).has_value());
  discord.Reply(200, R"({"verified": "yes"})");
  EXPECT_FALSE(RunSync(discord.client().GetCurrentUser({}, "tok")).has_value());
}

TEST(ClientTest, SlowAnswerTimesOut) {
  FakeDiscord discord(300ms);
  TestServer::Reply slow = Answer(200, R"({"id":"1"})");
  slow.delay = 5s;
  discord.Reply(slow);
  auto start = std::chrono::steady_clock::now();
  auto app = RunSync(discord.client().GetApplication({}, "1"));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(app.has_value());
  EXPECT_TRUE(errors::Is(app.error(), httpclient::ErrTimeout)) << app.error().Message();
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 4s);
}

TEST(ClientTest, StopTokenAbandonsTheExchange) {
  FakeDiscord discord;
  TestServer::Reply slow = Answer(200, R"({"access_token":"late"})");
  slow.delay = 10s;
  discord.Reply(slow);
  std::stop_source stop;
  std::thread canceller([&] {
    while (discord.server().Requests().empty()) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  auto token = RunSync(discord.client().ExchangeCode(stop.get_token(), "code"));
  canceller.join();
  ASSERT_FALSE(token.has_value());
  EXPECT_TRUE(errors::Is(token.error(), httpclient::ErrCanceled)) << token.error().Message();
}

}  // namespace
}  // namespace botshelf::discord
