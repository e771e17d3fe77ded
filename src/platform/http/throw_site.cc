#include "platform/http/throw_site.h"

#include <dlfcn.h>

#include <array>
#include <cstddef>
#include <cstdlib>

#include <boost/stacktrace/safe_dump_to.hpp>

namespace botshelf::http::detail {
namespace {

// A few throws are kept, so that one caught and handled on the way (in a destructor, or by
// code that throws another) does not push out the one that reaches the recoverer.
constexpr std::size_t kKept = 4;
constexpr std::size_t kFrames = 64;

struct Thrown {
  const void* object = nullptr;
  std::size_t count = 0;  // frames stored, with the terminating null one
  std::array<void*, kFrames> frames;
};

struct Recent {
  std::array<Thrown, kKept> thrown;
  std::size_t next = 0;
};

thread_local Recent recent;

// Allocates nothing and throws nothing: it runs at every throw, bad_alloc's included. Not
// inlined, so that the frames it skips are its own and the hook's.
[[gnu::noinline]] void Record(const void* object) noexcept {
  Thrown& t = recent.thrown[recent.next];
  recent.next = (recent.next + 1) % kKept;
  t.object = object;
  // Skips this function and the hook, so the stack starts at the throw expression.
  t.count = boost::stacktrace::safe_dump_to(2, t.frames.data(), sizeof t.frames);
}

}  // namespace

std::optional<boost::stacktrace::stacktrace> ThrowSite(const void* object) {
  for (std::size_t i = 1; i <= kKept; ++i) {
    const Thrown& t = recent.thrown[(recent.next + kKept - i) % kKept];
    if (t.object == object && t.count > 0) {
      return boost::stacktrace::stacktrace::from_dump(t.frames.data(), t.count * sizeof(void*));
    }
  }
  return std::nullopt;
}

}  // namespace botshelf::http::detail

// Every throw expression of the process calls this; it notes the stack and hands over to the
// C++ runtime's own, which it finds next in the symbol search order. The type is declared as
// the compiler declares it implicitly for a throw expression.
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static const Throw runtime = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  if (runtime == nullptr) std::abort();
  botshelf::http::detail::Record(object);
  runtime(object, type, destroy);
  __builtin_unreachable();
}
