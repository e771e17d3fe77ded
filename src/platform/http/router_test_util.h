/*
 * Builds requests and runs handlers without a socket or server, for tests that inspect the request
 * and response afterwards.
 */
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/handler.h"

namespace botshelf::http::testutil {

inline Request MakeRequest(
    std::string method, std::string target,
    std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}) {
  // The route path is left unset, so a router starts from the request's own path.
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.version = "HTTP/1.1";
  for (const auto& [name, value] : headers) req.header.Add(name, value);
  return req;
}

// Runs `h` over one request to completion; an exception that escapes it is rethrown here.
inline void RunHandler(const Handler& h, Request& req, ResponseWriter& w) {
  boost::asio::io_context io;
  std::exception_ptr escaped;
  boost::asio::co_spawn(io, h(req, w), [&](std::exception_ptr e) { escaped = e; });
  // Returns once no work is left, so the completion callback has stored any exception before
  // `escaped` is read.
  io.run();
  if (escaped) std::rethrow_exception(escaped);
}

}  // namespace botshelf::http::testutil
