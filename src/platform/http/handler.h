#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace botshelf::http {

// A handler is a coroutine over one request and its response. Handlers and middlewares are
// built at start-up and live as long as the process, so coroutine lambdas may capture state.
using Handler = std::function<boost::asio::awaitable<void>(Request&, ResponseWriter&)>;
using Middleware = std::function<Handler(Handler next)>;

// A handler that calls a const member coroutine of `self`, which must outlive it.
template <class Self>
Handler Method(const Self* self,
               boost::asio::awaitable<void> (Self::*fn)(Request&, ResponseWriter&) const) {
  return [self, fn](Request& r, ResponseWriter& w) { return (self->*fn)(r, w); };
}

// Wraps `h` in the middlewares, the first being the outermost.
Handler Chain(const std::vector<Middleware>& mws, Handler h);

}  // namespace botshelf::http
