#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "db/queries.h"
#include "platform/http/handler.h"
#include "platform/http/router.h"
#include "services/admin/admin.h"

namespace botshelf::services::admin {

// The set of administrators: the Discord user ids of a comma-separated list, blanks around
// each id ignored, empty entries skipped. An empty list names nobody.
std::unordered_set<std::string> ParseAdminIDs(std::string_view list);

// The /admin area. Every request under it needs a signed-in administrator, checked before
// anything else runs, so 401 and 403 come before any 404 there.
class Router {
 public:
  Router(const db::Queries& q, std::unordered_set<std::string> admin_ids);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  http::Handler Routes();

 private:
  http::Handler adminCheck(http::Handler next) const;
  boost::asio::awaitable<void> listBots(http::Request& r, http::ResponseWriter& w) const;
  boost::asio::awaitable<void> getBot(http::Request& r, http::ResponseWriter& w) const;
  boost::asio::awaitable<void> updateStatus(http::Request& r, http::ResponseWriter& w) const;

  Service admin;
  http::Router router;
  const db::Queries& q_;
  const std::unordered_set<std::string> admin_ids_;
};

std::unique_ptr<Router> NewRouter(const db::Queries& q, std::unordered_set<std::string> admin_ids);

}  // namespace botshelf::services::admin
