#pragma once

#include <memory>

#include "db/queries.h"
#include "discord/client.h"
#include "platform/http/handler.h"
#include "platform/http/router.h"
#include "services/bot/bot.h"

namespace botshelf::services::bot {

// The /bots area: search, submission, lookup and co-owners. Built once at start-up; the
// handlers it registers refer to it, so it must stay where it is for the life of the process.
class Router {
 public:
  Router(const db::Queries& q, const discord::Client& client);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers the routes and returns the area's handler.
  http::Handler Routes();

  // Adds "Cache-Control: max-age=3600" and calls the next handler.
  http::Handler BotCache(http::Handler next) const;

 private:
  boost::asio::awaitable<void> searchBots(http::Request& r, http::ResponseWriter& w) const;
  boost::asio::awaitable<void> submitBot(http::Request& r, http::ResponseWriter& w) const;
  boost::asio::awaitable<void> getBot(http::Request& r, http::ResponseWriter& w) const;
  boost::asio::awaitable<void> listCoOwners(http::Request& r, http::ResponseWriter& w) const;
  boost::asio::awaitable<void> addCoOwner(http::Request& r, http::ResponseWriter& w) const;
  boost::asio::awaitable<void> removeCoOwner(http::Request& r, http::ResponseWriter& w) const;

  Service bots;
  http::Router router;
  const db::Queries& q_;
};

std::unique_ptr<Router> NewRouter(const db::Queries& q, const discord::Client& client);

}  // namespace botshelf::services::bot
