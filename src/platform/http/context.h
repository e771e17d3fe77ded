#pragma once

#include <any>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

namespace botshelf::http {

// A typed key for per-request values. Keys are told apart by identity, so two modules that
// name a key alike never collide. Define keys as namespace-scope `inline const` objects.
template <class T>
class ContextKey {
 public:
  explicit constexpr ContextKey(std::string_view name) : name_(name) {}

 private:
  std::string_view name_;
};

// What travels with one request: the cancellation signal (stopped when the client goes away)
// and the typed values that middlewares attach. Owned by the request; never shared.
class Context {
 public:
  Context() = default;
  explicit Context(std::stop_token token) : token_(std::move(token)) {}

  const std::stop_token& StopToken() const { return token_; }
  bool Cancelled() const { return token_.stop_requested(); }
  void SetStopToken(std::stop_token token) { token_ = std::move(token); }
  // Ready for the next request on the same connection: no values, a new signal, and the
  // storage kept.
  void Reset(std::stop_token token) {
    token_ = std::move(token);
    values_.clear();
  }

  template <class T>
  void Set(const ContextKey<T>& key, T value) {
    for (auto& [k, v] : values_) {
      if (k == &key) {
        v = std::move(value);
        return;
      }
    }
    values_.emplace_back(&key, std::any(std::move(value)));
  }

  // The value stored under `key`, or nullptr.
  template <class T>
  const T* Get(const ContextKey<T>& key) const {
    for (const auto& [k, v] : values_) {
      if (k == &key) return std::any_cast<T>(&v);
    }
    return nullptr;
  }

 private:
  std::stop_token token_;
  std::vector<std::pair<const void*, std::any>> values_;
};

}  // namespace botshelf::http
