// discord-stub: a local stand-in for the parts of Discord that botshelf talks to, for offline
// sign-in and bot submission during development and for tests.
//
//   discord-stub --listen 127.0.0.1:8090 --data data.json --client-id ID --client-secret SECRET
//                --redirect-uri http://localhost:8080/auth/callback
//
// Under /api/v10 it answers POST /oauth2/token, GET /users/@me, GET /applications/{id}/rpc and
// GET /oauth2/authorize, which sends the browser straight back to the redirect URI with the code
// of the first account (or of the one named by ?as=). Accounts and applications come from the
// data file; codes stay valid for any number of exchanges. Once it listens it prints
// "discord-stub listening on HOST:PORT" on standard output.
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/httpclient/form.h"

namespace botshelf::tools::discordstub {
namespace {

namespace asio = boost::asio;
namespace bjson = boost::json;

// One sign-in identity. The token endpoint finds it by code and hands out access_token; /users/@me
// then finds it by that access_token and answers user.
struct Account {
  std::string code;
  std::string access_token;
  std::string refresh_token;
  bjson::object user;  // what /users/@me answers
  // When set, the token endpoint answers this instead of a token.
  std::optional<int> token_error_status;
  // Sent as plain text together with token_error_status; empty when the data gives no text for it.
  std::string token_error_body;
};

// One entry of the data file, found by id in the rpc route. The two fields after info change how
// that route answers and are not part of info.
struct Application {
  std::string id;
  bjson::object info;  // what /applications/{id}/rpc answers
  // How long the rpc route waits before it answers; zero answers at once.
  std::chrono::milliseconds stall{0};
  // Answers status 200 with an HTML page in place of info, so a client meets a success whose body
  // does not parse.
  bool not_json = false;
};

// Filled once by ParseData and only read afterwards. application_at holds positions, so erasing
// from or reordering applications would make it point at the wrong entries.
struct Data {
  std::vector<Account> accounts;
  std::vector<Application> applications;
  // Where each application id is in `applications`; the first entry of an id wins.
  std::unordered_map<std::string, std::size_t> application_at;
};

// What Main gathers from the environment and the options. The request handlers refer to this
// object, so it has to live as long as the server runs.
struct Settings {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string data_path;
  std::string client_id;
  std::string client_secret;
  std::string redirect_uri;
};

// The text under `key`, when there is text there; it points into `o`.
std::optional<std::string_view> StringAt(const bjson::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return std::nullopt;
  const bjson::string& s = it->value().as_string();
  return std::string_view(s.data(), s.size());
}

// Missing, not text and empty all give the same message, which starts with the entry's place: a
// second account without a username gives accounts[1]: "username" must be a non-empty string.
errors::Result<std::string> RequiredString(const bjson::object& o, std::string_view key,
                                           const std::string& where) {
  auto s = StringAt(o, key);
  if (!s || s->empty()) {
    return errors::Fail(where + ": \"" + std::string(key) + "\" must be a non-empty string");
  }
  return std::string(*s);
}

// `o` without the stand-in's own keys, the others in their order.
bjson::object Without(const bjson::object& o, std::initializer_list<std::string_view> keys) {
  bjson::object out;
  for (const auto& kv : o) {
    if (std::find(keys.begin(), keys.end(), kv.key()) == keys.end()) {
      out.emplace(kv.key(), kv.value());
    }
  }
  return out;
}

// Checks the whole text before the server starts and stops at the first fault. Either list may be
// absent and is then empty. Keys of an entry that the parser does not know are kept, and so reach
// the clients in the answers.
errors::Result<Data> ParseData(std::string_view text) {
  boost::system::error_code ec;
  bjson::value root = bjson::parse(text, ec);
  if (ec) return errors::Fail("not JSON: " + ec.message());
  if (!root.is_object()) return errors::Fail("the top level must be an object");
  const bjson::object& top = root.as_object();

  Data data;
  if (auto it = top.find("accounts"); it != top.end()) {
    if (!it->value().is_array()) return errors::Fail("\"accounts\" must be an array");
    const auto& list = it->value().as_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      std::string where = "accounts[" + std::to_string(i) + "]";
      if (!list[i].is_object()) return errors::Fail(where + " must be an object");
      const bjson::object& entry = list[i].as_object();
      Account a;
      // id and username are only checked here. They stay in the user object, where the authorize
      // route looks them up for ?as=.
      for (const char* key : {"code", "access_token", "id", "username"}) {
        if (auto s = RequiredString(entry, key, where); !s) return errors::Fail(s.error());
      }
      // The loop above has shown that these keys hold text, so the optionals can be dereferenced
      // without another check.
      a.code = std::string(*StringAt(entry, "code"));
      a.access_token = std::string(*StringAt(entry, "access_token"));
      auto refresh = StringAt(entry, "refresh_token");
      // An access_token of "tok-1" without a refresh_token gives "refresh-tok-1".
      a.refresh_token = refresh ? std::string(*refresh) : "refresh-" + a.access_token;
      if (auto e = entry.find("token_error"); e != entry.end()) {
        // if_object gives null for anything but an object, so a token_error that is a bare number
        // ends in the same message as one without a status.
        const bjson::object* te = e->value().if_object();
        const bjson::value* status = te != nullptr ? te->if_contains("status") : nullptr;
        if (status == nullptr || !status->is_int64() || status->as_int64() < 400 ||
            status->as_int64() > 599) {
          return errors::Fail(where + ": \"token_error\" needs a \"status\" from 400 to 599");
        }
        a.token_error_status = static_cast<int>(status->as_int64());
        a.token_error_body = std::string(StringAt(*te, "body").value_or(""));
      }
      // Takes out the sign-in code, the tokens and the error setting, which would otherwise show
      // up in the /users/@me answer.
      a.user = Without(entry, {"code", "access_token", "refresh_token", "token_error"});
      // The lookups by code and by access token stop at the first match, so with a duplicate the
      // later account could not be reached through that value.
      for (const auto& other : data.accounts) {
        if (other.code == a.code || other.access_token == a.access_token) {
          return errors::Fail(where + ": code and access_token must be unique");
        }
      }
      data.accounts.push_back(std::move(a));
    }
  }
  if (auto it = top.find("applications"); it != top.end()) {
    if (!it->value().is_array()) return errors::Fail("\"applications\" must be an array");
    const auto& list = it->value().as_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      std::string where = "applications[" + std::to_string(i) + "]";
      if (!list[i].is_object()) return errors::Fail(where + " must be an object");
      const bjson::object& entry = list[i].as_object();
      Application app;
      auto id = RequiredString(entry, "id", where);
      if (!id) return errors::Fail(id.error());
      app.id = *id;
      if (auto s = entry.find("stall_ms"); s != entry.end()) {
        // A number with a fraction, such as 1500.5, is parsed as a double and is refused here;
        // 1500 is an int64 and passes.
        if (!s->value().is_int64() || s->value().as_int64() < 0) {
          return errors::Fail(where + ": \"stall_ms\" must be a whole number of milliseconds");
        }
        app.stall = std::chrono::milliseconds(s->value().as_int64());
      }
      if (auto n = entry.find("not_json"); n != entry.end()) {
        if (!n->value().is_bool()) {
          return errors::Fail(where + ": \"not_json\" must be true or false");
        }
        app.not_json = n->value().as_bool();
      }
      app.info = Without(entry, {"stall_ms", "not_json"});
      // This has to come before push_back, while size() is still the index the new entry will get:
      // 0 for the first. emplace leaves an existing id alone, so a repeated id keeps its first
      // position and the later entry is never found.
      data.application_at.emplace(app.id, data.applications.size());
      data.applications.push_back(std::move(app));
    }
  }
  return data;
}

