#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace botshelf::errors {

// An error value. A default-constructed Error is "no error"; every other Error carries a
// message and optionally the error it wraps. Errors compare by identity: two errors are the
// same when they share one origin, which is how named errors are recognised through wrapping.
class Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string message);
  // A new error with `message` as its whole text that keeps `cause` recognisable (errors::Is).
  static Error Wrap(Error cause, std::string message);
  // A new error with a machine-readable code (for instance a PostgreSQL SQLSTATE).
  static Error WithCode(std::string message, std::string code);

  explicit operator bool() const { return impl_ != nullptr; }
  const std::string& Message() const;
  // The first non-empty code along the wrap chain, or "".
  std::string_view Code() const;
  // The wrapped error, or no error.
  Error Cause() const;

  // Identity, not text.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl {
    std::string message;
    std::string code;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// True when `target` is `err` or any error that `err` wraps.
bool Is(const Error& err, const Error& target);

// Shorthand for the wrapping idiom "prefix: cause".
inline Error Wrap(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.Message();
  return Error::Wrap(std::move(cause), std::move(text));
}

inline Error New(std::string message) { return Error::New(std::move(message)); }

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}

// The system's text for an errno value, with its first letter in lower case so that it reads
// on after a colon: "no such file or directory".
std::string ErrnoText(int err);

}  // namespace botshelf::errors
