#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "platform/errors/errors.h"

// Fills the fields of a record from environment variables. A record describes its fields with
// a static table, in declaration order:
//
//   struct ServerConfig {
//     int64_t Port = 0;
//     std::string Address;
//     static std::span<const env::Field> EnvFields();
//   };
//   std::span<const env::Field> ServerConfig::EnvFields() {
//     static const env::Field fields[] = {
//         env::Var<&ServerConfig::Port>("Port", "PORT,default=8080"),
//         env::Var<&ServerConfig::Address>("Address", "ADDRESS,default=127.0.0.1"),
//     };
//     return fields;
//   }
//
// A leaf field's annotation is "NAME[,required][,default=VALUE]" ("-" skips the field; an
// empty NAME means the declared name). A nested record's annotation is the prefix of its
// members' variables; a nested record without one is not visited.
namespace botshelf::env {

enum class Kind { kText, kInt64, kBool, kDuration, kRecord, kUnsupported };

struct Field;

template <class T>
concept Described = std::is_class_v<T> && requires {
  { T::EnvFields() } -> std::convertible_to<std::span<const Field>>;
};

struct Field {
  std::string_view name;  // the declared name
  Kind kind = Kind::kUnsupported;
  std::string type_name;  // printed for a field of an unsupported kind
  std::string_view tag;   // the annotation text
  bool has_tag = false;
  bool is_public = true;

  // Leaf kinds: store a converted value (the std::string, int64_t, bool or
  // std::chrono::nanoseconds that `kind` names) into the field of `record`.
  void (*store)(void* record, const void* value) = nullptr;
  // Nested records: the member inside `record`, and its own description.
  void* (*member)(void* record) = nullptr;
  std::span<const Field> (*fields)() = nullptr;
};

namespace detail {

template <class T>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Class = C;
  using Type = M;
};

template <class T>
inline constexpr bool kIsSigned64 =
    std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) == 8 && !std::is_same_v<T, char>;

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

std::string Demangle(const char* name);

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, char>) {
    return "char";
  } else if constexpr (std::is_integral_v<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8) + "_t";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "std::string";
  } else if constexpr (IsVector<T>::value) {
    return "std::vector<" + TypeName<typename T::value_type>() + ">";
  } else if constexpr (std::is_pointer_v<T>) {
    return TypeName<std::remove_pointer_t<T>>() + "*";
  } else {
    return Demangle(typeid(T).name());
  }
}

// The kind of a value given to Load that is not a described record, as the input error
// names it.
template <class T>
std::string_view KindName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<U>) {
    return std::is_signed_v<U> ? "int" : "uint";
  } else if constexpr (std::is_floating_point_v<U>) {
    return "float";
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                       std::is_same_v<std::remove_extent_t<U>, char> ||
                       std::is_same_v<std::remove_extent_t<U>, const char>) {
    return "string";
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return "invalid";
  } else if constexpr (std::is_pointer_v<U>) {
    return "pointer";
  } else if constexpr (std::is_array_v<U>) {
    return "array";
  } else if constexpr (IsVector<U>::value) {
    return "vector";
  } else if constexpr (IsMap<U>::value) {
    return "map";
  } else if constexpr (std::is_enum_v<U>) {
    return "enum";
  } else if constexpr (std::is_function_v<U>) {
    return "function";
  } else {
    return "struct";
  }
}

}  // namespace detail

// Describes the member `M` (a pointer to member) under its declared name, with or without an
// annotation. The kind follows the member's type: std::string, a signed 64-bit integer, bool,
// std::chrono::nanoseconds, or a described record; any other type is unsupported.
template <auto M>
Field Var(std::string_view name, std::optional<std::string_view> tag = std::nullopt) {
  using Info = detail::MemberOf<decltype(M)>;
  using C = typename Info::Class;
  using T = typename Info::Type;
  Field f;
  f.name = name;
  f.has_tag = tag.has_value();
  f.tag = tag.value_or("");
  if constexpr (std::is_same_v<T, std::string>) {
    f.kind = Kind::kText;
    f.store = [](void* r, const void* v) {
      static_cast<C*>(r)->*M = *static_cast<const std::string*>(v);
    };
  } else if constexpr (std::is_same_v<T, bool>) {
    f.kind = Kind::kBool;
    f.store = [](void* r, const void* v) { static_cast<C*>(r)->*M = *static_cast<const bool*>(v); };
  } else if constexpr (detail::kIsSigned64<T>) {
    f.kind = Kind::kInt64;
    f.store = [](void* r, const void* v) {
      static_cast<C*>(r)->*M = static_cast<T>(*static_cast<const int64_t*>(v));
    };
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    f.kind = Kind::kDuration;
    f.store = [](void* r, const void* v) {
      static_cast<C*>(r)->*M = *static_cast<const std::chrono::nanoseconds*>(v);
    };
  } else if constexpr (Described<T>) {
    f.kind = Kind::kRecord;
    f.member = [](void* r) -> void* { return &(static_cast<C*>(r)->*M); };
    f.fields = [] { return std::span<const Field>(T::EnvFields()); };
  } else {
    f.kind = Kind::kUnsupported;
    f.type_name = detail::TypeName<T>();
  }
  return f;
}

// A field that the loader leaves alone, as it does every private field.
inline Field Private(Field f) {
  f.is_public = false;
  return f;
}

// What Load was given, when that is decided at run time: a described record, or anything
// else, which Load rejects.
class Target {
 public:
  Target() : what_("invalid") {}
  template <class T>
  Target(T* p) {
    if constexpr (Described<T>) {
      if (p == nullptr) {
        // It refers to nothing, and nothing is the kind called "invalid".
        what_ = "pointer to invalid";
      } else {
        record_ = const_cast<std::remove_cv_t<T>*>(p);
        fields_ = [] { return std::span<const Field>(T::EnvFields()); };
      }
    } else if constexpr (std::is_same_v<std::remove_cv_t<T>, char>) {
      what_ = "string";
    } else {
      what_ = "pointer to " + std::string(detail::KindName<T>());
    }
  }
  template <class T>
    requires(!std::is_pointer_v<std::decay_t<T>> && !std::is_same_v<std::decay_t<T>, Target>)
  Target(const T&) : what_(detail::KindName<T>()) {}

  void* record() const { return record_; }
  std::span<const Field> fields() const { return fields_ ? fields_() : std::span<const Field>(); }
  // The kind of what was given, for the input error.
  const std::string& what() const { return what_; }

 private:
  void* record_ = nullptr;
  std::span<const Field> (*fields_)() = nullptr;
  std::string what_;
};

// The problems found while filling a record, in the order the fields were visited.
class Errors {
 public:
  void Add(errors::Error e) { list_.push_back(std::move(e)); }
  const std::vector<errors::Error>& List() const { return list_; }
  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }
  // "env: N errors occurred:" and one line "  - problem" per problem, without a final
  // line feed.
  std::string Message() const;
  errors::Error AsError() const { return errors::New(Message()); }

 private:
  std::vector<errors::Error> list_;
};

// Fills a record from the process environment. Fails with a plain error when `target` is not
// a record, otherwise with the text of the Errors list when any field could not be settled;
// `problems`, when given, receives that list. Fields that were settled stay written.
errors::Status Load(Target target, Errors* problems = nullptr);

template <Described T>
errors::Status Load(T& record, Errors* problems = nullptr) {
  return Load(Target(&record), problems);
}

// Go-style duration text: an optional sign, then one or more numbers with optional
// fractions, each followed by a unit (ns, us, µs, μs, ms, s, m, h); "0" alone is zero.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace botshelf::env
