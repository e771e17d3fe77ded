/*
 * Drives a running app over HTTP through sign-in with Discord, the session cookie and logout, and
 * holds each answer against the cookies, the log and the database rows it leaves. A sign-in takes
 * two requests: StartLogin obtains a state from /auth/login, then Callback presents that state in
 * both query and cookie, with a code that picks the Discord account. ClaimsOf opens the resulting
 * cookie, so a test can find the matching session row by its id. Tests on the AppSuite fixtures
 * look rows up by id or compare before and after, while those that expect empty tables build an
 * App of their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/router.h"
#include "platform/http/server.h"
#include "services/auth/auth.h"
#include "tests/support/app.h"
#include "tests/support/checks.h"
#include "tests/support/suite.h"
#include "token/token.h"

namespace botshelf::tests {
namespace {

// Max-Age=0 makes a browser drop the cookie at once. One test compares this text with a raw header
// line, so the attribute order matters here as well.
constexpr std::string_view kDeleteSession = "session=; Path=/; Max-Age=0";
constexpr std::string_view kDeleteState = "oauth_state=; Path=/; Max-Age=0";
// Percent-encoded because it is compared inside a query string, where %3A is a colon and %2F a
// slash.
constexpr std::string_view kRedirectURI = "http%3A%2F%2Flocalhost%3A8080%2Fauth%2Fcallback";

// A Set-Cookie line with its attributes sorted, so that two lines compare equal when they set
// the same cookie with the same attributes in any order.
std::string Normalized(std::string_view line) {
  std::vector<std::string> parts;
  while (true) {
    // Without a further separator `semi` is npos, so substr takes the whole rest and the loop
    // ends. Even an empty line therefore yields one part.
    std::size_t semi = line.find("; ");
    parts.emplace_back(line.substr(0, semi));
    if (semi == std::string_view::npos) break;
    line.remove_prefix(semi + 2);
  }
  // The name=value pair stays in front and the attributes after it are sorted: "session=; Path=/;
  // Max-Age=0" becomes "session=; Max-Age=0; Path=/". At least one part exists, so begin() + 1 is
  // valid.
  std::sort(parts.begin() + 1, parts.end());
  std::string out = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) out += "; " + parts[i];
  return out;
}

// Keeps the order in which the lines were sent, so comparing the result with Expected checks the
// number and order of the cookies too, and only the attributes may move.
std::vector<std::string> NormalizedSetCookies(const Response& r) {
  std::vector<std::string> out;
  for (const auto& h : r.Headers("Set-Cookie")) out.push_back(Normalized(h));
  return out;
}

// Runs the wanted lines through the same Normalized, so a test may write the attributes in any
// order.
std::vector<std::string> Expected(std::initializer_list<std::string_view> lines) {
  std::vector<std::string> out;
  for (auto l : lines) out.push_back(Normalized(l));
  return out;
}

// Everything logged from `mark` on, once the request record holding `record` is there (it is
// written after the answer has gone out).
std::vector<std::string> LoggedUpTo(const App& app, std::size_t mark, std::string_view record) {
  // Polls every 10 ms for up to five seconds. If the record doesn't turn up, the lines present so
  // far are returned, and the caller's own check fails instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (LinesWith(app, mark, record).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return app.LinesSince(mark);
}

std::string Quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), ::toupper);
  return s;
}

// `s` with the hexadecimal digit at `i` replaced by another one.
std::string OtherDigitAt(std::string s, std::size_t i) {
  // '0' becomes '1' and anything else becomes '0', so the result differs from the input whatever
  // digit stood there. `i` must be inside the string.
  s[i] = s[i] == '0' ? '1' : '0';
  return s;
}

// Turns a parse error into an exception, so a malformed key ends the test with the parser's
// message and callers can use the key directly.
token::Key KeyOf(std::string_view hex) {
  auto key = token::KeyFromHex(hex);
  if (!key) throw std::runtime_error(key.error().Message());
  return *key;
}

// The claims inside a "session=..." cookie pair issued by `app`.
token::Claims ClaimsOf(const App& app, std::string_view cookie_pair) {
  // Cuts the prefix off by length without looking at it, so the caller must pass a pair that
  // starts with "session=", such as the one app().SignIn returns.
  cookie_pair.remove_prefix(std::string_view("session=").size());
  auto claims = token::VerifyToken(KeyOf(app.paseto_key()), cookie_pair);
  if (!claims)
    throw std::runtime_error("session token does not verify: " + claims.error().Message());
  return *claims;
}

// What a browser would carry away from /auth/login. `stub_port` stays 0 when the redirect does not
// have the expected form, so tests that go on to the consent page check it first.
struct Login {
  std::string state;
  int stub_port = 0;
  std::string authorize_target;  // path and query at the stand-in
};

// Uses EXPECT because ASSERT needs a function returning void. A failed login still returns, with
// an empty state or a zero port, and the caller decides whether to stop.
Login StartLogin(const App& app) {
  Response r = app.Get("/auth/login");
  EXPECT_EQ(r.status, 302);
  Login out;
  out.state = CookieValue(r, "oauth_state");
  std::smatch m;
  // Kept in a named string because the matches in `m` point into it and must not outlive it.
  std::string location = r.Header("Location");
  // Port and path are captured apart because Do takes the port as its own argument and the path
  // and query as the call's target.
  if (std::regex_match(location, m, std::regex(R"(http://127\.0\.0\.1:([0-9]+)(/.*))"))) {
    out.stub_port = std::stoi(m[1]);
    out.authorize_target = m[2];
  }
  return out;
}

// The stand-in's consent page, answered as the account with this code.
Response Consent(const Login& login, std::string_view account) {
  Call call;
  // The authorize target already has a query, so the account is added with "&" and not "?".
  call.target = login.authorize_target + "&as=" + std::string(account);
  return Do(login.stub_port, call);
}

// `query` brings its own question mark, or is empty for a bare callback. `cookie` is the whole
// Cookie value and may hold several pairs, such as "session=stale; oauth_state=...".
Response Callback(const App& app, std::string_view query, std::string_view cookie = "") {
  return app.Get("/auth/callback" + std::string(query), BodyHeaders("", cookie));
}

// Defines no Seed, unlike SessionCookie. The tests here get the users they need by signing in.
class SignIn : public AppSuite<SignIn> {};

// States and session ids draw on all 16 bytes of randomness: over a few dozen of them, every
// digit turns up both as the high and as the low half of a byte.
TEST(GenerateState, EveryDigitTurnsUpInBothHalvesOfAByte) {
  std::string high_seen, low_seen;
  // 64 states of 16 bytes give 1024 samples for each half. The chance that a given digit is
  // missing from one half is (15/16)^1024, about 2 in 10^29, so a failure points at the generator
  // and not at bad luck.
  for (int i = 0; i < 64; ++i) {
    auto state = services::auth::GenerateState();
    ASSERT_TRUE(state) << state.error().Message();
    ASSERT_TRUE(std::regex_match(*state, std::regex("[0-9a-f]{32}"))) << *state;
    // Two digits make a byte, the high half first, so even positions hold high halves and odd
    // positions low ones.
    for (std::size_t j = 0; j < state->size(); ++j)
      ((j % 2 == 0) ? high_seen : low_seen) += (*state)[j];
  }
  for (const std::string* seen : {&high_seen, &low_seen}) {
    for (char digit : std::string_view("0123456789abcdef")) {
      EXPECT_NE(seen->find(digit), std::string::npos) << digit << " never seen in " << *seen;
    }
  }
}

TEST_F(SignIn, LoginSendsTheBrowserToDiscordWithAStateCookie) {
  Response r = app().Get("/auth/login");
  ASSERT_EQ(r.status, 302);
  std::string state = CookieValue(r, "oauth_state");
  EXPECT_TRUE(std::regex_match(state, std::regex("[0-9a-f]{32}"))) << state;
  // SameSite=Lax lets the browser send this cookie when Discord redirects it back to the callback.
  // Strict would hold it back on that cross-site navigation, and the state check would fail.
  EXPECT_EQ(NormalizedSetCookies(r),
            Expected({"oauth_state=" + state + "; Path=/; Max-Age=300; HttpOnly; SameSite=Lax"}));

  std::smatch m;
  std::string location = r.Header("Location");
  ASSERT_TRUE(std::regex_match(
      location, m, std::regex(R"(http://127\.0\.0\.1:[0-9]+/api/v10/oauth2/authorize\?(.*))")))
      << location;
  // Comparing the whole query as one string pins the order and encoding of the parameters,
  // including the "+" between the two scopes, and shows that the URL carries the same state as the
  // cookie.
  EXPECT_EQ(m[1].str(), "client_id=stub-client-id&redirect_uri=" + std::string(kRedirectURI) +
                            "&response_type=code&scope=identify+email&state=" + state);
}

TEST_F(SignIn, TheWholeRoundTripThroughDiscordSignsIn) {
  Login login = StartLogin(app());
  ASSERT_NE(login.stub_port, 0);
  // The stand-in, like Discord, only sends the browser back when the URL names our client and
  // the registered redirect URI; "as" picks the account that consents.
  Response consent = Consent(login, "code-grace");
  ASSERT_EQ(consent.status, 302) << consent.body;
  std::string back = consent.Header("Location");
  const std::string origin = "http://localhost:8080";
  // rfind with position 0 can match at the very start only, so a result of 0 means "starts with".
  // The same idiom is used for the error bodies further down.
  ASSERT_EQ(back.rfind(origin + "/auth/callback?", 0), 0u) << back;

  // The redirect names the registered origin, which is not where the test reaches the app, so the
  // origin is cut off and the path and query go through app().
  Response cb = app().Get(back.substr(origin.size()), {{"Cookie", "oauth_state=" + login.state}});
  ASSERT_EQ(cb.status, 302) << cb.body;
  std::string session = CookieValue(cb, "session");
  ASSERT_FALSE(session.empty());
  Response me = app().Get("/auth/me", {{"Cookie", "session=" + session}});
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, "{\"id\":\"100000000000000002\",\"username\":\"grace\",\"biography\":null}\n");
}

TEST_F(SignIn, OnlyTheLatestLoginsStatePasses) {
  // Both states were really issued, so the refusal below can't come from a malformed value. What
  // counts is whether the state in the URL equals the one in the cookie.
  Login first = StartLogin(app());
  Login second = StartLogin(app());
  ASSERT_FALSE(first.state.empty());
  ASSERT_NE(first.state, second.state);

  // The browser now holds only the later cookie.
  const std::string cookie = "oauth_state=" + second.state;
  Response stale = Callback(app(), "?code=code-linus&state=" + first.state, cookie);
  EXPECT_EQ(stale.status, 401);
  // The refusal leaves the cookie alone, so a stale callback doesn't spoil the later login still
  // under way in the same browser.
  EXPECT_FALSE(stale.HasHeader("Set-Cookie"));

  Response fresh = Callback(app(), "?code=code-linus&state=" + second.state, cookie);
  EXPECT_EQ(fresh.status, 302) << fresh.body;
  EXPECT_FALSE(CookieValue(fresh, "session").empty());
}

TEST_F(SignIn, CallbackWithoutTheMatchingStateIsRefusedAndChangesNothing) {
  const std::string state = StartLogin(app()).state;
  ASSERT_FALSE(state.empty());
  const std::string upper = Upper(state);
  // The near misses catch sloppy comparisons: 31 of the 32 digits would pass a prefix match, the
  // upper-case state a case-blind one, and a changed first or last digit one that skips an end.
  // The row without parameters must give 401 and not 400, which shows that the state is checked
  // before the code.
  struct Case {
    const char* name;
    std::string cookie;
    std::string query;
  } cases[] = {
      {"no oauth_state cookie", "", "?code=code-ada&state=" + state},
      {"another cookie only", "theme=dark", "?code=code-ada&state=" + state},
      {"no state parameter", "oauth_state=" + state, "?code=code-ada"},
      {"empty state parameter", "oauth_state=" + state, "?code=code-ada&state="},
      {"different state", "oauth_state=" + state, "?code=code-ada&state=" + std::string(32, '0')},
      {"prefix of the state", "oauth_state=" + state,
       "?code=code-ada&state=" + state.substr(0, 31)},
      {"state in other case", "oauth_state=" + state, "?code=code-ada&state=" + upper},
      {"first digit changed", "oauth_state=" + state,
       "?code=code-ada&state=" + OtherDigitAt(state, 0)},
      {"last digit changed", "oauth_state=" + state,
       "?code=code-ada&state=" + OtherDigitAt(state, 31)},
      {"no parameters at all", "oauth_state=" + state, ""},
  };
  // Taken before the loop and compared afterwards, so sessions that other sign-ins left in the
  // store don't disturb the check.
  const std::string sessions_before = QueryText(app(), "SELECT count(*) FROM sessions");
  for (const auto& c : cases) {
    Response r = Callback(app(), c.query, c.cookie);
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(r.body, kUnauthorized) << c.name;
    EXPECT_FALSE(r.HasHeader("Set-Cookie")) << c.name << ": " << r.Header("Set-Cookie");
  }
  EXPECT_EQ(QueryText(app(), "SELECT count(*) FROM sessions"), sessions_before);
}

TEST_F(SignIn, CallbackWithoutCodeIsABadRequestThatEndsTheState) {
  // The first round leaves the code parameter out and the second sends it empty; both must be
  // answered alike.
  for (const char* code_part : {"", "&code="}) {
    const std::string state = StartLogin(app()).state;
    Response r = Callback(app(), "?state=" + state + code_part, "oauth_state=" + state);
    EXPECT_EQ(r.status, 400) << Quoted(code_part);
    EXPECT_EQ(r.body, "{\"status\":\"invalid request\"}\n") << Quoted(code_part);
    // Unlike a wrong state, a matching one is used up even though the request fails, so the
    // browser must start a new login.
    EXPECT_EQ(NormalizedSetCookies(r), Expected({kDeleteState})) << Quoted(code_part);
  }
}

TEST_F(SignIn, DiscordRefusingTheCodeIsAnInternalErrorCarryingDiscordsAnswer) {
  // `error_prefix` holds the status Discord answered with and `error_part` a piece of its body.
  // Both must reach the client, while the app's own status is 500 even when Discord's was 400.
  struct Case {
    const char* code;
    std::string error_prefix;
    std::string error_part;
  } cases[] = {
      {"code-broken", "discord API error 500: ", "upstream token service unavailable"},
      {"code-nobody-has", "discord API error 400: ", "invalid_grant"},
  };
  for (const auto& c : cases) {
    const std::string state = StartLogin(app()).state;
    const std::size_t mark = app().Mark();
    Response r =
        Callback(app(), "?code=" + std::string(c.code) + "&state=" + state, "oauth_state=" + state);
    EXPECT_EQ(r.status, 500) << c.code;
    // The handler logs nothing of its own: the request record is the only line.
    const auto logged = LoggedUpTo(app(), mark, " => HTTP 500 (");
    EXPECT_EQ(CountLinesWith(logged, {"GET /auth/callback?", " => HTTP 500 ("}), 1) << c.code;
    // Together with the count above, a size of 1 means that the request record is there and
    // nothing stands beside it.
    EXPECT_EQ(logged.size(), 1u) << c.code;
    EXPECT_EQ(r.body.rfind("{\"status\":\"internal server error\",\"error\":", 0), 0u) << r.body;
    std::string error = ErrorText(r);
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << c.code << ": " << error;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.code << ": " << error;
    EXPECT_EQ(NormalizedSetCookies(r), Expected({kDeleteState})) << c.code;
  }
  EXPECT_EQ(QueryText(app(), "SELECT count(*) FROM users WHERE id = '100000000000000009'"), "0");
}

TEST_F(SignIn, FirstSignInCreatesTheUserAndLaterOnesKeepTheStoredRecord) {
  const std::string id = "100000000000000004";
  const std::string state = StartLogin(app()).state;
  Response first = Callback(app(), "?code=code-newcomer&state=" + state, "oauth_state=" + state);
  ASSERT_EQ(first.status, 302) << first.body;
  EXPECT_EQ(first.Header("Location"), "/");
  const std::string token = CookieValue(first, "session");
  ASSERT_FALSE(token.empty());
  // 604800 seconds are 7 * 24 * 3600, the same seven days that the session row is checked for
  // below. The state is deleted in the same answer that sets the session.
  EXPECT_EQ(NormalizedSetCookies(first),
            Expected({kDeleteState,
                      "session=" + token + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Strict"}));
  // Asking whether the biography is NULL gives a boolean that prints as "true". Joining the column
  // itself would turn the whole result into NULL.
  EXPECT_EQ(
      QueryText(app(), "SELECT username || '|' || (biography IS NULL) FROM users WHERE id = " +
                           SQLText(id)),
      "newcomer|true");

  // The stored name is ours from now on: Discord's name at a later sign-in does not replace it.
  app().Exec("UPDATE users SET username = 'renamed in store' WHERE id = " + SQLText(id));
  const std::string first_cookie = "session=" + token;
  const std::string second_cookie = app().SignIn("code-newcomer");
  // min(username) lets the name stand beside the count in one row. A second user row would show in
  // the count.
  EXPECT_EQ(QueryText(app(), "SELECT count(*) || '|' || min(username) FROM users WHERE id = " +
                                 SQLText(id)),
            "1|renamed in store");
  Response me = app().Get("/auth/me", {{"Cookie", second_cookie}});
  EXPECT_EQ(me.body,
            "{\"id\":\"" + id + "\",\"username\":\"renamed in store\",\"biography\":null}\n");

  // Each sign-in has a session row of its own that lives seven days, named by its token.
  token::Claims a = ClaimsOf(app(), first_cookie);
  token::Claims b = ClaimsOf(app(), second_cookie);
  EXPECT_NE(a.JTI, b.JTI);
  EXPECT_NE(a.JTI, state) << "the session id is drawn afresh, not the state the URL carried";
  for (const auto* claims : {&a, &b}) {
    EXPECT_EQ(claims->UserID, id);
    EXPECT_TRUE(std::regex_match(claims->JTI, std::regex("[0-9a-f]{32}"))) << claims->JTI;
    // The lifetime may be off by less than five seconds, which leaves room for the two times being
    // taken at slightly different moments: 604801 seconds give a difference of 1 and pass.
    EXPECT_EQ(QueryText(app(),
                        "SELECT user_id || '|' || revoked || '|' ||"
                        " (abs(extract(epoch FROM expires_at - created_at) - 604800) < 5)"
                        " FROM sessions WHERE id = " +
                            SQLText(claims->JTI)),
              id + "|false|true");
  }
  EXPECT_EQ(QueryText(app(), "SELECT count(*) FROM sessions WHERE user_id = " + SQLText(id)), "2");
  // The earlier session stays valid.
  EXPECT_EQ(app().Get("/auth/me", {{"Cookie", first_cookie}}).status, 200);
}

TEST_F(SignIn, AStaleSessionCookieIsDeletedBeforeTheNewOneIsSet) {
  const std::string state = StartLogin(app()).state;
  Response r =
      Callback(app(), "?code=code-linus&state=" + state, "session=stale; oauth_state=" + state);
  ASSERT_EQ(r.status, 302) << r.body;
  // Works on the raw lines because positions are compared. A deletion also starts with "session=",
  // so the search for the new cookie has to exclude it by its full text.
  auto lines = r.Headers("Set-Cookie");
  auto deletion = std::find(lines.begin(), lines.end(), std::string(kDeleteSession));
  auto fresh = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("session=", 0) == 0 && l != kDeleteSession;
  });
  ASSERT_NE(deletion, lines.end());
  ASSERT_NE(fresh, lines.end());
  EXPECT_LT(deletion, fresh) << "the browser keeps the last cookie of a name";
}

TEST_F(SignIn, MeAnswersTheStoredUser) {
  const std::string cookie = app().SignIn("code-linus");
  // Written straight to the store after the sign-in, so the answer can contain this text only if
  // the user is read from the database and not from the token.
  app().Exec(
      "UPDATE users SET biography = 'Keeps <kernels> & trees' WHERE id = '100000000000000003'");
  Response me = app().Get("/auth/me", {{"Cookie", cookie}});
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.Header("Content-Type"), "application/json");
  EXPECT_EQ(me.body,
            "{\"id\":\"100000000000000003\",\"username\":\"linus\","
            "\"biography\":\"Keeps \\u003ckernels\\u003e \\u0026 trees\"}\n");
  EXPECT_FALSE(me.HasHeader("Set-Cookie"));

  Response anonymous = app().Get("/auth/me");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, kUnauthorized);

  Response wrong_method = app().Send("DELETE", "/auth/me", "", {{"Cookie", cookie}});
  EXPECT_EQ(wrong_method.status, 405);
  // Comparing the whole list requires exactly one Allow header, with GET as the one method in it.
  EXPECT_EQ(wrong_method.Headers("Allow"), std::vector<std::string>{"GET"});
  EXPECT_EQ(app().Get("/auth/me", {{"Cookie", cookie}}).status, 200) << "DELETE signed no one out";
}

TEST_F(SignIn, LogoutWithoutACookieJustAnswers) {
  Response r = app().Send("POST", "/auth/logout");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  // No deletion is sent when the request brought no session cookie.
  EXPECT_FALSE(r.HasHeader("Set-Cookie"));
}

TEST_F(SignIn, LogoutRevokesTheSessionForGood) {
  const std::string cookie = app().SignIn("code-ada");
  const std::string jti = ClaimsOf(app(), cookie).JTI;
  Response r = app().Send("POST", "/auth/logout", "", {{"Cookie", cookie}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(NormalizedSetCookies(r), Expected({kDeleteSession}));
  EXPECT_EQ(QueryText(app(), "SELECT revoked::text FROM sessions WHERE id = " + SQLText(jti)),
            "true");

  // A browser that kept the cookie anyway is no longer anyone.
  Response me = app().Get("/auth/me", {{"Cookie", cookie}});
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(NormalizedSetCookies(me), Expected({kDeleteSession}));
}

TEST_F(SignIn, LogoutWithAnInvalidTokenTouchesNoSession) {
  const std::string cookie = app().SignIn("code-grace");
  const token::Claims claims = ClaimsOf(app(), cookie);
  // A token naming a real session, but not made with our key, must not end that session.
  auto forged = token::IssueToken(KeyOf(std::string(64, 'a')), claims.UserID, claims.JTI);
  ASSERT_TRUE(forged);
  // Joins the id and flag of every session into one string. The ORDER BY keeps it stable, so a
  // flag that changed or a row that came or went shows as a difference.
  const std::string all_sessions =
      "SELECT string_agg(id || revoked, ',' ORDER BY id) FROM sessions";
  const std::string before = QueryText(app(), all_sessions);
  for (const std::string& value : {*forged, std::string("garbage")}) {
    Response r = app().Send("POST", "/auth/logout", "", {{"Cookie", "session=" + value}});
    EXPECT_EQ(r.status, 204) << value;
    // At least one line must delete the cookie. The number is left open, but a line that does
    // anything else fails the loop below.
    EXPECT_FALSE(r.Headers("Set-Cookie").empty()) << value;
    for (const auto& line : NormalizedSetCookies(r))
      EXPECT_EQ(line, Normalized(kDeleteSession)) << value;
  }
  EXPECT_EQ(QueryText(app(), all_sessions), before);
  EXPECT_EQ(app().Get("/auth/me", {{"Cookie", cookie}}).status, 200);
}

TEST(SignInWithoutDiscord, AnUnreachableDiscordIsAnInternalErrorAndSignsNoOneIn) {
  App::Options options;
  // Nothing listens on port 1 of the loopback: the connection is refused at once.
  options.discord_api_base = "http://127.0.0.1:1/api/v10";
  App app(options);
  // The login answers even though Discord cannot be reached, as it has only to build a redirect.
  // The failure shows in the callback, where the code has to be exchanged.
  const std::string state = StartLogin(app).state;
  ASSERT_FALSE(state.empty());
  Response r = Callback(app, "?code=code-ada&state=" + state, "oauth_state=" + state);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.rfind("{\"status\":\"internal server error\",\"error\":", 0), 0u) << r.body;
  EXPECT_FALSE(ErrorText(r).empty());
  EXPECT_EQ(NormalizedSetCookies(r), Expected({kDeleteState}));
  EXPECT_EQ(QueryText(app, "SELECT count(*) FROM users"), "0");
  EXPECT_EQ(QueryText(app, "SELECT count(*) FROM sessions"), "0");
}

// A Discord of the test's own: the token endpoint hands out the code as the access token, and
// /users/@me answers that token with the status and body that `accounts` gives for it.
class FakeDiscord {
 public:
  // The user handler captures `this` and reads accounts_ on the server's thread. The map isn't
  // changed once the routes are set up, so it needs no lock.
  explicit FakeDiscord(std::map<std::string, std::pair<int, std::string>> accounts)
      : accounts_(std::move(accounts)) {
    // For "code=code-refused&grant_type=..." the "&" is at 17, so 17 - 5 = 12 characters from
    // position 5 give "code-refused". The codes used here hold only letters and hyphens, so no
    // percent-decoding is needed.
    router_.Post("/api/v10/oauth2/token",
                 [](http::Request& r, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
                   // The body starts with the code: "code=...&grant_type=...".
                   std::string code = r.body.substr(5, r.body.find('&') - 5);
                   w.Header().Set("Content-Type", "application/json");
                   w.Write("{\"access_token\":\"" + code + "\",\"token_type\":\"Bearer\"}");
                   co_return;
                 });
    router_.Get("/api/v10/users/@me",
                [this](http::Request& r, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
                  std::string token(r.header.Get("Authorization"));
                  // Removes the seven characters of "Bearer ", which leaves the code that the
                  // token endpoint handed out as the key into accounts_.
                  token.erase(0, std::string_view("Bearer ").size());
                  auto it = accounts_.find(token);
                  w.Header().Set("Content-Type", "application/json");
                  // A token that isn't in the map gets a 404 without a body. The status is set
                  // before the body is written.
                  w.WriteHeader(it == accounts_.end() ? 404 : it->second.first);
                  if (it != accounts_.end()) w.Write(it->second.second);
                  co_return;
                });
    // Port 0 lets the system pick a free port, which APIBase then reads back from the server. The
    // routes are registered before Start, so no request can arrive ahead of them.
    if (!server_.Listen("127.0.0.1", 0)) throw std::runtime_error("fake Discord cannot listen");
    server_.Start();
  }
  // Stops the server while accounts_ and router_ still exist, since its handlers use them.
  ~FakeDiscord() { server_.Stop(); }
  std::string APIBase() const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/api/v10";
  }

 private:
  std::map<std::string, std::pair<int, std::string>> accounts_;
  http::Router router_;
  // Must stay below router_: members are built in the order they are declared, and this
  // initializer already calls router_.
  http::Server server_{router_.AsHandler(), http::ServerOptions{.threads = 1}};
};

TEST(SignInWithoutDiscord, AnAccountDiscordOrTheStoreCannotGiveIsAnInternalError) {
  const std::string refused = R"({"message":"401: Unauthorized","code":0})";
  FakeDiscord discord({{"code-refused", {401, refused}},
                       {"code-nul-id", {200, R"({"id":"1\u00002","username":"nul"})"}}});
  App::Options options;
  options.discord_api_base = discord.APIBase();
  // Built after the fake, whose port must be known for the options, and destroyed before it, so
  // the fake is there for as long as the app runs.
  App app(options);
  struct Case {
    const char* code;
    std::string error;  // what the error text starts with
  } cases[] = {
      // Discord takes the code but then refuses the access token it handed out.
      {"code-refused", "discord API error 401: " + refused},
      // The store cannot look this id up; creating the user after that fails the same way.
      {"code-nul-id", "ERROR: invalid byte sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string state = StartLogin(app).state;
    Response r =
        Callback(app, "?code=" + std::string(c.code) + "&state=" + state, "oauth_state=" + state);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(ErrorText(r).rfind(c.error, 0), 0u) << r.body;
    EXPECT_EQ(NormalizedSetCookies(r), Expected({kDeleteState}));
  }
  EXPECT_EQ(QueryText(app, "SELECT count(*) FROM users"), "0");
  EXPECT_EQ(QueryText(app, "SELECT count(*) FROM sessions"), "0");
}

// The store refusing the new user or the new session: the answer is a 500 with the store's
// text, the browser gets no session, and the state is used up all the same.
TEST(SignInStoreRefusals, AStoreThatRefusesTheUserOrTheSessionSignsNoOneIn) {
  App app;
  // A refused user leaves no row, but a refused session leaves the user at "1": the user is stored
  // first and is not taken back when the session fails.
  struct Case {
    const char* name;
    const char* code;
    const char* user_id;
    const char* table;
    const char* column;
    const char* users_after;  // rows of this user afterwards
  } cases[] = {
      {"user refused", "code-ada", "100000000000000001", "users", "id", "0"},
      {"session refused", "code-grace", "100000000000000002", "sessions", "user_id", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The message given here has to come back in the error text below, which ties the 500 to this
    // trigger and not to some other failure.
    TestTrigger refused(app, "refused_sign_in", "BEFORE INSERT", c.table,
                        RefuseRowsBody(c.column, "this sign-in is refused"), c.user_id);
    const std::string state = StartLogin(app).state;
    const std::size_t mark = app.Mark();
    Response r =
        Callback(app, "?code=" + std::string(c.code) + "&state=" + state, "oauth_state=" + state);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(LoggedUpTo(app, mark, " => HTTP 500 (").size(), 1u) << "only the request record";
    EXPECT_EQ(r.body.rfind("{\"status\":\"internal server error\",\"error\":", 0), 0u) << r.body;
    EXPECT_NE(ErrorText(r).find("this sign-in is refused"), std::string::npos) << r.body;
    EXPECT_EQ(NormalizedSetCookies(r), Expected({kDeleteState}));
    EXPECT_EQ(QueryText(app, "SELECT count(*) FROM users WHERE id = " + SQLText(c.user_id)),
              c.users_after);
    // Holds in both rounds although they share one app, because neither refusal leaves a session
    // behind.
    EXPECT_EQ(QueryText(app, "SELECT count(*) FROM sessions"), "0");
  }
}

TEST(SignInSecrets, NothingLogsSecretsOrTokens) {
  App app;
  Login login = StartLogin(app);
  ASSERT_NE(login.stub_port, 0);
  Response consent = Consent(login, "code-ada");
  ASSERT_EQ(consent.status, 302);
  Response cb = Callback(app, "?code=code-ada&state=" + login.state, "oauth_state=" + login.state);
  ASSERT_EQ(cb.status, 302) << cb.body;
  const std::string session = CookieValue(cb, "session");
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(app.Get("/auth/me", {{"Cookie", "session=" + session}}).status, 200);
  EXPECT_EQ(app.Send("POST", "/auth/logout", "", {{"Cookie", "session=" + session}}).status, 204);
  // The same cookie that gave 200 before the logout. The run thus covers a session accepted, ended
  // and refused before the log is read.
  EXPECT_EQ(app.Get("/auth/me", {{"Cookie", "session=" + session}}).status, 401);
  const std::string broken_state = StartLogin(app).state;
  EXPECT_EQ(Callback(app, "?code=code-broken&state=" + broken_state, "oauth_state=" + broken_state)
                .status,
            500);
  // A code the callback refuses is never exchanged, so it stays good at Discord.
  const std::string other_state = StartLogin(app).state;
  EXPECT_EQ(
      Callback(app, "?code=code-linus&state=" + std::string(32, '0'), "oauth_state=" + other_state)
          .status,
      401);

  // A key in hexadecimal could be printed in either case, and the search below is case-sensitive,
  // so both spellings are listed.
  const std::string upper_key = Upper(app.paseto_key());
  const std::string secrets[] = {std::string(DiscordStub::kClientSecret),
                                 app.paseto_key(),
                                 upper_key,
                                 "token-ada",
                                 "refresh-ada",
                                 session,
                                 "code-ada",
                                 "code-linus"};
  auto lines = app.LogLines();
  // The request record keeps the callback's path and state but shows REDACTED for the code, so the
  // line can be found while the code itself stays out.
  ASSERT_GT(CountLinesWith(lines, {"/auth/callback?code=REDACTED&state="}), 0)
      << "the requests were logged at all";
  for (const auto& line : lines) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

class SessionCookie : public AppSuite<SessionCookie> {
 public:
  // All three names contain "Tally", so the search for "tally" has approved bots to return, and
  // bot 72 is a pending one for the lookup by id.
  static void Seed(App& app) {
    app.Exec(
        "INSERT INTO users (id, username) VALUES ('7', 'owner');"
        "INSERT INTO bots (id, username, is_slash, install_context, main_owner_id, status) VALUES"
        " ('70', 'Tally Counter', false, 'guild', '7', 'approved'),"
        " ('71', 'Tally Helper', true, 'user', '7', 'approved'),"
        " ('72', 'Tally Draft', true, 'guild', '7', 'pending')");
  }
};

TEST_F(SessionCookie, AnUnusableCookieIsDeletedAndTheRequestGoesOnAnonymously) {
  // The baseline for every case below. It must hold a real result, otherwise equal bodies would
  // prove little.
  const Response anonymous = app().Get("/bots/search?q=tally");
  ASSERT_EQ(anonymous.status, 200);
  ASSERT_NE(anonymous.body.find("Tally Counter"), std::string::npos) << anonymous.body;

  const token::Key other_key = KeyOf(std::string(64, 'b'));
  const token::Key our_key = KeyOf(app().paseto_key());
  struct Case {
    const char* name;
    // Given a fresh, live session: the cookie value to send, or nothing to send the issued
    // token after spoiling its session row.
    std::function<std::optional<std::string>(const token::Claims&)> make;
  } cases[] = {
      {"garbage", [](const token::Claims&) { return std::optional<std::string>("not-a-token"); }},
      {"empty", [](const token::Claims&) { return std::optional<std::string>(""); }},
      {"token under another key",
       [&](const token::Claims& c) {
         return std::optional<std::string>(*token::IssueToken(other_key, c.UserID, c.JTI));
       }},
      {"token past its own expiry",
       [&](const token::Claims& c) {
         // 24 * 8 = 192 hours back is a day more than the 168 hours of a seven-day session, so
         // this token has run out while the row it names is still live.
         auto issued = std::chrono::system_clock::now() - std::chrono::hours(24 * 8);
         return std::optional<std::string>(*token::IssueToken(our_key, c.UserID, c.JTI, issued));
       }},
      {"session row expired",
       [](const token::Claims& c) {
         // Spoils the row and returns no value, so the token that was issued is sent unchanged and
         // the store is the one reason to refuse it.
         app().Exec("UPDATE sessions SET expires_at = now() - interval '1 minute' WHERE id = " +
                    SQLText(c.JTI));
         return std::optional<std::string>();
       }},
      {"session row revoked",
       [](const token::Claims& c) {
         app().Exec("UPDATE sessions SET revoked = true WHERE id = " + SQLText(c.JTI));
         return std::optional<std::string>();
       }},
      {"session row unknown",
       [&](const token::Claims& c) {
         return std::optional<std::string>(
             *token::IssueToken(our_key, c.UserID, std::string(32, 'f')));
       }},
  };
  for (const auto& c : cases) {
    // Each case signs in anew because some of them expire or revoke the row, which would otherwise
    // carry over into the next case.
    const std::string live = app().SignIn("code-grace");
    const auto value = c.make(ClaimsOf(app(), live));
    // An empty string and no value differ: "" sends "session=" with nothing after it, while
    // nullopt sends the cookie as issued.
    const std::string cookie = value ? "session=" + *value : live;

    Response search = app().Get("/bots/search?q=tally", {{"Cookie", cookie}});
    EXPECT_EQ(search.status, 200) << c.name;
    EXPECT_EQ(search.body, anonymous.body) << c.name;
    EXPECT_EQ(NormalizedSetCookies(search), Expected({kDeleteSession})) << c.name;

    Response me = app().Get("/auth/me", {{"Cookie", cookie}});
    EXPECT_EQ(me.status, 401) << c.name;
    EXPECT_EQ(me.body, kUnauthorized) << c.name;
    EXPECT_EQ(NormalizedSetCookies(me), Expected({kDeleteSession})) << c.name;
  }
}

TEST_F(SessionCookie, ALiveSessionWhoseUserIsGoneKeepsItsCookie) {
  const token::Claims live = ClaimsOf(app(), app().SignIn("code-linus"));
  // The user is looked up by the token's uid, so a uid without a row stands for a user that has
  // gone while its session lives on.
  auto tok = token::IssueToken(KeyOf(app().paseto_key()), "100000000000000777", live.JTI);
  ASSERT_TRUE(tok);
  const std::string cookie = "session=" + *tok;

  Response me = app().Get("/auth/me", {{"Cookie", cookie}});
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(me.body, kUnauthorized);
  // The session lookup succeeded, so the cookie is not deleted. The request merely has no user,
  // which /auth/me answers with 401 and the public search ignores.
  EXPECT_FALSE(me.HasHeader("Set-Cookie"));

  Response search = app().Get("/bots/search", {{"Cookie", cookie}});
  EXPECT_EQ(search.status, 200);
  EXPECT_FALSE(search.HasHeader("Set-Cookie"));
}

// A store failure in a lookup counts as that lookup finding nothing: the session's ends the
// session for this browser, the user's only leaves this request without a user.
TEST_F(SessionCookie, AFailedLookupIsTreatedAsAMissingRow) {
  struct Case {
    const char* name;
    const char* table;
    const char* column;  // one the lookup reads, renamed away so that the statement fails
    bool deleted;
  } cases[] = {
      {"session lookup", "sessions", "revoked", true},
      {"user lookup", "users", "biography", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cookie = app().SignIn("code-grace");
    const std::string table = c.table, column = c.column;
    ExecOrFail(app(), "ALTER TABLE " + table + " RENAME COLUMN " + column + " TO away");
    Response me = app().Get("/auth/me", {{"Cookie", cookie}});
    // Restored before the answer is judged, because the last request of this round and the sign-in
    // of the next need the column again.
    ExecOrFail(app(), "ALTER TABLE " + table + " RENAME COLUMN away TO " + column);
    EXPECT_EQ(me.status, 401);
    EXPECT_EQ(me.body, kUnauthorized);
    EXPECT_EQ(NormalizedSetCookies(me),
              c.deleted ? Expected({kDeleteSession}) : std::vector<std::string>{});
    EXPECT_EQ(app().Get("/auth/me", {{"Cookie", cookie}}).status, 200)
        << "the session itself is still live";
  }
}

TEST_F(SessionCookie, OnlyTheFirstSessionCookieCounts) {
  const std::string valid = app().SignIn("code-ada");
  // The first cookie named "session" decides. Garbage ahead of a valid token gives 401 and a
  // deletion, garbage behind it is ignored, and a cookie of another name in front doesn't count.
  struct Case {
    std::string cookie;
    int me_status;
    bool deleted;
  } cases[] = {
      {valid + "; session=garbage", 200, false},
      {"session=garbage; " + valid, 401, true},
      {"theme=dark; " + valid + "; session=garbage", 200, false},
  };
  for (const auto& c : cases) {
    Response me = app().Get("/auth/me", {{"Cookie", c.cookie}});
    EXPECT_EQ(me.status, c.me_status) << c.cookie;
    EXPECT_EQ(NormalizedSetCookies(me),
              c.deleted ? Expected({kDeleteSession}) : std::vector<std::string>{})
        << c.cookie;
  }
}

TEST_F(SessionCookie, OnlyTheCookieCarriesTheSession) {
  const std::string valid = app().SignIn("code-ada");
  const std::string token = valid.substr(std::string_view("session=").size());
  // Tries the live token with and without the "Bearer " scheme, so the 401 can't be put down to
  // the form of the header.
  for (const std::string& auth : {"Bearer " + token, token}) {
    Response me = app().Get("/auth/me", {{"Authorization", auth}});
    EXPECT_EQ(me.status, 401) << auth;
  }
}

TEST_F(SessionCookie, PublicRoutesAnswerTheSameWithOrWithoutASession) {
  const std::string valid = app().SignIn("code-grace");
  // Covers the plain search, one with parameters, an approved bot, a pending one with a trailing
  // slash and an id that has no row, so error answers must match too.
  for (const char* target :
       {"/bots/search", "/bots/search?q=helper&page=1", "/bots/70", "/bots/72/", "/bots/404404"}) {
    Response anonymous = app().Get(target);
    Response signed_in = app().Get(target, {{"Cookie", valid}});
    EXPECT_EQ(signed_in.status, anonymous.status) << target;
    EXPECT_EQ(signed_in.body, anonymous.body) << target;
    EXPECT_EQ(signed_in.Header("Content-Type"), anonymous.Header("Content-Type")) << target;
    EXPECT_FALSE(signed_in.HasHeader("Set-Cookie")) << target;
    EXPECT_FALSE(anonymous.HasHeader("Set-Cookie")) << target;
  }
}

}  // namespace
}  // namespace botshelf::tests
