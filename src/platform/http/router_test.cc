/*
 * Runs requests through router trees and compares the answers with expected values. The small
 * handlers and middlewares write what they saw into the response: Named reports its name,
 * parameters and route path, while Trace and Gate add their names to X-Trace. A response therefore
 * tells which route ran and what it passed on the way. Trees are turned into a handler once they
 * are complete, and each request gets a new Request and ResponseWriter, because the router appends
 * to the parameters already in a request.
 */
#include "platform/http/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http/router_test_util.h"

namespace botshelf::http {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testutil::MakeRequest;
using testutil::RunHandler;

// A handler that answers with its name and shows the parameters it was given.
Handler Named(std::string name) {
  // The coroutine reads `name` through the closure, not from its own frame, so the Handler must
  // outlive the run. RunHandler finishes before a temporary handler passed to it is destroyed.
  return [name](Request& req, ResponseWriter& w) -> boost::asio::awaitable<void> {
    std::string params;
    // Parameters appear in the order they were bound, outer routers first, as in
    // "botID=1;userID=2;".
    for (const auto& [k, v] : req.path_params) params += k + "=" + v + ";";
    w.Header().Set("X-Params", params);
    // Taken while the handler runs, because a mount puts the outer path back as soon as its
    // handler is done.
    w.Header().Set("X-Route-Path", req.route_path);
    w.Write(name);
    co_return;
  };
}

// A middleware that leaves its name in the response's X-Trace fields and passes on.
Middleware Trace(std::string name) {
  return [name](Handler next) -> Handler {
    return [name, next](Request& req, ResponseWriter& w) -> boost::asio::awaitable<void> {
      // Added before `next` is awaited, so the X-Trace fields read from the outermost middleware
      // to the innermost.
      w.Header().Add("X-Trace", name);
      co_await next(req, w);
    };
  };
}

// Like Trace, but stops the request with `status` unless the request carries `header`.
Middleware Gate(std::string name, std::string header, int status) {
  return [=](Handler next) -> Handler {
    return [=](Request& req, ResponseWriter& w) -> boost::asio::awaitable<void> {
      // The name goes out before the check, so a refused request still shows which gate stopped
      // it: "/auth/me" without a user gives 401 and the trace "guard".
      w.Header().Add("X-Trace", name);
      if (!req.header.Has(header)) {
        w.WriteHeader(status);
        // `next` is not called, so nothing further in is routed or bound. The body stays empty,
        // but parameters bound by outer routers remain: "/bots/123/co-owners" without a user ends
        // with "botID=123;".
        co_return;
      }
      co_await next(req, w);
    };
  };
}

// A tree shaped like the server's: three mounted areas with groups, per-group middlewares
// and per-route wrappers.
Handler AppTree() {
  // One Gate value serves both as a wrapper around single routes and as a group middleware through
  // Use. As a wrapper it runs only after its route has matched; as a group middleware it runs
  // before the group's lookup.
  Middleware guard = Gate("guard", "X-User", 401);
  Middleware admin_check = Gate("admin", "X-Admin", 403);

  Router auth;
  auth.Get("/login", Named("login"));
  auth.Get("/callback", Named("callback"));
  auth.Post("/logout", Named("logout"));
  auth.Get("/me", guard(Named("me")));

  Router bots;
  bots.Get("/search", Named("search"));
  // "/" is a single empty segment. The mount hands on "/" for both "/bots" and "/bots/", so this
  // one route takes both.
  bots.Post("/", guard(Named("submit")));
  // Capturing by reference is fine here, because Route calls the function before it returns and
  // does not keep it.
  bots.Route("/{botID}", [&](Router& r) {
    r.Use(Trace("botctx"));
    // "cache" wraps this route alone, while "botctx" covers the group: a GET of "/bots/123" traces
    // both, a DELETE of it ends in 405 with "botctx" only.
    r.Get("/", Trace("cache")(Named("getBot")));
    r.Route("/co-owners", [&](Router& c) {
      c.Use(guard);
      c.Get("/", Named("listCoOwners"));
      c.Post("/{userID}", Named("addCoOwner"));
      c.Delete("/{userID}", Named("removeCoOwner"));
    });
  });

  Router adm;
  // The order matters for the expected status: without a user the answer is 401 whatever the admin
  // header says, and 403 needs a user who is not an admin.
  adm.Use(guard);
  adm.Use(admin_check);
  adm.Route("/bots", [&](Router& b) {
    b.Get("/", Named("listBots"));
    b.Route("/{botID}", [&](Router& c) {
      c.Use(Trace("botctx"));
      c.Get("/", Named("adminGetBot"));
      c.Post("/status", Named("updateStatus"));
    });
  });

  Router root;
  root.Mount("/auth", auth.AsHandler());
  root.Mount("/bots", bots.AsHandler());
  root.Mount("/admin", adm.AsHandler());
  // The local routers end here, but each handler shares ownership of its tree and the mounts hold
  // the inner handlers, so the whole tree lives as long as the returned handler.
  return root.AsHandler();
}

// One request and what must come of it. `user` and `admin` decide whether the headers that the
// gates look for are sent; `allow` and `trace` list header values in the order they were added.
struct TreeCase {
  std::string method;
  std::string target;
  bool user;
  bool admin;
  int status;
  std::string body;
  std::vector<std::string> allow;
  std::vector<std::string> trace;
  // What the request holds after the run, including values bound by outer routers when an inner
  // one ended in 404 or 405.
  std::string params;
};

// Copies the views into strings of their own, so the result compares directly with the string
// lists of a case and no longer depends on the response.
std::vector<std::string> Strings(const std::vector<std::string_view>& v) {
  return {v.begin(), v.end()};
}

TEST(RouterTest, ServerShapedTree) {
  // A path is taken apart router by router. For "/bots/1/co-owners/2" the root passes on
  // "/1/co-owners/2", the next router binds botID=1 and passes on "/co-owners/2", and the one
  // after that passes on "/2", which binds userID=2.
  const std::vector<TreeCase> cases = {
      {"GET", "/auth/login", false, false, 200, "login", {}, {}, ""},
      {"GET", "/auth/login?next=/x", false, false, 200, "login", {}, {}, ""},
      {"GET", "/auth/login/", false, false, 404, "404 page not found\n", {}, {}, ""},
      {"GET", "/auth/me", true, false, 200, "me", {}, {"guard"}, ""},
      {"GET", "/auth/me", false, false, 401, "", {}, {"guard"}, ""},
      // The guard wraps the GET route alone, so other methods never reach it.
      {"DELETE", "/auth/me", false, false, 405, "", {"GET"}, {}, ""},
      {"HEAD", "/auth/login", false, false, 405, "", {"GET"}, {}, ""},
      {"POST", "/auth/logout", false, false, 200, "logout", {}, {}, ""},
      {"GET", "/auth", false, false, 404, "404 page not found\n", {}, {}, ""},
      {"GET", "/", false, false, 404, "404 page not found\n", {}, {}, ""},
      {"GET", "/nope", false, false, 404, "404 page not found\n", {}, {}, ""},
      {"GET", "/authx/login", false, false, 404, "404 page not found\n", {}, {}, ""},
      {"FOO", "/auth/login", false, false, 405, "", {}, {}, ""},
      {"FOO", "/nope", false, false, 405, "", {}, {}, ""},
      {"get", "/auth/login", false, false, 405, "", {}, {}, ""},

      {"GET", "/bots/search", false, false, 200, "search", {}, {}, ""},
      {"GET", "/bots/search?q=abc&page=2", false, false, 200, "search", {}, {}, ""},
      // With a trailing slash it is no longer the search but a bot id.
      {"GET",
       "/bots/search/",
       false,
       false,
       200,
       "getBot",
       {},
       {"botctx", "cache"},
       "botID=search;"},
      {"POST", "/bots", true, false, 200, "submit", {}, {"guard"}, ""},
      {"POST", "/bots/", true, false, 200, "submit", {}, {"guard"}, ""},
      {"POST", "/bots/", false, false, 401, "", {}, {"guard"}, ""},
      {"GET", "/bots", false, false, 405, "", {"POST"}, {}, ""},
      {"GET", "/bots/", false, false, 405, "", {"POST"}, {}, ""},
      {"GET", "/bots/123", false, false, 200, "getBot", {}, {"botctx", "cache"}, "botID=123;"},
      {"GET", "/bots/123/", false, false, 200, "getBot", {}, {"botctx", "cache"}, "botID=123;"},
      {"DELETE", "/bots/123", false, false, 405, "", {"GET"}, {"botctx"}, "botID=123;"},
      // A static route that does not take the method does not end the search.
      {"POST", "/bots/search", false, false, 405, "", {"GET"}, {"botctx"}, "botID=search;"},
      {"GET",
       "/bots/123/nope",
       false,
       false,
       404,
       "404 page not found\n",
       {},
       {"botctx"},
       "botID=123;"},
      {"GET", "/bots//co-owners", false, false, 404, "404 page not found\n", {}, {}, ""},
      {"GET",
       "/bots/123/co-owners",
       true,
       false,
       200,
       "listCoOwners",
       {},
       {"botctx", "guard"},
       "botID=123;"},
      {"GET",
       "/bots/123/co-owners/",
       true,
       false,
       200,
       "listCoOwners",
       {},
       {"botctx", "guard"},
       "botID=123;"},
      {"GET", "/bots/123/co-owners", false, false, 401, "", {}, {"botctx", "guard"}, "botID=123;"},
      {"POST",
       "/bots/1/co-owners/2",
       true,
       false,
       200,
       "addCoOwner",
       {},
       {"botctx", "guard"},
       "botID=1;userID=2;"},
      {"DELETE",
       "/bots/1/co-owners/2",
       true,
       false,
       200,
       "removeCoOwner",
       {},
       {"botctx", "guard"},
       "botID=1;userID=2;"},
      // Group middlewares also run when the group ends in 405 or 404.
      {"PUT",
       "/bots/1/co-owners/2",
       true,
       false,
       405,
       "",
       {"POST", "DELETE"},
       {"botctx", "guard"},
       "botID=1;"},
      {"GET",
       "/bots/1/co-owners/2/",
       true,
       false,
       404,
       "404 page not found\n",
       {},
       {"botctx", "guard"},
       "botID=1;"},
      {"FOO", "/bots/1/co-owners/2", true, false, 405, "", {}, {}, ""},
      {"GET", "/bots/a%20b", false, false, 200, "getBot", {}, {"botctx", "cache"}, "botID=a b;"},
      // In a path "+" is itself, not a blank.
      {"GET", "/bots/a+b%21", false, false, 200, "getBot", {}, {"botctx", "cache"}, "botID=a+b!;"},
      // An encoded slash stays inside its segment.
      {"GET", "/bots/a%2Fb/", false, false, 200, "getBot", {}, {"botctx", "cache"}, "botID=a/b;"},

      {"GET", "/admin/bots", true, true, 200, "listBots", {}, {"guard", "admin"}, ""},
      {"GET", "/admin/bots/", true, true, 200, "listBots", {}, {"guard", "admin"}, ""},
      {"GET", "/admin/nope", false, false, 401, "", {}, {"guard"}, ""},
      {"GET", "/admin/nope", true, false, 403, "", {}, {"guard", "admin"}, ""},
      {"GET", "/admin/nope", true, true, 404, "404 page not found\n", {}, {"guard", "admin"}, ""},
      {"GET", "/admin", true, true, 404, "404 page not found\n", {}, {"guard", "admin"}, ""},
      {"POST", "/admin/bots", true, true, 405, "", {"GET"}, {"guard", "admin"}, ""},
      {"GET",
       "/admin/bots/9",
       true,
       true,
       200,
       "adminGetBot",
       {},
       {"guard", "admin", "botctx"},
       "botID=9;"},
      {"POST",
       "/admin/bots/9/status",
       true,
       true,
       200,
       "updateStatus",
       {},
       {"guard", "admin", "botctx"},
       "botID=9;"},
      {"GET",
       "/admin/bots/9/status",
       true,
       true,
       405,
       "",
       {"POST"},
       {"guard", "admin", "botctx"},
       "botID=9;"},
      {"POST",
       "/admin/bots/9/status/",
       true,
       true,
       404,
       "404 page not found\n",
       {},
       {"guard", "admin", "botctx"},
       "botID=9;"},
  };

  // Built once for all cases, since serving a request does not change the tree.
  Handler app = AppTree();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + (c.user ? " user" : "") + (c.admin ? " admin" : ""));
    Request req = MakeRequest(c.method, c.target);
    if (c.user) req.header.Add("X-User", "1");
    if (c.admin) req.header.Add("X-Admin", "1");
    ResponseWriter w;
    RunHandler(app, req, w);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    // Compares the order too, and an empty list demands that there is no such field. That tells an
    // unknown method, 405 without Allow, from a known one that the path does not take.
    EXPECT_THAT(Strings(w.Header().Values("Allow")), ElementsAreArray(c.allow));
    EXPECT_THAT(Strings(w.Header().Values("X-Trace")), ElementsAreArray(c.trace));
    // Read from the request and not from X-Params, because a case that ends in 401, 403, 404 or
    // 405 never reaches a Named handler.
    std::string params;
    for (const auto& [k, v] : req.path_params) params += k + "=" + v + ";";
    EXPECT_EQ(params, c.params);
  }
}

