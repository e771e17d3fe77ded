/*
 * Declares the router that owns the sign-in service and serves its routes. It keeps references to
 * the queries and the Discord client, so both must outlive it.
 */
#pragma once

#include <memory>
#include <string>

#include "db/queries.h"
#include "discord/client.h"
#include "platform/http/handler.h"
#include "platform/http/router.h"
#include "services/auth/auth.h"

namespace botshelf::services::auth {

// The /auth area: the OAuth2 sign-in with Discord, sign-out and the current user.
class Router {
 public:
  Router(const db::Queries& q, const discord::Client& client, std::string paseto_key);
  // Handlers from Routes are bound to this object's address, so it must stay in place; deleting
  // the copy operations rules out moves as well.
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  http::Handler Routes();

 private:
  boost::asio::awaitable<void> login(http::Request& r, http::ResponseWriter& w) const;
  boost::asio::awaitable<void> callback(http::Request& r, http::ResponseWriter& w) const;
  boost::asio::awaitable<void> logout(http::Request& r, http::ResponseWriter& w) const;
  boost::asio::awaitable<void> me(http::Request& r, http::ResponseWriter& w) const;

  Service auth;
  http::Router router;
  // Kept as hexadecimal text and converted on each use, so a malformed key shows up in callback
  // and logout, not at construction.
  const std::string pasetoKey;
  const db::Queries& queries;
  const discord::Client& client_;
};

std::unique_ptr<Router> NewRouter(const db::Queries& q, const discord::Client& client,
                                  std::string paseto_key);

}  // namespace botshelf::services::auth
