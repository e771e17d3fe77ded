#pragma once

#include <concepts>
#include <string>
#include <string_view>

// Message building for this module's sources (the standard library here has no <format>).
namespace botshelf::pg::detail {

inline void Append(std::string& s, std::string_view v) { s += v; }
inline void Append(std::string& s, const char* v) { s += v ? v : ""; }
inline void Append(std::string& s, char c) { s += c; }
template <std::integral I>
  requires(!std::same_as<I, char> && !std::same_as<I, bool>)
void Append(std::string& s, I v) {
  s += std::to_string(v);
}

template <class... A>
std::string Cat(const A&... a) {
  std::string s;
  (Append(s, a), ...);
  return s;
}

}  // namespace botshelf::pg::detail
