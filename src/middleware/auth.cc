#include "middleware/auth.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "errorutil/errorutil.h"
#include "token/token.h"

namespace botshelf::middleware {

void DeleteCookie(http::ResponseWriter& w, std::string_view name) {
  w.SetCookie(http::Cookie{.name = std::string(name), .value = "", .path = "/", .max_age = -1});
}

http::Middleware AuthMiddleware(const db::Queries& q, std::string_view paseto_key_hex) {
  auto key = token::KeyFromHex(paseto_key_hex);
  if (!key) {
    std::fprintf(stderr, "middleware: invalid PASETO key: %s\n", key.error().Message().c_str());
    std::exit(2);
  }
  return [&q, key = *key](http::Handler next) -> http::Handler {
    return [&q, key, next = std::move(next)](
               http::Request& r, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
      auto cookie = r.Cookie("session");
      if (!cookie) {
        co_await next(r, w);
        co_return;
      }
      auto claims = token::VerifyToken(key, *cookie);
      if (!claims) {
        DeleteCookie(w, "session");
        co_await next(r, w);
        co_return;
      }
      // A failed session lookup (none, revoked, expired, or the store down) ends the
      // session for this browser; a failed user lookup only means no user this time. The
      // two lookups are independent, so they share one round trip.
      auto found = co_await q.GetSessionAndUser(r.ctx.StopToken(), claims->JTI, claims->UserID);
      if (!found.session) {
        DeleteCookie(w, "session");
        co_await next(r, w);
        co_return;
      }
      if (found.user) r.ctx.Set(UserContextKey, std::move(*found.user));
      co_await next(r, w);
    };
  };
}

http::Handler AuthGuardMiddleware(http::Handler next) {
  return [next = std::move(next)](http::Request& r,
                                  http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    if (GetUser(r.ctx) == nullptr) {
      errorutil::WriteError(w, r, errorutil::ErrUnauthorized);
      co_return;
    }
    co_await next(r, w);
  };
}

const db::User* GetUser(const http::Context& ctx) { return ctx.Get(UserContextKey); }

}  // namespace botshelf::middleware
