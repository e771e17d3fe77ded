// The parts of the HTTP layer that need no networking: header fields, request helpers,
// query strings, cookies and handler chains.
#include <algorithm>
#include <cctype>

#include "platform/ascii.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace botshelf::http {

// The view points into the stored field and lasts only until the fields change. An empty result
// can also mean a field with an empty value; Has tells the two apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) return f.value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.name, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

// The new field goes to the end, whatever place the old ones had. Neither argument may point into
// a field of this name, since Del destroys it before Add copies.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.name, name); });
}

// Lenient: a malformed escape stays as it stands.
std::string DecodeQueryPart(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A literal plus arrives as %2B and is decoded by the next branch in the same pass, so it is
    // not turned into a space.
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && ascii::HexValue(s[i + 1]) >= 0 &&
               ascii::HexValue(s[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A.
      out.push_back(static_cast<char>(ascii::HexValue(s[i + 1]) * 16 + ascii::HexValue(s[i + 2])));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The strict counterpart of DecodeQueryPart: one truncated or non-hex escape makes the whole
// result nullopt, so a caller never gets a half-decoded text.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = ascii::HexValue(s[i + 1]), lo = ascii::HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  ForEachQueryPair(query, [&](std::string_view k, std::string_view v) {
    out.emplace_back(DecodeQueryPart(k), DecodeQueryPart(v));
    return true;
  });
  return out;
}

std::string_view Request::Path() const {
  std::string_view t = target;
  // The query goes first, so a "://" inside it cannot be taken for a scheme. Without a '?' find
  // gives npos and substr keeps everything.
  t = t.substr(0, t.find('?'));
  // An absolute-form target ("http://host/x") names its path after the authority.
  if (!t.empty() && t.front() != '/') {
    if (std::size_t scheme = t.find("://"); scheme != std::string_view::npos) {
      std::size_t slash = t.find('/', scheme + 3);
      return slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
  }
  return t;
}

std::string_view Request::RawQuery() const {
  std::string_view t = target;
  std::size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::string Request::DecodedPath() const {
  std::string_view p = Path();
  // A plus sign stands for itself in a path, hence false.
  if (auto d = PercentDecode(p, false)) return std::move(*d);
  return std::string(p);
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_params) {
    if (k == name) return v;
  }
  return {};
}

std::optional<std::string> Request::QueryValue(std::string_view key) const {
  std::optional<std::string> found;
  ForEachQueryPair(RawQuery(), [&](std::string_view k, std::string_view v) {
    // `key` is given in decoded form. Returning true moves on to the next pair; false ends the
    // walk, so the first match wins.
    if (DecodeQueryPart(k) != key) return true;
    found = DecodeQueryPart(v);
    return false;
  });
  return found;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (std::string_view line : header.Values("Cookie")) {
    while (!line.empty()) {
      std::size_t semi = line.find(';');
      std::string_view part = ascii::TrimBlanks(line.substr(0, semi));
      // Moves past this part before any `continue` below, or a part that is skipped would be read
      // again forever.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      // Unlike header names, cookie names are compared with case.
      if (ascii::TrimBlanks(part.substr(0, eq)) != name) continue;
      std::string_view v = ascii::TrimBlanks(part.substr(eq + 1));
      // The size check keeps a lone quote, which is both front and back, from being taken for a
      // pair.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

std::string FormatSetCookie(const Cookie& c) {
  std::string out = c.name + "=" + c.value;
  if (!c.path.empty()) out += "; Path=" + c.path;
  // Zero writes no Max-Age at all, which leaves a session cookie; a negative age is written as 0,
  // which tells the browser to drop the cookie at once.
  if (c.max_age > 0) {
    out += "; Max-Age=" + std::to_string(c.max_age);
  } else if (c.max_age < 0) {
    out += "; Max-Age=0";
  }
  if (c.http_only) out += "; HttpOnly";
  switch (c.same_site) {
    case Cookie::SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case Cookie::SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case Cookie::SameSite::kNone:
      out += "; SameSite=None";
      break;
    case Cookie::SameSite::kUnset:
      break;
  }
  return out;
}

Handler Chain(const std::vector<Middleware>& mws, Handler h) {
  // Wraps from the last middleware to the first: for {a, b} the result is a(b(h)), so a sees the
  // request first. An empty list returns `h` unchanged.
  for (auto it = mws.rbegin(); it != mws.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

}  // namespace botshelf::http