// "/y" matches no segment and notes no allowed method, so the lookup ends in the 404 branch and
// not in 405.
TEST(RouterTest, NotFoundAnswer) {
  Router r;
  r.Get("/x", Named("x"));
  Request req = MakeRequest("GET", "/y");
  ResponseWriter w;
  RunHandler(r.AsHandler(), req, w);
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Header().Get("X-Content-Type-Options"), "nosniff");
}

TEST(RouterTest, MountSeesThePathBelowIt) {
  struct Case {
    std::string target;
    int status;
    // Empty for a 404, where no mounted handler ran to set the header.
    std::string inner;  // the route path the mounted handler saw
  };
  const std::vector<Case> cases = {
      {"/m", 200, "/"},          {"/m/", 200, "/"},         {"/m/a", 200, "/a"},
      {"/m/a/b/", 200, "/a/b/"}, {"/m/a?q=1", 200, "/a"},   {"/mx", 404, ""},
      {"/t", 404, ""},           {"/t/", 200, "/"},         {"/t/a", 200, "/a"},
      {"/p/7", 200, "/"},        {"/p/7/x/y", 200, "/x/y"},
  };
  Router r;
  r.Mount("/m", Named("m"));
  // The trailing slash makes the mount leave out its own point: "/t" is 404, while "/t/" is served
  // as "/".
  r.Mount("/t/", Named("t"));
  // A mount may sit below a parameter. For "/p/7/x/y" the lookup binds id=7, stops at offset 4 and
  // hands on "/x/y".
  r.Mount("/p/{id}", Named("p"));
  Handler h = r.AsHandler();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request req = MakeRequest("GET", c.target);
    ResponseWriter w;
    RunHandler(h, req, w);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Header().Get("X-Route-Path"), c.inner);
    // The outer router's view of the path is back once the mount has answered.
    EXPECT_EQ(req.route_path, "");
  }
}

