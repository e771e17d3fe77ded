#pragma once

// Checks on what the server answered and on what it left in the store and the log.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/app.h"

namespace botshelf::tests {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Bodies of the answers that carry only a status.
inline constexpr std::string_view kUnauthorized = "{\"status\":\"unauthorized\"}\n";
inline constexpr std::string_view kForbidden = "{\"status\":\"forbidden\"}\n";
inline constexpr std::string_view kNotFound = "{\"status\":\"resource not found\"}\n";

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

// The body as a JSON object; empty (and a test failure) when it is not one.
inline boost::json::object ObjectOf(const Response& r) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "body is not a JSON object: " << r.body;
    return {};
  }
  return std::move(v.as_object());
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

// The one value a query answers; "(the failure)" (and a test failure) when it fails.
inline std::string QueryText(const App& app, const std::string& sql) {
  auto v = app.database().QueryValue(sql);
  if (!v) {
    ADD_FAILURE() << sql << ": " << v.error().Message();
    return "(" + v.error().Message() + ")";
  }
  return *v;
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

// A row trigger for one test: `body` is the PL/pgSQL between BEGIN and END of its function,
// with `arg` as TG_ARGV[0], run for each row at `when` (for example "BEFORE UPDATE") on
// `table`. One left by an interrupted run is replaced; the trigger is dropped when the guard
// goes.
class TestTrigger {
 public:
  TestTrigger(const App& app, std::string name, std::string_view when, std::string table,
              std::string_view body, std::string_view arg)
      : app_(app), name_(std::move(name)), table_(std::move(table)) {
    Drop();
    ExecOrFail(app_, "CREATE OR REPLACE FUNCTION " + name_ +
                         "() RETURNS trigger LANGUAGE plpgsql AS $$\nBEGIN\n" + std::string(body) +
                         "\nEND $$");
    ExecOrFail(app_, "CREATE TRIGGER " + name_ + " " + std::string(when) + " ON " + table_ +
                         " FOR EACH ROW EXECUTE FUNCTION " + name_ + "(" + SQLText(arg) + ")");
  }
  TestTrigger(const TestTrigger&) = delete;
  TestTrigger& operator=(const TestTrigger&) = delete;
  ~TestTrigger() { Drop(); }

 private:
  void Drop() const { ExecOrFail(app_, "DROP TRIGGER IF EXISTS " + name_ + " ON " + table_); }

  const App& app_;
  std::string name_;
  std::string table_;
};

// A trigger body for TestTrigger that refuses each row whose NEW.`column` is the trigger's
// argument, with `message` as the store's error.
inline std::string RefuseRowsBody(std::string_view column, std::string_view message) {
  return "IF NEW." + std::string(column) + " = TG_ARGV[0] THEN\n  RAISE EXCEPTION " +
         SQLText(message) + ";\nEND IF;\nRETURN NEW;";
}

// The users linked to a bot as its co-owners, in id order.
inline std::vector<std::string> CoOwnerLinks(const App& app, std::string_view bot_id) {
  std::vector<std::string> out;
  auto v = app.database().QueryValue(
      "SELECT coalesce(string_agg(user_id, ',' ORDER BY user_id), '') FROM bot_co_owners "
      "WHERE bot_id = " +
      SQLText(bot_id));
  if (!v) {
    ADD_FAILURE() << v.error().Message();
    return out;
  }
  std::string_view rest = *v;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    out.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return out;
}

// How many of `lines` hold every one of `parts`.
inline int CountLinesWith(const std::vector<std::string>& lines,
                          std::initializer_list<std::string_view> parts) {
  int n = 0;
  for (const auto& line : lines) {
    bool all = true;
    for (auto p : parts) all = all && line.find(p) != std::string::npos;
    if (all) ++n;
  }
  return n;
}

// The log lines written since `mark` that hold `text`.
inline std::vector<std::string> LinesWith(const App& app, std::size_t mark, std::string_view text) {
  std::vector<std::string> out;
  for (auto& line : app.LinesSince(mark)) {
    if (line.find(text) != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

}  // namespace botshelf::tests
