/*
 * Produces random hexadecimal identifiers with libsodium and completes an OAuth2 sign-in. The code
 * is exchanged for tokens, the access token fetches the account, and the account's id finds or
 * creates the stored user.
 */
#include "services/auth/auth.h"

#include <sodium.h>

#include <array>

namespace botshelf::services::auth {

errors::Result<std::string> GenerateState() {
  // The function-local static runs sodium_init once, even when first calls overlap, and a failure
  // is remembered for later calls.
  static const bool ready = sodium_init() >= 0;
  if (!ready) return errors::Fail("random source unavailable");
  std::array<unsigned char, 16> bytes;
  randombytes_buf(bytes.data(), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) {
    // High half first: 0x3F becomes '3' then 'f', so 16 bytes fill the 32 reserved characters.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

boost::asio::awaitable<errors::Result<std::pair<db::User, discord::TokenResponse>>>
Service::Callback(const http::Context& ctx, std::string_view code) const {
  auto tokens = co_await client.ExchangeCode(ctx.StopToken(), code);
  if (!tokens) co_return errors::Fail(tokens.error());
  auto account = co_await client.GetCurrentUser(ctx.StopToken(), tokens->AccessToken);
  if (!account) co_return errors::Fail(account.error());

  auto user = co_await q.GetUser(ctx.StopToken(), account->ID);
  if (!user) {
    const db::CreateUserParams create{
        .ID = account->ID, .Username = account->Username, .Biography = std::nullopt};
    user = co_await q.CreateUser(ctx.StopToken(), create);
    if (!user) co_return errors::Fail(user.error());
  }
  co_return std::pair{std::move(*user), std::move(*tokens)};
}

}  // namespace botshelf::services::auth