TEST(RouterTest, RoutePathRestoredWhenMountThrows) {
  Router r;
  r.Mount("/m", [](Request&, ResponseWriter&) -> boost::asio::awaitable<void> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine, so the exception comes out of the
    // awaited handler and not out of the call that creates it.
    co_return;
  });
  Request req = MakeRequest("GET", "/m/a/very/long/path/below/the/mount");
  // A route path that is already set takes precedence over the request's own path. The lookup
  // works on views into this string, which is then swapped for the inner path, so the test shows
  // that the full value returns while the exception unwinds.
  req.route_path = "/m/a/very/long/path/below/the/mount";
  ResponseWriter w;
  EXPECT_THROW(RunHandler(r.AsHandler(), req, w), std::runtime_error);
  EXPECT_EQ(req.route_path, "/m/a/very/long/path/below/the/mount");
}

TEST(RouterTest, StaticBeforeParameterWithBacktracking) {
  struct Case {
    std::string target;
    // The real 404 answer has a text body; the empty string is only a mark in this table that
    // selects the status check.
    std::string body;  // "" for 404
    std::string params;
  };
  const std::vector<Case> cases = {
      {"/a/b", "static", ""},
      {"/a/z", "param", "x=z;"},
      {"/a/b/c", "static-deep", ""},
      // "b" is static, but nothing below it takes "d": the parameter does.
      {"/a/b/d", "param-deep", "x=b;"},
      {"/a/", "", ""},  // a parameter never matches an empty segment
      {"/a//d", "", ""},
      {"/a/z/c", "", ""},
      // The parameter under "a" leads nowhere; the one at the top does, and binds alone.
      {"/a/e/f", "param-outer", "y=a;"},
  };
  Router r;
  r.Get("/a/b", Named("static"));
  r.Get("/a/{x}", Named("param"));
  r.Get("/a/b/c", Named("static-deep"));
  // Shares its parameter node with "/a/{x}". Names are stored with each endpoint, not with the
  // node.
  r.Get("/a/{x}/d", Named("param-deep"));
  // For "/a/e/f" the lookup first binds "e" under "a", finds no "f" there and drops that value
  // again. Were it kept, "y" would be paired with the wrong segment.
  r.Get("/{y}/e/f", Named("param-outer"));
  Handler h = r.AsHandler();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request req = MakeRequest("GET", c.target);
    ResponseWriter w;
    RunHandler(h, req, w);
    if (c.body.empty()) {
      EXPECT_EQ(w.Status(), 404);
    } else {
      EXPECT_EQ(w.Body(), c.body);
      EXPECT_EQ(w.Header().Get("X-Params"), c.params);
    }
  }
}

