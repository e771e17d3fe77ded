#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "db/queries.h"
#include "db/records.h"
#include "discord/client.h"
#include "platform/errors/errors.h"
#include "platform/http/context.h"

namespace botshelf::services::auth {

// 16 bytes from the system's secure random source as 32 lower-case hexadecimal digits; both
// the OAuth2 state and every session id.
errors::Result<std::string> GenerateState();

class Service {
 public:
  Service(const db::Queries& q, const discord::Client& client) : q(q), client(client) {}

  // Exchanges the code, reads the person's Discord account and returns the stored user,
  // creating it on first sign-in (the stored name is not brought up to date later).
  boost::asio::awaitable<errors::Result<std::pair<db::User, discord::TokenResponse>>> Callback(
      const http::Context& ctx, std::string_view code) const;

 private:
  const db::Queries& q;
  const discord::Client& client;
};

inline Service NewService(const db::Queries& q, const discord::Client& client) {
  return Service(q, client);
}

}  // namespace botshelf::services::auth
