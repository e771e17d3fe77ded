/*
 * Parses the administrator list and serves the admin endpoints that list bots, read one and change
 * its status. A request passes the sign-in guard, then adminCheck, which looks up the user's id in
 * the set. Under /bots/{botID} it also passes BotContext, whose bot getBot and updateStatus read
 * back from the request context. The handler from adminCheck captures `this`, so the Router has to
 * outlive what Routes returns.
 */
#include "services/admin/router.h"

#include "errorutil/errorutil.h"
#include "middleware/auth.h"
#include "middleware/bot.h"
#include "platform/ascii.h"
#include "services/admin/input.h"

namespace botshelf::services::admin {

std::unordered_set<std::string> ParseAdminIDs(std::string_view list) {
  std::unordered_set<std::string> ids;
  while (!list.empty()) {
    // With "7, ,8" the pieces are "7", " " and "8"; the middle one trims to nothing, so the set
    // holds 7 and 8.
    std::size_t comma = list.find(',');
    std::string_view id = ascii::TrimBlanks(list.substr(0, comma));
    if (!id.empty()) ids.emplace(id);
    // On the last piece `comma` is npos, and npos + 1 wraps to 0, which would keep the same text
    // and loop forever; the empty view ends the loop instead.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return ids;
}

Router::Router(const db::Queries& q, std::unordered_set<std::string> admin_ids)
    : admin(NewService(q)), q_(q), admin_ids_(std::move(admin_ids)) {}

std::unique_ptr<Router> NewRouter(const db::Queries& q, std::unordered_set<std::string> admin_ids) {
  return std::make_unique<Router>(q, std::move(admin_ids));
}

http::Handler Router::Routes() {
  router.Use(middleware::AuthGuardMiddleware);
  router.Use([this](http::Handler next) { return adminCheck(std::move(next)); });
  router.Route("/bots", [this](http::Router& bots) {
    bots.Get("/", http::Method(this, &Router::listBots));
    bots.Route("/{botID}", [this](http::Router& bot) {
      // The handlers below dereference GetBot without a null check, so they must stay under this
      // middleware.
      bot.Use(middleware::BotContext(q_));
      bot.Get("/", http::Method(this, &Router::getBot));
      bot.Post("/status", http::Method(this, &Router::updateStatus));
    });
  });
  return router.AsHandler();
}

http::Handler Router::adminCheck(http::Handler next) const {
  return [this, next = std::move(next)](http::Request& r,
                                        http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    const db::User* user = middleware::GetUser(r.ctx);
    // The null test has to come first, as the lookup reads the user's ID. An empty set refuses
    // everybody.
    if (user == nullptr || !admin_ids_.contains(user->ID)) {
      errorutil::WriteError(w, r, errorutil::ErrForbidden);
      co_return;
    }
    co_await next(r, w);
  };
}

boost::asio::awaitable<void> Router::listBots(http::Request& r, http::ResponseWriter& w) const {
  std::string status = r.QueryValue("s").value_or("");
  auto page = co_await admin.ListBots(r.ctx, status, paginate::ParseParams(r));
  if (!page) {
    errorutil::WriteError(w, r, errorutil::ErrInvalidRequest(page.error()));
    co_return;
  }
  errorutil::WriteJSON(w, r, *page);
}

boost::asio::awaitable<void> Router::getBot(http::Request& r, http::ResponseWriter& w) const {
  errorutil::WriteJSON(w, r, *middleware::GetBot(r.ctx));
  co_return;
}

boost::asio::awaitable<void> Router::updateStatus(http::Request& r, http::ResponseWriter& w) const {
  const db::Bot& bot = *middleware::GetBot(r.ctx);
  UpdateBotStatusRequest req;
  if (auto st = errorutil::Bind(r, req); !st) {
    errorutil::WriteError(w, r, errorutil::ErrInvalidRequest(st.error()));
    co_return;
  }
  auto updated = co_await admin.UpdateStatus(r.ctx, bot.ID, req.NewStatus);
  if (!updated) {
    // The bot can disappear between BotContext loading it and this update, so not-found is told
    // apart from other failures here too.
    if (errors::Is(updated.error(), errorutil::ErrNotFoundCause)) {
      errorutil::WriteError(w, r, errorutil::ErrNotFound);
    } else {
      errorutil::WriteError(w, r, errorutil::ErrInternal(updated.error()));
    }
    co_return;
  }
  errorutil::WriteJSON(w, r, *updated);
}

}  // namespace botshelf::services::admin
