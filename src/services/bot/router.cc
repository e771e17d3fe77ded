/*
 * Maps the bot directory's endpoints onto the service and turns its results into responses. Search
 * is open and submission needs a signed-in user. Routes under /{botID} go through BotContext,
 * whose bot the handlers read with GetBot, and the co-owner routes add the sign-in guard. Adding
 * and removing a co-owner share one translation of outcomes and differ only in how they answer the
 * remaining failures.
 */
#include "services/bot/router.h"

#include "errorutil/errorutil.h"
#include "middleware/auth.h"
#include "middleware/bot.h"
#include "paginate/paginate.h"

namespace botshelf::services::bot {

Router::Router(const db::Queries& q, const discord::Client& client)
    : bots(NewService(q, client)), q_(q) {}

std::unique_ptr<Router> NewRouter(const db::Queries& q, const discord::Client& client) {
  return std::make_unique<Router>(q, client);
}

http::Handler Router::Routes() {
  router.Get("/search", http::Method(this, &Router::searchBots));
  router.Post("/", middleware::AuthGuardMiddleware(http::Method(this, &Router::submitBot)));
  router.Route("/{botID}", [this](http::Router& bot) {
    bot.Use(middleware::BotContext(q_));
    // BotCache wraps this route alone, so search results and co-owner lists do not get its caching
    // header.
    bot.Get("/", BotCache(http::Method(this, &Router::getBot)));
    bot.Route("/co-owners", [this](http::Router& co) {
      // The guard sits inside the bot's subtree, after BotContext, so the bot is looked up even
      // for a visitor who is not signed in.
      co.Use(middleware::AuthGuardMiddleware);
      co.Get("/", http::Method(this, &Router::listCoOwners));
      co.Post("/{userID}", http::Method(this, &Router::addCoOwner));
      co.Delete("/{userID}", http::Method(this, &Router::removeCoOwner));
    });
  });
  return router.AsHandler();
}

http::Handler Router::BotCache(http::Handler next) const {
  // The coroutine reaches `next` through the closure, so the returned handler must stay alive
  // until the request has finished.
  return [next = std::move(next)](http::Request& r,
                                  http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    // Added before `next` runs, because `next` writes the response. Caches may reuse the answer
    // for 3600 seconds, so a change to a bot can take an hour to show.
    w.Header().Add("Cache-Control", "max-age=3600");
    co_await next(r, w);
  };
}

boost::asio::awaitable<void> Router::searchBots(http::Request& r, http::ResponseWriter& w) const {
  std::string query = r.QueryValue("q").value_or("");
  paginate::Params params = paginate::ParseParams(r);
  auto page = co_await bots.List(r.ctx, query, params.Limit, params.Offset);
  if (!page) {
    // List has already logged the cause and replaced it with ErrSearchFailed, so no detail from
    // the store reaches the response.
    errorutil::WriteError(w, r, errorutil::ErrInvalidRequest(page.error()));
    co_return;
  }
  errorutil::WriteJSON(w, r, *page);
}

boost::asio::awaitable<void> Router::submitBot(http::Request& r, http::ResponseWriter& w) const {
  CreateBotRequest req;
  if (auto st = errorutil::Bind(r, req); !st) {
    errorutil::WriteError(w, r, errorutil::ErrInvalidRequest(st.error()));
    co_return;
  }
  auto bot = co_await bots.Submit(r.ctx, req);
  if (!bot) {
    // Submit turns the store's unique violation into this cause, so submitting a bot twice is
    // answered as a fault in the request and not in the server.
    if (errors::Is(bot.error(), errorutil::ErrBotAlreadyExists)) {
      errorutil::WriteError(w, r, errorutil::ErrInvalidRequest(bot.error()));
    } else {
      errorutil::WriteError(w, r, errorutil::ErrInternal(bot.error()));
    }
    co_return;
  }
  // The status has to be set before WriteJSON, which is given the same request and writes the
  // response.
  errorutil::SetStatus(r, 201);
  errorutil::WriteJSON(w, r, *bot);
}

boost::asio::awaitable<void> Router::getBot(http::Request& r, http::ResponseWriter& w) const {
  // No query is needed, since BotContext has put the bot in the request context. The pointer is
  // not checked, so this handler depends on that middleware.
  errorutil::WriteJSON(w, r, *middleware::GetBot(r.ctx));
  co_return;
}

boost::asio::awaitable<void> Router::listCoOwners(http::Request& r, http::ResponseWriter& w) const {
  auto users = co_await bots.ListCoOwners(r.ctx, middleware::GetBot(r.ctx)->ID);
  if (!users) {
    errorutil::WriteError(w, r, errorutil::ErrInternal(users.error()));
    co_return;
  }
  errorutil::WriteJSON(w, r, *users);
}

namespace {

// The outcome of adding or removing a co-owner as a response; `other` answers any failure
// that is neither not-found nor forbidden.
void WriteCoOwnerOutcome(http::Request& r, http::ResponseWriter& w, const errors::Status& st,
                         errorutil::ErrResponse (*other)(errors::Error)) {
  // The two known causes are tested first, so `other` receives only what is left. An unauthorized
  // cause has no branch of its own, as the guard on the co-owner routes comes before these
  // handlers.
  if (st) {
    w.WriteHeader(204);
  } else if (errors::Is(st.error(), errorutil::ErrNotFoundCause)) {
    errorutil::WriteError(w, r, errorutil::ErrNotFound);
  } else if (errors::Is(st.error(), errorutil::ErrForbiddenCause)) {
    errorutil::WriteError(w, r, errorutil::ErrForbidden);
  } else {
    errorutil::WriteError(w, r, other(st.error()));
  }
}

}  // namespace

boost::asio::awaitable<void> Router::addCoOwner(http::Request& r, http::ResponseWriter& w) const {
  auto st = co_await bots.AddCoOwner(r.ctx, middleware::GetBot(r.ctx)->ID, r.PathValue("userID"));
  WriteCoOwnerOutcome(r, w, st, &errorutil::ErrInvalidRequest);
}

boost::asio::awaitable<void> Router::removeCoOwner(http::Request& r,
                                                   http::ResponseWriter& w) const {
  auto st =
      co_await bots.RemoveCoOwner(r.ctx, middleware::GetBot(r.ctx)->ID, r.PathValue("userID"));
  // Removal does not validate the co-owner id, so once the ownership check has passed, what can
  // still fail is the store, and that is answered as an internal error.
  WriteCoOwnerOutcome(r, w, st, &errorutil::ErrInternal);
}

}  // namespace botshelf::services::bot
