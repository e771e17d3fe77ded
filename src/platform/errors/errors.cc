/*
 * Builds errors as immutable nodes held by shared pointers, each pointing to its cause, so copies
 * share a node and comparing pointers compares identity.
 */
#include "platform/errors/errors.h"

#include <cctype>
#include <cstring>

namespace botshelf::errors {

namespace {
// Message() returns a reference, so "no error" needs a string that outlives the call.
const std::string kEmpty;
}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), {}, nullptr}));
}

Error Error::Wrap(Error cause, std::string message) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), {}, std::move(cause.impl_)}));
}

Error Error::WithCode(std::string message, std::string code) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), std::move(code), nullptr}));
}

const std::string& Error::Message() const { return impl_ ? impl_->message : kEmpty; }

std::string_view Error::Code() const {
  // Outermost first, so a wrapper's own code hides that of its cause. The view lasts while some
  // Error holds the node.
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
    if (!p->code.empty()) return p->code;
  }
  return {};
}

Error Error::Cause() const { return impl_ ? Error(impl_->cause) : Error(); }

bool Is(const Error& err, const Error& target) {
  // The loop stops before the null end of the chain, so this case is decided here.
  if (!target) return !err;
  for (Error e = err; e; e = e.Cause()) {
    if (e == target) return true;
  }
  return false;
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace botshelf::errors
