// Pattern routing over a segment tree. The tree is built once at start-up; a lookup walks it
// over views of the path and allocates nothing until the chosen route's parameters are bound.
#include "platform/http/router.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace botshelf::http {
namespace {

// The methods a router knows; anything else is refused before routing.
constexpr std::array<std::string_view, 9> kMethods = {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS",
                                                      "PATCH",   "POST",   "PUT", "TRACE"};

int MethodIndex(std::string_view method) {
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i] == method) return static_cast<int>(i);
  }
  return -1;
}

// Parameters one router binds along one path; patterns with more are refused when registered.
constexpr std::size_t kMaxParams = 32;

// A malformed pattern is a programming error found at start-up, before anything listens.
[[noreturn]] void BadPattern(std::string_view what, std::string_view pattern) {
  std::fprintf(stderr, "router: %.*s: \"%.*s\"\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(pattern.size()), pattern.data());
  std::abort();
}

bool IsParam(std::string_view seg) {
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

// The segments of a pattern that starts with "/": "/" is one empty segment, "/a/" is "a" and "".
std::vector<std::string_view> SplitPattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') BadPattern("pattern must begin with '/'", pattern);
  std::vector<std::string_view> segs;
  std::size_t start = 1;
  while (true) {
    std::size_t end = pattern.find('/', start);
    std::string_view seg = pattern.substr(start, end == std::string_view::npos ? end : end - start);
    bool braces = seg.find_first_of("{}") != std::string_view::npos;
    if (braces && !IsParam(seg)) BadPattern("a parameter must be a whole segment", pattern);
    if (IsParam(seg) &&
        seg.substr(1, seg.size() - 2).find_first_of("{}") != std::string_view::npos) {
      BadPattern("malformed parameter", pattern);
    }
    segs.push_back(seg);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return segs;
}

std::string DecodeParam(std::string_view raw) {
  if (raw.find('%') == std::string_view::npos) return std::string(raw);
  if (auto decoded = PercentDecode(raw, false)) return std::move(*decoded);
  return std::string(raw);
}

boost::asio::awaitable<void> Done() { co_return; }

}  // namespace

struct Router::Impl {
  struct Endpoint {
    int method;
    Handler handler;
    std::vector<std::string> params;
  };
  struct MountPoint {
    Handler handler;
    std::vector<std::string> params;
    bool exact;  // also takes the mount point itself, not only what lies below it
  };
  struct Node {
    std::vector<std::pair<std::string, std::unique_ptr<Node>>> statics;
    std::unique_ptr<Node> param;
    std::vector<Endpoint> endpoints;  // in registration order, which is also the Allow order
    std::optional<MountPoint> mount;
  };

  // The outcome of one lookup: the handler and its parameter values, or the methods that
  // routes matching the path would have accepted.
  struct Match {
    const Handler* handler = nullptr;
    const std::vector<std::string>* names = nullptr;
    std::array<std::string_view, kMaxParams> values;
    std::size_t count = 0;
    std::size_t rest = std::string_view::npos;  // for a mount: where the path below it starts
    std::array<uint8_t, kMethods.size()> allowed;
    std::size_t allowed_count = 0;
    uint32_t allowed_mask = 0;

    void Allow(int method) {
      if (allowed_mask & (1u << method)) return;
      allowed_mask |= 1u << method;
      allowed[allowed_count++] = static_cast<uint8_t>(method);
    }
  };

  std::vector<Middleware> middlewares;
  Node root;

  // The node that `segs` lead to from the root, created as needed; also the names of the
  // parameters on the way.
  Node& Walk(const std::vector<std::string_view>& segs, std::vector<std::string>& names,
             std::string_view pattern) {
    Node* n = &root;
    for (std::string_view seg : segs) {
      if (IsParam(seg)) {
        names.emplace_back(seg.substr(1, seg.size() - 2));
        if (!n->param) n->param = std::make_unique<Node>();
        n = n->param.get();
        continue;
      }
      Node* next = nullptr;
      for (auto& [text, child] : n->statics) {
        if (text == seg) next = child.get();
      }
      if (!next) {
        n->statics.emplace_back(std::string(seg), std::make_unique<Node>());
        next = n->statics.back().second.get();
      }
      n = next;
    }
    if (names.size() > kMaxParams) BadPattern("too many parameters", pattern);
    return *n;
  }

  // Depth first: the static child, then the parameter, then a mount at this node. A route
  // that matches the path but not the method does not end the search; it only notes its
  // methods for a 405 should nothing else match.
  static bool Find(const Node& n, std::string_view path, std::size_t pos, int method, Match& m) {
    if (pos == path.size()) {
      for (const auto& e : n.endpoints) {
        if (e.method == method) {
          m.handler = &e.handler;
          m.names = &e.params;
          return true;
        }
      }
      for (const auto& e : n.endpoints) m.Allow(e.method);
      if (n.mount && n.mount->exact) {
        m.handler = &n.mount->handler;
        m.names = &n.mount->params;
        m.rest = pos;
        return true;
      }
      return false;
    }
    // path[pos] is the "/" before the next segment.
    std::size_t start = pos + 1;
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    for (const auto& [text, child] : n.statics) {
      if (text == seg) {
        if (Find(*child, path, end, method, m)) return true;
        break;
      }
    }
    if (n.param && !seg.empty() && m.count < kMaxParams) {
      m.values[m.count++] = seg;
      if (Find(*n.param, path, end, method, m)) return true;
      --m.count;
    }
    if (n.mount) {
      m.handler = &n.mount->handler;
      m.names = &n.mount->params;
      m.rest = pos;
      return true;
    }
    return false;
  }

  static boost::asio::awaitable<void> CallMount(const Handler& h, Request& req, ResponseWriter& w,
                                                std::string outer) {
    // Puts the outer router's view of the path back, also when the mounted handler throws.
    struct Restore {
      Request& req;
      std::string& outer;
      ~Restore() { req.route_path.swap(outer); }
    } restore{req, outer};
    co_await h(req, w);
  }

  // Not a coroutine: the lookup runs when the awaitable is made, and a matched route's own
  // awaitable is handed back as it is, so plain routes cost no extra frame.
  boost::asio::awaitable<void> Serve(Request& req, ResponseWriter& w) const {
    int method = MethodIndex(req.method);
    if (method < 0) {
      w.WriteHeader(405);
      return Done();
    }
    std::string_view path = req.route_path.empty() ? req.Path() : std::string_view(req.route_path);
    if (path.empty()) path = "/";
    Match m;
    if (path.front() != '/' || !Find(root, path, 0, method, m)) {
      if (m.allowed_count > 0) {
        for (std::size_t i = 0; i < m.allowed_count; ++i)
          w.Header().Add("Allow", kMethods[m.allowed[i]]);
        w.WriteHeader(405);
      } else {
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        w.Header().Set("X-Content-Type-Options", "nosniff");
        w.WriteHeader(404);
        w.Write("404 page not found\n");
      }
      return Done();
    }
    for (std::size_t i = 0; i < m.count; ++i) {
      req.path_params.emplace_back((*m.names)[i], DecodeParam(m.values[i]));
    }
    if (m.rest == std::string_view::npos) return (*m.handler)(req, w);

    // `path` may point into route_path, so the new value is built before the swap.
    std::string_view rest = path.substr(m.rest);
    std::string inner(rest.empty() ? std::string_view("/") : rest);
    inner.swap(req.route_path);
    return CallMount(*m.handler, req, w, std::move(inner));
  }
};

Router::Router() : impl_(std::make_shared<Impl>()) {}

void Router::Use(Middleware mw) { impl_->middlewares.push_back(std::move(mw)); }

void Router::Handle(std::string_view method, std::string_view pattern, Handler h) {
  int m = MethodIndex(method);
  if (m < 0) BadPattern("unsupported method", method);
  auto segs = SplitPattern(pattern);
  std::vector<std::string> names;
  Impl::Node& n = impl_->Walk(segs, names, pattern);
  for (auto& e : n.endpoints) {
    if (e.method == m) {
      e.handler = std::move(h);
      e.params = std::move(names);
      return;
    }
  }
  n.endpoints.push_back({m, std::move(h), std::move(names)});
}

void Router::Mount(std::string_view pattern, Handler h) {
  // "/x" takes "/x", "/x/" and below; "/x/" takes only "/x/" and below.
  bool exact = true;
  std::vector<std::string_view> segs;
  if (!pattern.empty()) {
    segs = SplitPattern(pattern);
    if (segs.back().empty()) {
      segs.pop_back();
      exact = false;
    }
  }
  std::vector<std::string> names;
  Impl::Node& n = impl_->Walk(segs, names, pattern);
  n.mount = Impl::MountPoint{std::move(h), std::move(names), exact};
}

void Router::Route(std::string_view pattern, const std::function<void(Router&)>& fill) {
  Router sub;
  fill(sub);
  Mount(pattern, sub.AsHandler());
}

Handler Router::AsHandler() const {
  Handler dispatch = [impl = impl_](Request& req, ResponseWriter& w) {
    return impl->Serve(req, w);
  };
  return Chain(impl_->middlewares, std::move(dispatch));
}

}  // namespace botshelf::http
