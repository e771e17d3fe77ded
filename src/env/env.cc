/*
 * Walks a record's field table and fills its fields from environment variables. Load starts Visit
 * with an empty prefix; Visit recurses into tagged nested records, lengthening the prefix, and
 * hands other public fields to LoadLeaf, which reads the annotation, picks a value and converts it
 * for the field's store function. Problems are collected in one Errors list, so a bad field does
 * not stop the ones after it.
 */
#include "env/env.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "console/quote.h"
#include "platform/ascii.h"

namespace botshelf::env {

namespace {

errors::Error ParseProblem(const std::string& var, std::string_view value, std::string_view as) {
  std::string text = "env: " + var + "=";
  console::AppendQuoted(text, value);
  text += " cannot be parsed as ";
  text += as;
  return errors::New(std::move(text));
}

// Returns at least one part, even for empty text, so LoadLeaf may use parts[0]. The parts are
// views into s.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Settles one leaf field; returns the problem, if any.
errors::Error LoadLeaf(void* record, const Field& f, const std::string& prefix) {
  const auto parts = Split(f.tag, ',');
  if (parts[0] == "-") return {};
  const std::string_view name = parts[0].empty() ? f.name : parts[0];

  bool required = false;
  std::string_view fallback;
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] == "required") {
      required = true;
    } else if (parts[i].starts_with("default=")) {
      fallback = parts[i].substr(8);
    } else {
      // A default cannot hold a comma: in HOSTS,default=a,b the b becomes a part of its own and
      // ends here.
      return errors::New("env: unknown tag: " + std::string(parts[i]));
    }
  }

  const std::string var = prefix + std::string(name);
  std::string value;
  // A variable that is set but empty counts as set, so neither the default nor required applies.
  if (const char* set = std::getenv(var.c_str())) {
    value = set;
  } else if (!fallback.empty()) {
    value = fallback;
  } else if (required) {
    return errors::New("env: " + var + " is required but not set");
  } else {
    // The field keeps the value it had before Load.
    return {};
  }

  switch (f.kind) {
    case Kind::kText:
      f.store(record, &value);
      return {};
    case Kind::kBool: {
      auto b = ascii::ParseBoolWord(value);
      if (!b) return ParseProblem(var, value, "bool");
      f.store(record, &*b);
      return {};
    }
    case Kind::kInt64: {
      auto i = ascii::ParseInt64(value);
      if (!i) return ParseProblem(var, value, "int");
      f.store(record, &*i);
      return {};
    }
    case Kind::kDuration: {
      auto d = ParseDuration(value);
      if (!d) return ParseProblem(var, value, "time.Duration");
      f.store(record, &*d);
      return {};
    }
    // Visit handles records itself. An unsupported field gets here only once a value was found for
    // it; unset and optional, it is passed over without an error.
    case Kind::kRecord:
    case Kind::kUnsupported:
      break;
  }
  return errors::New("env: unsupported type " + f.type_name + " for field " + std::string(f.name));
}

void Visit(void* record, std::span<const Field> fields, const std::string& prefix,
           Errors& problems) {
  for (const Field& f : fields) {
    if (!f.is_public) continue;
    if (f.kind == Kind::kRecord) {
      // An empty tag is different from none: the record is then visited with the prefix unchanged.
      if (!f.has_tag) continue;
      Visit(f.member(record), f.fields(), prefix + std::string(f.tag), problems);
      continue;
    }
    if (auto problem = LoadLeaf(record, f, prefix)) problems.Add(std::move(problem));
  }
}

}  // namespace

namespace detail {

std::string Demangle(const char* name) {
  int status = 0;
  // The demangled text comes from malloc, so it is released with free, not delete.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace detail

std::string Errors::Message() const {
  std::string text = "env: " + std::to_string(list_.size()) + " errors occurred:\n";
  for (const auto& e : list_) {
    text += "  - ";
    text += e.Message();
    text += '\n';
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

errors::Status Load(Target target, Errors* problems) {
  if (target.record() == nullptr) {
    return errors::Fail("env: expected pointer to struct, got " + target.what());
  }
  Errors found;
  Visit(target.record(), target.fields(), "", found);
  if (found.empty()) return {};
  // The text is built first because the next step may move the list away.
  errors::Error err = found.AsError();
  if (problems != nullptr) *problems = std::move(found);
  return errors::Fail(std::move(err));
}

}  // namespace botshelf::env
