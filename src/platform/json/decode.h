#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/errors/errors.h"

// Decoding JSON onto records described by a table of fields.
//
// A record lists its fields once, in declaration order:
//
//   struct UpdateBotStatusRequest {
//     db::BotStatus NewStatus;
//     static std::span<const json::Field<UpdateBotStatusRequest>> Fields() {
//       static const json::Field<UpdateBotStatusRequest> kFields[] = {
//           {"NewStatus", "new_status", &UpdateBotStatusRequest::NewStatus},
//       };
//       return kFields;
//     }
//   };
//
// and is then read with json::Decode(text, rec). The same table serves the XML and form
// decoders, which match the record's field names ("NewStatus") instead of the JSON keys.
//
// Rules of Decode:
// - Only the first JSON value of the text is read; whatever follows it is ignored.
// - Empty (or all-blank) text fails with "EOF"; malformed JSON fails with the parser's message.
// - The value must be an object (or null, which changes nothing).
// - A key is matched to a field's JSON key exactly first, otherwise ignoring ASCII letter case
//   (the first such field in table order); keys that match nothing are ignored.
// - When a key occurs twice, the later value wins. A list field takes the later array whole.
// - null leaves the field as it was, for every kind of field.
// - A value of the wrong JSON type fails, e.g.
//   json: cannot decode number into field "id" of type string
// - Integers must be whole numbers (no fraction, no exponent) within the field's range.
// - Invalid UTF-8 inside strings is kept as U+FFFD, one per invalid byte.
// On failure the record may be partly filled; callers discard it.
namespace botshelf::json {

// The kinds of fields a record may have.
enum class Kind : uint8_t {
  kString,      // std::string
  kBool,        // bool
  kInt32,       // int32_t
  kInt64,       // int64_t
  kOptString,   // std::optional<std::string>
  kStringList,  // std::vector<std::string>
  kText,        // a text wrapper, filled through a setter from a JSON string
};

// The short type name used in decoding messages ("string", "bool", "int32", ...).
std::string_view KindName(Kind kind);

// A wrapper around text: either a type with a public `std::string value` member, or one that
// can be made from a std::string (e.g. a class with an explicit constructor from text).
template <class M>
concept TextWrapper =
    (requires(M m) {
      { m.value } -> std::same_as<std::string&>;
    }) || (std::constructible_from<M, std::string> && std::is_move_assignable_v<M> &&
           !std::same_as<M, std::string> && !std::same_as<M, std::optional<std::string>>);

// One field of one record instance, as the type-independent decoders see it.
struct Slot {
  std::string_view name;  // the record's field name, e.g. "CoOwners"
  std::string_view key;   // the JSON key, e.g. "co_owners"
  Kind kind;
  void* where;  // the member itself (kText: the record)
  // kText only: stores `text` into the record.
  void (*set_text)(const void* field, void* record, std::string&& text) = nullptr;
  const void* field = nullptr;  // kText only: the Field<T> that owns the setter
};

template <class T>
class Field {
 public:
  using Setter = std::function<void(T&, std::string&&)>;

  Field(std::string_view name, std::string_view key, std::string T::*m)
      : name_(name), key_(key), kind_(Kind::kString), member_(m) {}
  Field(std::string_view name, std::string_view key, bool T::*m)
      : name_(name), key_(key), kind_(Kind::kBool), member_(m) {}
  Field(std::string_view name, std::string_view key, int32_t T::*m)
      : name_(name), key_(key), kind_(Kind::kInt32), member_(m) {}
  Field(std::string_view name, std::string_view key, int64_t T::*m)
      : name_(name), key_(key), kind_(Kind::kInt64), member_(m) {}
  Field(std::string_view name, std::string_view key, std::optional<std::string> T::*m)
      : name_(name), key_(key), kind_(Kind::kOptString), member_(m) {}
  Field(std::string_view name, std::string_view key, std::vector<std::string> T::*m)
      : name_(name), key_(key), kind_(Kind::kStringList), member_(m) {}
  template <TextWrapper M>
  Field(std::string_view name, std::string_view key, M T::*m)
      : name_(name), key_(key), kind_(Kind::kText), member_(Setter([m](T& rec, std::string&& s) {
          if constexpr (requires(M w) {
                          { w.value } -> std::same_as<std::string&>;
                        }) {
            (rec.*m).value = std::move(s);
          } else {
            rec.*m = M(std::move(s));
          }
        })) {}
  // Any other field read from a JSON string.
  Field(std::string_view name, std::string_view key, Setter set)
      : name_(name), key_(key), kind_(Kind::kText), member_(std::move(set)) {}

  Slot Locate(T& rec) const {
    Slot s{name_, key_, kind_, nullptr};
    std::visit(
        [&](const auto& m) {
          if constexpr (std::is_same_v<std::decay_t<decltype(m)>, Setter>) {
            s.where = &rec;
            s.set_text = &Field::SetText;
            s.field = this;
          } else {
            s.where = &(rec.*m);
          }
        },
        member_);
    return s;
  }

 private:
  static void SetText(const void* field, void* record, std::string&& text) {
    const auto& self = *static_cast<const Field*>(field);
    std::get<Setter>(self.member_)(*static_cast<T*>(record), std::move(text));
  }

  std::string_view name_;
  std::string_view key_;
  Kind kind_;
  std::variant<std::string T::*, bool T::*, int32_t T::*, int64_t T::*,
               std::optional<std::string> T::*, std::vector<std::string> T::*, Setter>
      member_;
};

// A record that lists its own fields.
template <class T>
concept Record = requires {
  { T::Fields() } -> std::convertible_to<std::span<const Field<T>>>;
};

// The slots of one record instance, in table order.
template <class T>
std::vector<Slot> Slots(T& rec, std::span<const Field<T>> fields) {
  std::vector<Slot> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back(f.Locate(rec));
  return out;
}

// Decodes the first JSON value of `text` onto the slots (the rules above).
errors::Status DecodeSlots(std::string_view text, std::span<const Slot> slots);

template <class T>
errors::Status Decode(std::string_view text, T& out, std::span<const Field<T>> fields) {
  auto slots = Slots(out, fields);
  return DecodeSlots(text, slots);
}

template <Record T>
errors::Status Decode(std::string_view text, T& out) {
  return Decode(text, out, std::span<const Field<T>>(T::Fields()));
}

// Stores text into a slot, for decoders whose values are text (XML, forms). A string or text
// field takes the text as it is; an optional string becomes present; a list gets the text
// appended; a bool takes 1, t, T, TRUE, true, True, 0, f, F, FALSE, false or False; an integer
// takes an optional sign and decimal digits within its range. For bools and integers blanks
// around the text are ignored and empty text gives false or 0.
// Fails with a message naming the field by its record name, also for text that is not
// valid UTF-8.
errors::Status SetText(const Slot& slot, std::string text);

}  // namespace botshelf::json
