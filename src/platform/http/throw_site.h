#pragma once

#include <optional>

#include <boost/stacktrace/stacktrace.hpp>

// Where an exception was thrown. By the time a catch block runs, the frames between the throw
// and the catch have been unwound, so the recoverer's report takes the stack recorded at the
// throw instead.
namespace botshelf::http::detail {

// The stack of the latest throws of `object` on this thread, from the throw expression
// outwards; none when it was thrown elsewhere (another thread, or before too many other
// throws on this one).
std::optional<boost::stacktrace::stacktrace> ThrowSite(const void* object);

}  // namespace botshelf::http::detail
