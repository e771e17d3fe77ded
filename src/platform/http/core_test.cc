/*
 * Checks the request helpers, header fields, cookies and response writer with no network involved.
 * Requests are made by hand: a test sets the target or adds header fields, then reads them back
 * through the accessors. Those accessors work from the raw text on each call, so nothing has to be
 * parsed beforehand.
 */
#include <gtest/gtest.h>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace botshelf::http {
namespace {

TEST(Request, PathAndQueryOfTheTarget) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  // "/nope" and "/a?" both give an empty query, so RawQuery does not tell a missing query from an
  // empty one. "*" does not start with a slash but has no "://" either, so it is returned whole.
  const Case cases[] = {
      {"/bots/search?q=ab&limit=5", "/bots/search", "q=ab&limit=5"},
      {"/nope", "/nope", ""},
      {"/a?", "/a", ""},
      {"http://example.com/bots/1?x=1", "/bots/1", "x=1"},
      {"http://example.com", "/", ""},
      {"*", "*", ""},
  };
  for (const auto& c : cases) {
    Request r;
    r.target = c.target;
    EXPECT_EQ(r.Path(), c.path) << c.target;
    EXPECT_EQ(r.RawQuery(), c.query) << c.target;
  }
}

// The decoded path is what the request log shows; a path that does not decode is shown as sent.
TEST(Request, DecodedPath) {
  struct Case {
    const char* target;
    const char* decoded;
  };
  // The %41 in the first query must not show up, as only the path is decoded. "%2" ends before its
  // second digit.
  const Case cases[] = {
      {"/bots/a%20b?q=%41", "/bots/a b"},
      {"/bots/a+b", "/bots/a+b"},
      {"/bots/%zz", "/bots/%zz"},
      {"/bots/%2", "/bots/%2"},
  };
  for (const auto& c : cases) {
    Request r;
    r.target = c.target;
    EXPECT_EQ(r.DecodedPath(), c.decoded) << c.target;
  }
}

TEST(Headers, SetReplacesEveryFieldOfTheName) {
  Headers h;
  h.Add("Content-Type", "text/plain");
  h.Add("X-Other", "1");
  h.Add("content-type", "text/html");
  h.Set("CONTENT-TYPE", "application/json");
  // Values rather than Get, which would not notice a second field left behind.
  EXPECT_EQ(h.Values("Content-Type"), std::vector<std::string_view>{"application/json"});
  EXPECT_EQ(h.Get("x-other"), "1");
}

TEST(Request, FirstQueryValueIsDecoded) {
  Request r;
  // "%2B5" must give "+5" and not " 5": the plus that comes out of an escape is not decoded again.
  // "k%65y" is "key" with its e escaped.
  r.target = "/s?q=a+b%21&limit=%2B5&limit=7&empty=&bad=%zz&half=%2z&flag&eq=a=b&k%65y=v";
  EXPECT_EQ(r.QueryValue("q"), "a b!");
  EXPECT_EQ(r.QueryValue("limit"), "+5") << "the first value counts";
  EXPECT_EQ(r.QueryValue("empty"), "");
  EXPECT_EQ(r.QueryValue("bad"), "%zz") << "a malformed escape stays as it stands";
  EXPECT_EQ(r.QueryValue("half"), "%2z") << "an escape with one hex digit stays as it stands";
  EXPECT_EQ(r.QueryValue("flag"), "") << "a key without \"=\" has an empty value";
  EXPECT_EQ(r.QueryValue("eq"), "a=b") << "the pair is split at its first \"=\"";
  EXPECT_EQ(r.QueryValue("key"), "v") << "keys are compared decoded";
  EXPECT_EQ(r.QueryValue("missing"), std::nullopt);
}

TEST(Request, FirstCookieOfTheName) {
  Request r;
  // A browser sends a cookie set without "=" as a bare value; the ones after it still count.
  r.header.Add("Cookie", "other=1; bare; session=first; quoted=\"abc\"; spaced = v ");
  // A second field of the same name: the search goes through the fields in order, so its session
  // cookie must lose to the earlier one.
  r.header.Add("Cookie", "session=second");
  EXPECT_EQ(r.Cookie("session"), "first");
  EXPECT_EQ(r.Cookie("other"), "1");
  EXPECT_EQ(r.Cookie("quoted"), "abc");
  EXPECT_EQ(r.Cookie("spaced"), "v");
  EXPECT_EQ(r.Cookie("none"), std::nullopt);
}

TEST(Cookie, SetCookieAttributes) {
  // The age of -1 comes out as 0. Neither HttpOnly nor SameSite is set here, and neither may
  // appear in the text.
  EXPECT_EQ(FormatSetCookie({.name = "session", .value = "", .path = "/", .max_age = -1}),
            "session=; Path=/; Max-Age=0");
  EXPECT_EQ(FormatSetCookie({.name = "oauth_state",
                             .value = "abc",
                             .path = "/",
                             .max_age = 300,
                             .http_only = true,
                             .same_site = Cookie::SameSite::kLax}),
            "oauth_state=abc; Path=/; Max-Age=300; HttpOnly; SameSite=Lax");
}

TEST(ResponseWriter, WritesAppendWhetherOrNotTheyHandOverTheirString) {
  ResponseWriter w;
  w.Write(std::string("{\"a\":1}"));
  // No WriteHeader came before, so the first write settles the status as 200.
  EXPECT_EQ(w.Status(), 200);
  w.Write("\n");
  w.Write(std::string("tail"));
  EXPECT_EQ(w.Body(), "{\"a\":1}\ntail");
}

TEST(ResponseWriter, ResetStartsTheNextResponseAfresh) {
  ResponseWriter w;
  w.Header().Set("Cache-Control", "max-age=3600");
  w.WriteHeader(404);
  w.Write(std::string(100, 'x'));
  w.Reset(16);
  // Zero means that no status has been chosen yet. The request logger relies on this to fill in
  // 200 or 500 itself.
  EXPECT_EQ(w.Status(), 0);
  EXPECT_TRUE(w.Header().Empty());
  EXPECT_EQ(w.BytesWritten(), 0u);
  w.Write("ok");
  // The 404 of the previous response must not carry over: the write picks 200 as on a new writer.
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "ok");
}

}  // namespace
}  // namespace botshelf::http
