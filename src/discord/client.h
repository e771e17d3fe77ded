#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/httpclient/client.h"
#include "platform/httpclient/form.h"

namespace botshelf::discord {

// Discord's REST API, version 10. The setting DISCORD_API_BASE can point the client elsewhere
// (the local stand-in, for instance).
inline constexpr std::string_view kDefaultAPIBase = "https://discord.com/api/v10";
// Bounds each exchange with Discord as a whole.
inline constexpr std::chrono::milliseconds kTimeout{10000};

// Wrapped by the error of every answer with a status of 400 or more, whose text is
// "discord API error <status>: <body>".
inline const errors::Error ErrAPI = errors::New("discord API error");

// The token endpoint's answer.
struct TokenResponse {
  std::string AccessToken;
  std::string TokenType;
  int64_t ExpiresIn = 0;
  std::string RefreshToken;
  std::string Scope;
};

// The signed-in person's account, from /users/@me.
struct User {
  std::string ID;
  std::string Username;
  std::string Discriminator;
  std::optional<std::string> Avatar;
  std::optional<std::string> Email;
  bool Verified = false;
};

// An application's public information, from /applications/{id}/rpc.
struct ApplicationRPCResponse {
  std::string ID;
  std::string Name;
  std::string Icon;  // empty when Discord sends null
  std::string Description;
  std::string Summary;
  bool IsMonetized = false;
  bool IsVerified = false;
  bool IsDiscoverable = false;
  bool Hook = false;
  std::string GuildID;
  bool StorefrontAvailable = false;
  bool BotPublic = false;
  bool BotRequireCodeGrant = false;
  std::string TermsOfServiceURL;
  std::string PrivacyPolicyURL;
  std::string CustomInstallURL;
  std::string VerifyKey;
  int64_t Flags = 0;
  std::vector<std::string> Tags;
};

// The client of Discord's OAuth2 endpoints and REST API. Made once at start-up and read-only
// afterwards; safe for concurrent use. Every exchange runs under the caller's stop token and
// fails with the HTTP client's ErrCanceled when it stops. Nothing is logged here.
class Client {
 public:
  Client(std::string clientID, std::string clientSecret, std::string redirectURI,
         std::string apiBase = std::string(kDefaultAPIBase),
         std::chrono::milliseconds timeout = kTimeout);

  // The authorisation URL the browser is sent to; no network traffic.
  std::string AuthURL(std::string_view state) const;

  // Trades an authorisation code for an access token.
  boost::asio::awaitable<errors::Result<TokenResponse>> ExchangeCode(std::stop_token stop,
                                                                     std::string_view code) const;
  // The account that `accessToken` belongs to.
  boost::asio::awaitable<errors::Result<User>> GetCurrentUser(std::stop_token stop,
                                                              std::string_view accessToken) const;
  // The public information of the application with this id (decimal digits).
  boost::asio::awaitable<errors::Result<ApplicationRPCResponse>> GetApplication(
      std::stop_token stop, std::string_view id) const;

  const std::string& APIBase() const { return api_base_; }
  // The bound on each exchange as a whole.
  std::chrono::milliseconds Timeout() const { return httpClient.options().timeout; }

 private:
  boost::asio::awaitable<errors::Result<TokenResponse>> tokenRequest(
      std::stop_token stop, httpclient::FormValues form) const;

  std::string clientID;
  std::string clientSecret;
  std::string redirectURI;
  std::string api_base_;
  httpclient::Client httpClient;
};

// A client against `apiBase` whose exchanges time out after 10 seconds.
Client NewClient(std::string clientID, std::string clientSecret, std::string redirectURI,
                 std::string apiBase = std::string(kDefaultAPIBase));

}  // namespace botshelf::discord
