#pragma once

// Small helpers for tests that read the server's JSON answers and look at the store and the
// log afterwards.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/app.h"

namespace botshelf::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The body as JSON; null (and a test failure) when it is not JSON.
inline boost::json::value ParseJSON(const Response& r) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.body, ec);
  if (ec) {
    ADD_FAILURE() << "body is not JSON (" << ec.message() << "): " << r.body;
    return nullptr;
  }
  return v;
}

// The "error" text of an error answer, "" when there is none.
inline std::string ErrorText(const Response& r) {
  boost::json::value v = ParseJSON(r);
  if (!v.is_object()) return {};
  const auto* e = v.as_object().if_contains("error");
  return e != nullptr && e->is_string() ? std::string(e->as_string()) : std::string();
}

// Headers for a request with a body of `content_type` ("" for none) sent with `cookie`
// ("" for none).
inline HeaderList BodyHeaders(std::string_view content_type, std::string_view cookie) {
  HeaderList h;
  if (!content_type.empty()) h.emplace_back("Content-Type", content_type);
  if (!cookie.empty()) h.emplace_back("Cookie", cookie);
  return h;
}

// A text as an SQL string literal.
inline std::string SQLText(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// The number a counting query gives; -1 (and a test failure) when it fails.
inline long CountRows(const App& app, const std::string& sql) {
  auto v = app.database().QueryValue(sql);
  if (!v) {
    ADD_FAILURE() << sql << ": " << v.error().Message();
    return -1;
  }
  return std::stol(*v);
}

inline void ExecOrFail(const App& app, const std::string& sql) {
  auto st = app.database().Exec(sql);
  ASSERT_TRUE(st) << sql << ": " << st.error().Message();
}

// The log lines written since `mark` that hold `text`.
inline std::vector<std::string> LinesWith(const App& app, std::size_t mark, std::string_view text) {
  std::vector<std::string> out;
  for (auto& line : app.LinesSince(mark)) {
    if (line.find(text) != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

}  // namespace botshelf::testing
