#include "discord/client.h"

#include <span>
#include <string>
#include <utility>

#include "platform/httpclient/auth.h"
#include "platform/json/decode.h"

namespace botshelf::discord {
namespace {

namespace asio = boost::asio;

std::span<const json::Field<TokenResponse>> Fields(const TokenResponse*) {
  using T = TokenResponse;
  static const json::Field<T> kFields[] = {
      {"AccessToken", "access_token", &T::AccessToken},
      {"TokenType", "token_type", &T::TokenType},
      {"ExpiresIn", "expires_in", &T::ExpiresIn},
      {"RefreshToken", "refresh_token", &T::RefreshToken},
      {"Scope", "scope", &T::Scope},
  };
  return kFields;
}

std::span<const json::Field<User>> Fields(const User*) {
  using T = User;
  static const json::Field<T> kFields[] = {
      {"ID", "id", &T::ID},
      {"Username", "username", &T::Username},
      {"Discriminator", "discriminator", &T::Discriminator},
      {"Avatar", "avatar", &T::Avatar},
      {"Email", "email", &T::Email},
      {"Verified", "verified", &T::Verified},
  };
  return kFields;
}

std::span<const json::Field<ApplicationRPCResponse>> Fields(const ApplicationRPCResponse*) {
  using T = ApplicationRPCResponse;
  static const json::Field<T> kFields[] = {
      {"ID", "id", &T::ID},
      {"Name", "name", &T::Name},
      {"Icon", "icon", &T::Icon},
      {"Description", "description", &T::Description},
      {"Summary", "summary", &T::Summary},
      {"IsMonetized", "is_monetized", &T::IsMonetized},
      {"IsVerified", "is_verified", &T::IsVerified},
      {"IsDiscoverable", "is_discoverable", &T::IsDiscoverable},
      {"Hook", "hook", &T::Hook},
      {"GuildID", "guild_id", &T::GuildID},
      {"StorefrontAvailable", "storefront_available", &T::StorefrontAvailable},
      {"BotPublic", "bot_public", &T::BotPublic},
      {"BotRequireCodeGrant", "bot_require_code_grant", &T::BotRequireCodeGrant},
      {"TermsOfServiceURL", "terms_of_service_url", &T::TermsOfServiceURL},
      {"PrivacyPolicyURL", "privacy_policy_url", &T::PrivacyPolicyURL},
      {"CustomInstallURL", "custom_install_url", &T::CustomInstallURL},
      {"VerifyKey", "verify_key", &T::VerifyKey},
      {"Flags", "flags", &T::Flags},
      {"Tags", "tags", &T::Tags},
  };
  return kFields;
}

httpclient::Request NewRequest(std::string method, std::string url) {
  httpclient::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.Set("Accept", "application/json");
  return req;
}

// Sends the request and reads the answer into a T: a status below 400 is decoded as one JSON
// value, anything else becomes an error carrying Discord's status and body (as much of it as
// arrived). The HTTP client is taken by value so that the exchange owns everything it touches.
template <class T>
asio::awaitable<errors::Result<T>> doRequest(httpclient::Client http, std::stop_token stop,
                                             httpclient::Request req) {
  auto res = co_await http.Do(std::move(req), std::move(stop));
  if (!res) co_return errors::Fail(std::move(res.error()));
  if (res->status >= 400) {
    co_return errors::Fail(errors::Error::Wrap(
        ErrAPI, "discord API error " + std::to_string(res->status) + ": " + res->body));
  }
  if (res->body_error) co_return errors::Fail(std::move(res->body_error));
  T out;
  if (auto decoded = json::Decode(res->body, out, Fields(&out)); !decoded) {
    co_return errors::Fail(std::move(decoded.error()));
  }
  co_return out;
}

}  // namespace

Client::Client(std::string clientID, std::string clientSecret, std::string redirectURI,
               std::string apiBase, std::chrono::milliseconds timeout)
    : clientID(std::move(clientID)),
      clientSecret(std::move(clientSecret)),
      redirectURI(std::move(redirectURI)),
      api_base_(std::move(apiBase)),
      httpClient([&] {
        httpclient::Options options;
        options.timeout = timeout;
        return options;
      }()) {
  // A base given with a trailing slash would double it in every path.
  while (api_base_.ends_with('/')) api_base_.pop_back();
}

Client NewClient(std::string clientID, std::string clientSecret, std::string redirectURI,
                 std::string apiBase) {
  return Client(std::move(clientID), std::move(clientSecret), std::move(redirectURI),
                std::move(apiBase), kTimeout);
}

std::string Client::AuthURL(std::string_view state) const {
  return api_base_ + "/oauth2/authorize?" +
         httpclient::EncodeForm({
             {"client_id", clientID},
             {"redirect_uri", redirectURI},
             {"response_type", "code"},
             {"scope", "identify email"},
             {"state", std::string(state)},
         });
}

asio::awaitable<errors::Result<TokenResponse>> Client::ExchangeCode(std::stop_token stop,
                                                                    std::string_view code) const {
  return tokenRequest(std::move(stop), {
                                           {"code", std::string(code)},
                                           {"grant_type", "authorization_code"},
                                           {"redirect_uri", redirectURI},
                                       });
}

// The client's credentials travel only in the Basic Authorization header, never in the body.
asio::awaitable<errors::Result<TokenResponse>> Client::tokenRequest(
    std::stop_token stop, httpclient::FormValues form) const {
  auto req = NewRequest("POST", api_base_ + "/oauth2/token");
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Authorization", httpclient::BasicAuth(clientID, clientSecret));
  req.body = httpclient::EncodeForm(std::move(form));
  return doRequest<TokenResponse>(httpClient, std::move(stop), std::move(req));
}

asio::awaitable<errors::Result<User>> Client::GetCurrentUser(std::stop_token stop,
                                                             std::string_view accessToken) const {
  auto req = NewRequest("GET", api_base_ + "/users/@me");
  req.headers.Set("Authorization", "Bearer " + std::string(accessToken));
  return doRequest<User>(httpClient, std::move(stop), std::move(req));
}

asio::awaitable<errors::Result<ApplicationRPCResponse>> Client::GetApplication(
    std::stop_token stop, std::string_view id) const {
  // Escaped as one path segment so that an id can never reach another endpoint; the decimal
  // ids that callers pass are unchanged by it.
  auto req = NewRequest("GET", api_base_ + "/applications/" + httpclient::PathEscape(id) + "/rpc");
  return doRequest<ApplicationRPCResponse>(httpClient, std::move(stop), std::move(req));
}

}  // namespace botshelf::discord
