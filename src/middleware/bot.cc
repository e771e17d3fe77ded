/*
 * Looks up the bot for the routes behind it, passes it on through the request context, and answers
 * the request itself when the lookup fails.
 */
#include "middleware/bot.h"

#include "errorutil/errorutil.h"
#include "platform/pg/querier.h"

namespace botshelf::middleware {

namespace {
const http::ContextKey<db::Bot> kBotKey{"bot"};
}

http::Middleware BotContext(const db::Queries& q) {
  // Holds q by reference, so the queries object must outlive the handlers built here.
  return [&q](http::Handler next) -> http::Handler {
    return [&q, next = std::move(next)](http::Request& r,
                                        http::ResponseWriter& w) -> boost::asio::awaitable<void> {
      auto bot = co_await q.GetBot(r.ctx.StopToken(), r.PathValue("botID"));
      if (!bot) {
        if (errors::Is(bot.error(), pg::ErrNoRows)) {
          errorutil::WriteError(w, r, errorutil::ErrNotFound);
        } else {
          errorutil::WriteError(w, r, errorutil::ErrInternal(bot.error()));
        }
        co_return;
      }
      // Must come before next runs, since handlers further in read the bot through GetBot.
      r.ctx.Set(kBotKey, std::move(*bot));
      co_await next(r, w);
    };
  };
}

const db::Bot* GetBot(const http::Context& ctx) { return ctx.Get(kBotKey); }

}  // namespace botshelf::middleware