void WriteJSON(http::ResponseWriter& w, int status, const bjson::value& v) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(bjson::serialize(v));
}

// Decodes padded base64, four characters to three bytes. Empty input gives empty text; a length
// that is no multiple of four, a foreign character or misplaced padding gives nullopt. For example
// "TWE=" has the values 19, 22, 4 and a pad of 0, which join to 0x4D6100; one pad drops the last
// byte and leaves "Ma".
std::optional<std::string> Base64Decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = in[i + j];
      // Padding counts only in the last two places of the last group. Elsewhere '=' falls through
      // to value(), which gives -1 for it.
      if (c == '=' && i + 4 == in.size() && j >= 2) {
        v[j] = 0;
        // Once a pad was seen, only another pad may follow, so "TQ=A" is refused. The same
        // condition stores the character's value in v[j].
        ++pad;
      } else if (pad > 0 || (v[j] = value(c)) < 0) {
        return std::nullopt;
      }
    }
    uint32_t n = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    out.push_back(static_cast<char>(n >> 16));
    // Each pad stands for one byte that was not there: one pad leaves two bytes of the group, two
    // pads leave one.
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

// The client id and secret of a Basic Authorization header.
std::optional<std::pair<std::string, std::string>> BasicCredentials(std::string_view header) {
  constexpr std::string_view kPrefix = "Basic ";
  // The scheme is matched with its exact case and a single space.
  if (!header.starts_with(kPrefix)) return std::nullopt;
  auto decoded = Base64Decode(header.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  // The split is at the first colon, so a secret may hold colons but an id cannot: "id:a:b" gives
  // "id" and "a:b".
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

// The first value wins when a key is repeated. A missing key and an empty value look the same to
// the caller.
std::string FormValue(const std::vector<std::pair<std::string, std::string>>& form,
                      std::string_view key) {
  for (const auto& [k, v] : form) {
    if (k == key) return v;
  }
  return "";
}

// The description is left out of the object when it is empty, instead of being sent as an empty
// text.
bjson::object OAuthError(std::string_view error, std::string_view description = "") {
  bjson::object o{{"error", error}};
  if (!description.empty()) o["error_description"] = description;
  return o;
}

// Registers the endpoints. The handlers hold references to settings and data and run after this
// function has returned, so both must outlive the server; Main keeps them on its stack until Run
// returns. The handlers only read them, so requests served at the same time need no lock.
void Routes(http::Router& r, const Settings& settings, const Data& data) {
  r.Post("/oauth2/token",
         [&](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
           auto creds = BasicCredentials(req.header.Get("Authorization"));
           // A missing or malformed header gets the same 401 as a wrong id or secret, and this
           // comes before any look at the body.
           if (!creds || creds->first != settings.client_id ||
               creds->second != settings.client_secret) {
             WriteJSON(w, 401, OAuthError("invalid_client"));
             co_return;
           }
           // A prefix is enough, so that a parameter such as "; charset=utf-8" after the type is
           // accepted.
           if (!req.header.Get("Content-Type").starts_with("application/x-www-form-urlencoded")) {
             WriteJSON(w, 400, OAuthError("invalid_request", "The body must be a form."));
             co_return;
           }
           auto form = http::ParseQuery(req.body);
           if (FormValue(form, "grant_type") != "authorization_code") {
             WriteJSON(w, 400, OAuthError("unsupported_grant_type"));
             co_return;
           }
           // The whole text is compared, with no normalising: one extra slash at the end is enough
           // for a refusal.
           if (FormValue(form, "redirect_uri") != settings.redirect_uri) {
             WriteJSON(w, 400, OAuthError("invalid_grant", "Invalid \"redirect_uri\" in request."));
             co_return;
           }
           std::string code = FormValue(form, "code");
           for (const auto& a : data.accounts) {
             if (a.code != code) continue;
             // The configured error comes only after the credentials and the form have passed, so
             // a caller with a wrong secret still gets 401 for such an account.
             if (a.token_error_status) {
               w.Header().Set("Content-Type", "text/plain; charset=utf-8");
               w.WriteHeader(*a.token_error_status);
               w.Write(a.token_error_body);
               co_return;
             }
             WriteJSON(w, 200,
                       bjson::object{{"access_token", a.access_token},
                                     {"token_type", "Bearer"},
                                     {"expires_in", 604800},
                                     {"refresh_token", a.refresh_token},
                                     {"scope", "identify email"}});
             co_return;
           }
           // A request without a code ends here too: FormValue gives "" for it, and ParseData
           // admits no account with an empty code.
           WriteJSON(w, 400, OAuthError("invalid_grant", "Invalid \"code\" in request."));
         });

  r.Get("/users/@me", [&](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    std::string_view auth = req.header.Get("Authorization");
    if (auth.starts_with("Bearer ")) {
      // Drops the 7 characters of "Bearer ". Accounts never have an empty access token, so a
      // header with nothing after the scheme matches none and gets the 401.
      auth.remove_prefix(7);
      for (const auto& a : data.accounts) {
        if (a.access_token == auth) {
          WriteJSON(w, 200, a.user);
          co_return;
        }
      }
    }
    WriteJSON(w, 401, bjson::object{{"message", "401: Unauthorized"}, {"code", 0}});
  });

  r.Get("/applications/{id}/rpc",
        [&](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
          if (auto at = data.application_at.find(std::string(req.PathValue("id")));
              at != data.application_at.end()) {
            const Application& app = data.applications[at->second];
            if (app.stall.count() > 0) {
              // Sleeps in slices so that a caller who gives up frees the connection soon.
              asio::steady_timer timer(co_await asio::this_coro::executor);
              // The deadline is fixed once, so slices that wake late do not add up to a longer
              // stall.
              auto until = std::chrono::steady_clock::now() + app.stall;
              while (std::chrono::steady_clock::now() < until && !req.ctx.Cancelled()) {
                // The last slice is cut to what remains: a stall of 120 ms waits about 50, 50 and
                // 20 ms. Cancellation is looked at between slices, so it is noticed after about 50
                // ms at the latest.
                timer.expires_after(std::min<std::chrono::steady_clock::duration>(
                    std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
                // Suspends the coroutine instead of blocking, so a stalled application does not
                // hold a server thread while it waits.
                co_await timer.async_wait(asio::use_awaitable);
              }
            }
            // The wait above ends at the deadline or on cancellation, and in both cases the
            // handler goes on to write an answer.
            if (app.not_json) {
              w.Header().Set("Content-Type", "text/html; charset=utf-8");
              w.WriteHeader(200);
              w.Write("<html><body>this is not JSON</body></html>\n");
            } else {
              WriteJSON(w, 200, app.info);
            }
            co_return;
          }
          WriteJSON(w, 404, bjson::object{{"message", "Unknown Application"}, {"code", 10002}});
        });

  r.Get("/oauth2/authorize",
        [&](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
          // Every refusal in this route is a JSON answer with status 400; the browser is
          // redirected only when all checks have passed.
          if (req.QueryValue("client_id").value_or("") != settings.client_id) {
            WriteJSON(w, 400, OAuthError("invalid_client", "Unknown \"client_id\"."));
            co_return;
          }
          // Only the registered redirect URI is ever a destination, as with Discord itself.
          std::string redirect = req.QueryValue("redirect_uri").value_or("");
          if (redirect != settings.redirect_uri) {
            WriteJSON(w, 400,
                      OAuthError("invalid_request", "Invalid \"redirect_uri\" in request."));
            co_return;
          }
          if (req.QueryValue("response_type").value_or("") != "code") {
            WriteJSON(w, 400, OAuthError("unsupported_response_type"));
            co_return;
          }
          // Without ?as= the first account of the data file signs in. With no accounts at all the
          // pointer stays null and the answer is access_denied.
          const Account* chosen = data.accounts.empty() ? nullptr : &data.accounts.front();
          if (auto as = req.QueryValue("as")) {
            // Forgets the default, so that an unknown name is refused instead of signing in the
            // first account.
            chosen = nullptr;
            for (const auto& a : data.accounts) {
              // Ids and usernames are not checked for duplicates when the data is read, so the
              // first account in file order that matches by id, username or code wins.
              if (StringAt(a.user, "id") == *as || StringAt(a.user, "username") == *as ||
                  a.code == *as) {
                chosen = &a;
                break;
              }
            }
          }
          if (chosen == nullptr) {
            WriteJSON(w, 400, OAuthError("access_denied", "No such account."));
            co_return;
          }
          std::string location = redirect;
          // A redirect URI that already has a query is extended: "/cb" becomes "/cb?code=..." and
          // "/cb?x=1" becomes "/cb?x=1&code=...".
          location += redirect.find('?') == std::string::npos ? '?' : '&';
          location += "code=" + httpclient::QueryEscape(chosen->code);
          // The caller's state goes back unchanged in meaning: it is escaped again for the URL,
          // and left out when the request had none.
          if (auto state = req.QueryValue("state"))
            location += "&state=" + httpclient::QueryEscape(*state);
          w.Redirect(location, 302);
          co_return;
        });
}

// One line per request on standard output; bodies and headers, which carry secrets, are not
// shown.
http::Middleware AccessLog() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& req,
                                    http::ResponseWriter& w) -> asio::awaitable<void> {
      // The handler runs first because the status is known only afterwards. A stalled request is
      // therefore logged when its wait is over, and one whose handler throws gets no line.
      co_await next(req, w);
      std::string target(req.Path());
      std::printf("%s %s => %d\n", req.method.c_str(), target.c_str(), w.Status());
      // Standard output is buffered in blocks when it goes to a pipe or a file; without the flush
      // the lines would reach a reader late.
      std::fflush(stdout);
    };
  };
}

void Usage(std::FILE* out) {
  std::fputs(
      "usage: discord-stub [--listen HOST:PORT] [--data FILE] [--client-id ID]\n"
      "                    [--client-secret SECRET] [--redirect-uri URI]\n"
      "Unset options come from DISCORD_STUB_LISTEN, DISCORD_STUB_DATA, DISCORD_CLIENT_ID,\n"
      "DISCORD_CLIENT_SECRET and DISCORD_REDIRECT_URI, then from the defaults: 127.0.0.1:0 (any\n"
      "free port), the data.json beside the program, stub-client-id, stub-client-secret and\n"
      "http://localhost:8080/auth/callback.\n",
      out);
}

// A variable that is set but empty counts as unset and gives the fallback.
std::string Env(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// Splits at the last colon, so that an IPv6 host keeps its own: "[::1]:8090" gives the host
// "[::1]" and the port 8090. The settings are changed only when both parts are valid.
errors::Status ParseListen(std::string_view text, Settings& s) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return errors::Fail("--listen wants HOST:PORT");
  std::string_view host = text.substr(0, colon);
  std::string port(text.substr(colon + 1));
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  // *end catches text after the digits, as in "80x". An empty port needs its own test because
  // strtol then leaves end at the terminator. A number too large for long comes back as its limit
  // and fails the range check.
  if (host.empty() || port.empty() || *end != '\0' || p < 0 || p > 65535) {
    return errors::Fail("--listen wants HOST:PORT, not \"" + std::string(text) + "\"");
  }
  s.host = std::string(host);
  s.port = static_cast<int>(p);
  return {};
}

// The /proc link names the running program itself, so the result does not depend on the working
// directory or on how the program was started. If the link cannot be read, argv[0] is used; a bare
// "discord-stub" has no parent folder, and the name is then relative to the working directory.
std::string BesideProgram(const char* argv0, std::string_view name) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = std::filesystem::path(argv0);
  return (self.parent_path() / name).string();
}

