#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/http/handler.h"

namespace botshelf::http {

// A pattern router. Patterns are made of "/"-separated segments; a segment "{name}" matches
// one path segment and binds it as a path parameter. A static segment is preferred to a
// parameter at the same place, and the parameter is tried when the static choice leads
// nowhere.
//
// Answers of its own: 404 "404 page not found\n" (text/plain, nosniff) when no route matches
// the path; 405 with one Allow header per accepted method when a route matches but not the
// method; 405 without Allow for a method outside the standard nine.
//
// Build the whole tree at start-up, then take AsHandler(); the tree is read-only afterwards.
class Router {
 public:
  Router();

  // Runs for every request that enters this router, before it looks for a route, so also for
  // requests that end in 404 or 405 here. Middlewares run in the order they were added.
  void Use(Middleware mw);

  void Handle(std::string_view method, std::string_view pattern, Handler h);
  void Get(std::string_view pattern, Handler h) { Handle("GET", pattern, std::move(h)); }
  void Post(std::string_view pattern, Handler h) { Handle("POST", pattern, std::move(h)); }
  void Delete(std::string_view pattern, Handler h) { Handle("DELETE", pattern, std::move(h)); }

  // `h` receives `pattern`, `pattern` followed by "/", and every path below it; it sees "/"
  // for the first two and "/" followed by the rest for the others.
  void Mount(std::string_view pattern, Handler h);
  // A sub-router mounted at `pattern`, filled in by `fill`.
  void Route(std::string_view pattern, const std::function<void(Router&)>& fill);

  // The router, middlewares included, as a handler. The handler keeps the tree alive.
  Handler AsHandler() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace botshelf::http
