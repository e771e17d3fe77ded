#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/ascii.h"

namespace botshelf::http {

// Header fields in arrival (or insertion) order; names compare without regard to case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value for `name`, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every field named `name` with one field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }
  // Also gives the fields' room back when it has grown past `keep` fields.
  void Clear(std::size_t keep) {
    if (fields_.capacity() > keep) {
      std::vector<Field>().swap(fields_);
    } else {
      fields_.clear();
    }
  }

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// How header names compare.
using ascii::EqualFold;

}  // namespace botshelf::http