TEST(RouterTest, AllowCollectsEveryRouteThatMatchesThePath) {
  Router r;
  r.Get("/a/b", Named("static"));
  r.Post("/a/{x}", Named("param"));
  r.Delete("/a/{x}", Named("param"));
  // GET is already noted from the static "/a/b", so this second one must not add another Allow
  // value. The static node is visited first, which gives GET, POST, DELETE.
  r.Handle("GET", "/a/{x}", Named("param"));
  Request req = MakeRequest("PUT", "/a/b");
  ResponseWriter w;
  RunHandler(r.AsHandler(), req, w);
  EXPECT_EQ(w.Status(), 405);
  EXPECT_THAT(Strings(w.Header().Values("Allow")), ElementsAre("GET", "POST", "DELETE"));
  // Values are copied into the request only after a lookup succeeds, so a 405 leaves none behind,
  // although "b" was tried for "x".
  EXPECT_THAT(req.path_params, IsEmpty());
}

TEST(RouterTest, MiddlewaresRunInOrderBeforeRouting) {
  Router r;
  r.Use(Trace("one"));
  r.Use(Trace("two"));
  r.Get("/", Named("root"));
  Handler h = r.AsHandler();
  // The second target has no route; its trace must be the same, since the chain runs before the
  // lookup.
  for (std::string target : {"/", "/missing"}) {
    SCOPED_TRACE(target);
    Request req = MakeRequest("GET", target);
    ResponseWriter w;
    RunHandler(h, req, w);
    EXPECT_THAT(Strings(w.Header().Values("X-Trace")), ElementsAre("one", "two"));
  }
}

}  // namespace
}  // namespace botshelf::http
