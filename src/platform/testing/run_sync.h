#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace botshelf::testing {

// Runs one awaitable to completion on an io_context of its own and returns its value. Meant
// for tests: RunSync(queries.GetBot({}, "1")). Temporaries of the calling expression outlive
// the run, so passing parameter records in place is safe.
template <class T>
T RunSync(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace botshelf::testing