// Gives 2 for a fault in the options or the data file, 1 when the server cannot listen, and 0
// after the help text or once Run returns. The environment is read first and the options overwrite
// it; values are checked only after that, so a bad variable does no harm when an option replaces
// it.
int Main(int argc, char** argv) {
  Settings s;
  std::string listen = Env("DISCORD_STUB_LISTEN", "127.0.0.1:0");
  s.data_path = Env("DISCORD_STUB_DATA", BesideProgram(argv[0], "data.json"));
  s.client_id = Env("DISCORD_CLIENT_ID", "stub-client-id");
  s.client_secret = Env("DISCORD_CLIENT_SECRET", "stub-client-secret");
  s.redirect_uri = Env("DISCORD_REDIRECT_URI", "http://localhost:8080/auth/callback");

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      return 0;
    }
    // Each option maps to the text it fills, so a new option with a value needs one more line here
    // and one in Usage. When an option is repeated, the last value stays.
    std::string* target = arg == "--listen"          ? &listen
                          : arg == "--data"          ? &s.data_path
                          : arg == "--client-id"     ? &s.client_id
                          : arg == "--client-secret" ? &s.client_secret
                          : arg == "--redirect-uri"  ? &s.redirect_uri
                                                     : nullptr;
    // The next argument is taken as the value whatever it looks like: "--data --listen" sets the
    // data path to "--listen". Only an option at the very end counts as lacking its value.
    if (target == nullptr || i + 1 >= argc) {
      std::fprintf(stderr, "discord-stub: %s %s\n",
                   target == nullptr ? "unknown option" : "missing value for", argv[i]);
      Usage(stderr);
      return 2;
    }
    *target = argv[++i];
  }
  if (auto ok = ParseListen(listen, s); !ok) {
    std::fprintf(stderr, "discord-stub: %s\n", ok.error().Message().c_str());
    return 2;
  }

  std::ifstream file(s.data_path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "discord-stub: cannot read the data file %s\n", s.data_path.c_str());
    return 2;
  }
  std::stringstream text;
  // An empty file leaves the text empty, which ParseData then reports as not JSON.
  text << file.rdbuf();
  auto data = ParseData(text.str());
  if (!data) {
    std::fprintf(stderr, "discord-stub: %s: %s\n", s.data_path.c_str(),
                 data.error().Message().c_str());
    return 2;
  }

  http::Router root;
  root.Use(AccessLog());
  // Routes names its paths without this prefix: "/users/@me" there is reached as
  // /api/v10/users/@me.
  root.Route("/api/v10", [&](http::Router& r) { Routes(r, s, *data); });

  http::ServerOptions options;
  options.threads = 2;
  http::Server server(root.AsHandler(), options);
  // Listening comes before the message below, so whoever waits for that line can connect once it
  // appears. The message takes the port from the server because s.port stays 0 when any free port
  // was asked for.
  if (auto ok = server.Listen(s.host, s.port); !ok) {
    std::fprintf(stderr, "discord-stub: %s\n", ok.error().Message().c_str());
    return 1;
  }
  // An IPv6 host keeps its brackets, as the listener wants it and as a URL writes it.
  std::printf("discord-stub listening on %s:%d\n", s.host.c_str(), server.Port());
  // Flushed before Run is entered, since a parent process that reads the port from a pipe would
  // otherwise keep waiting for the line.
  std::fflush(stdout);
  server.Run();
  return 0;
}

}  // namespace
}  // namespace botshelf::tools::discordstub

int main(int argc, char** argv) { return botshelf::tools::discordstub::Main(argc, argv); }
