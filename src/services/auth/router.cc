/*
 * Runs the browser's side of sign-in and sign-out. login puts one random state both in a
 * short-lived cookie and in the redirect to Discord, and callback goes on only if the two copies
 * match. It then has the service resolve the user, stores a session and sends a token naming that
 * user and session as the session cookie. logout reads the session id back out of that token to
 * revoke the session.
 */
#include "services/auth/router.h"

#include <sodium.h>

#include <chrono>

#include "errorutil/errorutil.h"
#include "middleware/auth.h"
#include "token/token.h"

namespace botshelf::services::auth {

namespace {

// In seconds: the browser keeps the state cookie for five minutes, which is the time a person has
// to get from login to callback.
constexpr int kStateMaxAge = 300;
// The cookie and the stored session last as long as the token inside them.
constexpr int kSessionMaxAge = static_cast<int>(token::kLifetime.count());

// Byte-for-byte equality that takes the same time wherever the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // sodium_memcmp reads the same number of bytes from both sides, so unequal lengths must end
  // here. Only the contents are compared in constant time; the length is not hidden.
  if (a.size() != b.size()) return false;
  return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Router::Router(const db::Queries& q, const discord::Client& client, std::string paseto_key)
    : auth(NewService(q, client)), pasetoKey(std::move(paseto_key)), queries(q), client_(client) {}

std::unique_ptr<Router> NewRouter(const db::Queries& q, const discord::Client& client,
                                  std::string paseto_key) {
  return std::make_unique<Router>(q, client, std::move(paseto_key));
}

http::Handler Router::Routes() {
  router.Get("/login", http::Method(this, &Router::login));
  router.Get("/callback", http::Method(this, &Router::callback));
  router.Post("/logout", http::Method(this, &Router::logout));
  // The guard wraps this route alone: login and callback have to work without a session, and
  // logout answers 204 even when there is no cookie.
  router.Get("/me", middleware::AuthGuardMiddleware(http::Method(this, &Router::me)));
  return router.AsHandler();
}

boost::asio::awaitable<void> Router::login(http::Request& r, http::ResponseWriter& w) const {
  auto state = GenerateState();
  if (!state) {
    errorutil::WriteError(w, r, errorutil::ErrInternal(state.error()));
    co_return;
  }
  // Lax, not Strict: the return from Discord is a navigation from another site, on which browsers
  // withhold Strict cookies, and callback would then find no state to compare.
  w.SetCookie({.name = "oauth_state",
               .value = *state,
               .path = "/",
               .max_age = kStateMaxAge,
               .http_only = true,
               .same_site = http::Cookie::SameSite::kLax});
  w.Redirect(client_.AuthURL(*state), 302);
  co_return;
}

boost::asio::awaitable<void> Router::callback(http::Request& r, http::ResponseWriter& w) const {
  auto expected = r.Cookie("oauth_state");
  if (!expected) {
    errorutil::WriteError(w, r, errorutil::ErrUnauthorized);
    co_return;
  }
  // A missing parameter counts as empty text, which cannot equal the 32 digits that login stored.
  if (!ConstantTimeEqual(r.QueryValue("state").value_or(""), *expected)) {
    errorutil::WriteError(w, r, errorutil::ErrUnauthorized);
    co_return;
  }
  // Removed as soon as it has matched, before the code is exchanged, so one state serves one
  // callback in this browser. If a later step fails, the person starts again at login.
  middleware::DeleteCookie(w, "oauth_state");

  std::string code = r.QueryValue("code").value_or("");
  if (code.empty()) {
    errorutil::WriteError(w, r, errorutil::ErrInvalidRequest(errors::Error()));
    co_return;
  }
  auto signed_in = co_await auth.Callback(r.ctx, code);
  if (!signed_in) {
    errorutil::WriteError(w, r, errorutil::ErrInternal(signed_in.error()));
    co_return;
  }
  // Refers into signed_in, which must therefore stay unmoved for the rest of the coroutine.
  const db::User& user = signed_in->first;

  auto session_id = GenerateState();
  if (!session_id) {
    errorutil::WriteError(w, r, errorutil::ErrInternal(session_id.error()));
    co_return;
  }
  auto expires = std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now() + std::chrono::seconds(kSessionMaxAge));
  const db::CreateSessionParams create{.ID = *session_id, .UserID = user.ID, .ExpiresAt = expires};
  // The session is stored before the token is issued, so a browser is not handed a token for a
  // session that failed to be saved.
  auto session = co_await queries.CreateSession(r.ctx.StopToken(), create);
  if (!session) {
    errorutil::WriteError(w, r, errorutil::ErrInternal(session.error()));
    co_return;
  }
  auto key = token::KeyFromHex(pasetoKey);
  if (!key) {
    errorutil::WriteError(w, r, errorutil::ErrInternal(key.error()));
    co_return;
  }
  auto tok = token::IssueToken(*key, user.ID, *session_id);
  if (!tok) {
    errorutil::WriteError(w, r, errorutil::ErrInternal(tok.error()));
    co_return;
  }
  w.SetCookie({.name = "session",
               .value = *tok,
               .path = "/",
               .max_age = kSessionMaxAge,
               .http_only = true,
               .same_site = http::Cookie::SameSite::kStrict});
  w.Redirect("/", 302);
}

boost::asio::awaitable<void> Router::logout(http::Request& r, http::ResponseWriter& w) const {
  auto cookie = r.Cookie("session");
  if (!cookie) {
    w.WriteHeader(204);
    co_return;
  }
  // Without a usable key or a token that verifies there is no session id to revoke; the cookie is
  // deleted and 204 sent all the same.
  if (auto key = token::KeyFromHex(pasetoKey)) {
    if (auto claims = token::VerifyToken(*key, *cookie)) {
      // Signing out succeeds for the browser whatever the store says.
      (void)co_await queries.RevokeSession(r.ctx.StopToken(), claims->JTI);
    }
  }
  middleware::DeleteCookie(w, "session");
  w.WriteHeader(204);
}

boost::asio::awaitable<void> Router::me(http::Request& r, http::ResponseWriter& w) const {
  const db::User* user = middleware::GetUser(r.ctx);
  if (user == nullptr) {
    errorutil::WriteError(w, r, errorutil::ErrUnauthorized);
    co_return;
  }
  errorutil::WriteJSON(w, r, *user);
}

}  // namespace botshelf::services::auth
