/*
 * Checks error answers, JSON answers and request-body decoding by running them on in-memory
 * requests and comparing statuses, headers and exact bytes. Most tests walk a table: each row gets
 * a fresh request and response writer or decode target, so nothing carries over between rows, and
 * its name is printed when a check fails. The decoding tests share Body, whose field table and own
 * check are picked up by the free function Bind. The global operator new is replaced for the whole
 * program so that one test can bound the memory decoding asks for; the counters it uses are the
 * only state the tests change globally.
 */
#include "errorutil/errorutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

// What operator new hands out while `counting` is on, for the tests of what decoding keeps.
namespace {
// Switched on only around the one measured Bind call. It is atomic because operator new can be
// called from any thread of the program.
std::atomic<bool> counting{false};
// Sum of the sizes requested, never lowered by a delete. It therefore bounds everything asked for
// during the measured call, not just what is held at one moment, and has to be reset before each
// measurement.
std::atomic<std::size_t> allocated{0};
}  // namespace

// Replaces the global allocation function, so it also serves the standard library and the code
// under test. The default array form forwards here, so arrays are counted as well. malloc may
// return null for a size of 0, which would look like exhausted memory, so 1 byte is requested in
// that case. A real failure has to throw, since callers of this form do not test for null.
void* operator new(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocated += n;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete have to return it
// with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace botshelf::errorutil {
namespace {

// Builds a request with at most one header. A missing value leaves the header out altogether,
// while an empty one sets it to empty text, and the tables below need to tell the two apart.
http::Request WithHeader(std::string_view name, std::optional<std::string_view> value,
                         std::string body = "") {
  http::Request r;
  if (value) r.header.Set(name, *value);
  r.body = std::move(body);
  return r;
}

// One call of WriteError: the response and the Accept header going in, then the status, content
// type and body expected back.
struct ErrorCase {
  const char* name;
  ErrResponse resp;
  std::optional<std::string_view> accept;
  int status;
  std::string content_type;
  // Compared byte for byte, including the end: the JSON bodies finish with a newline, the XML ones
  // do not.
  std::string body;
};

// In JSON the "error" member is left out when there is no error text. In XML, ErrorText is always
// written, even when empty, while Err appears only if the response has an underlying error:
// ErrInternal({}) has no Err element, and ErrNotFound has an empty one, so the text of its cause
// is not sent.
TEST(WriteErrorTest, Bodies) {
  const std::string kXMLHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  const ErrorCase cases[] = {
      {"not found", ErrNotFound, std::nullopt, 404, "application/json",
       "{\"status\":\"resource not found\"}\n"},
      {"unauthorized", ErrUnauthorized, std::nullopt, 401, "application/json",
       "{\"status\":\"unauthorized\"}\n"},
      {"forbidden", ErrForbidden, std::nullopt, 403, "application/json",
       "{\"status\":\"forbidden\"}\n"},
      {"invalid request with a named error", ErrInvalidRequest(ErrSearchFailed), std::nullopt, 400,
       "application/json",
       "{\"status\":\"invalid request\",\"error\":\"No bots found fitting this filter\"}\n"},
      {"invalid request without error", ErrInvalidRequest({}), std::nullopt, 400,
       "application/json", "{\"status\":\"invalid request\"}\n"},
      {"internal with HTML in the message", ErrInternal(errors::New("a <b> & c")), std::nullopt,
       500, "application/json",
       "{\"status\":\"internal server error\",\"error\":\"a \\u003cb\\u003e \\u0026 c\"}\n"},
      {"internal without error", ErrInternal({}), std::nullopt, 500, "application/json",
       "{\"status\":\"internal server error\"}\n"},
      {"xml invalid request", ErrInvalidRequest(errors::New("bad <x> & \"y\"")), "text/xml", 400,
       "application/xml; charset=utf-8",
       kXMLHead +
           "<ErrResponse><Err>bad &lt;x&gt; &amp; &#34;y&#34;</Err><HTTPStatusCode>400"
           "</HTTPStatusCode><StatusText>invalid request</StatusText><ErrorText>bad &lt;x&gt; "
           "&amp; &#34;y&#34;</ErrorText></ErrResponse>"},
      {"xml not found hides the underlying text", ErrNotFound, "application/xml", 404,
       "application/xml; charset=utf-8",
       kXMLHead +
           "<ErrResponse><Err></Err><HTTPStatusCode>404</HTTPStatusCode><StatusText>resource "
           "not found</StatusText><ErrorText></ErrorText></ErrResponse>"},
      {"xml without underlying error", ErrInternal({}), "text/xml", 500,
       "application/xml; charset=utf-8",
       kXMLHead + "<ErrResponse><HTTPStatusCode>500</HTTPStatusCode><StatusText>internal server "
                  "error</StatusText><ErrorText></ErrorText></ErrResponse>"},
      {"xml control characters", ErrInvalidRequest(errors::New("a\nb\x01\xff")), "text/xml", 400,
       "application/xml; charset=utf-8",
       kXMLHead + "<ErrResponse><Err>a&#xA;b\xEF\xBF\xBD\xEF\xBF\xBD</Err><HTTPStatusCode>400"
                  "</HTTPStatusCode><StatusText>invalid request</StatusText><ErrorText>a&#xA;b"
                  "\xEF\xBF\xBD\xEF\xBF\xBD</ErrorText></ErrResponse>"},
      // A tab and a carriage return survive as references, DEL is allowed as it is, and the
      // non-characters U+FFFE and U+FFFF, which XML cannot carry, become U+FFFD.
      {"xml tab, carriage return, DEL and non-characters",
       ErrInvalidRequest(errors::New("a\tb\rc\x7f\xEF\xBF\xBE\xEF\xBF\xBF")), "text/xml", 400,
       "application/xml; charset=utf-8",
       kXMLHead + "<ErrResponse><Err>a&#x9;b&#xD;c\x7f\xEF\xBF\xBD\xEF\xBF\xBD</Err>"
                  "<HTTPStatusCode>400</HTTPStatusCode><StatusText>invalid request</StatusText>"
                  "<ErrorText>a&#x9;b&#xD;c\x7f\xEF\xBF\xBD\xEF\xBF\xBD</ErrorText></ErrResponse>"},
  };
  for (const auto& c : cases) {
    http::Request r = WithHeader("Accept", c.accept);
    http::ResponseWriter w;
    WriteError(w, r, c.resp);
    EXPECT_EQ(w.Status(), c.status) << c.name;
    EXPECT_EQ(w.Header().Get("Content-Type"), c.content_type) << c.name;
    EXPECT_EQ(w.Body(), c.body) << c.name;
  }
}

// Only the first entry of the Accept list decides. Its parameters and the blanks around it are
// dropped, and what is left must equal text/xml or application/xml exactly, including case. So "
// text/xml ;q=0.9" gives XML, but "text/html,application/xml" gives JSON because its first entry
// is text/html. Wildcards and a missing or empty header also give JSON.
TEST(WriteErrorTest, AcceptChoosesFormat) {
  struct Case {
    std::optional<std::string_view> accept;
    bool xml;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {"text/xml, application/json", true},
      {"application/xml", true},
      {" text/xml ;q=0.9", true},
      {"application/xml;charset=utf-8,text/html", true},
      {"application/json, text/xml", false},
      {"TEXT/XML", false},
      {"Application/Xml", false},
      {"*/*", false},
      {"text/*", false},
      {"application/xhtml+xml", false},
      {"text/html,application/xml", false},
  };
  for (const auto& c : cases) {
    http::Request r = WithHeader("Accept", c.accept);
    EXPECT_EQ(WantsXML(r), c.xml) << (c.accept ? *c.accept : "(none)");
  }
}

// Causes are matched by identity, not by text: a wrapped ErrNotFoundCause is recognised as the
// cause of ErrNotFound, while a new error reading "resource not found" is not.
TEST(FixedResponsesTest, CarryDistinctCausesAndStayUnchanged) {
  EXPECT_FALSE(ErrNotFound.Err == ErrUnauthorized.Err);
  EXPECT_FALSE(ErrNotFound.Err == ErrForbidden.Err);
  EXPECT_FALSE(ErrUnauthorized.Err == ErrForbidden.Err);
  EXPECT_TRUE(errors::Is(errors::Wrap("loading bot", ErrNotFoundCause), ErrNotFound.Err));
  EXPECT_FALSE(errors::Is(errors::New("resource not found"), ErrNotFound.Err));

  // The status goes with each request, so one request's answer does not leak into another's.
  http::Request a, b;
  http::ResponseWriter wa, wb;
  // Render only records the status on the request it is given and leaves the header unsent, so
  // WroteHeader is still false afterwards. Request b was never rendered and must have no recorded
  // status.
  ASSERT_TRUE(ErrNotFound.Render(wa, a));
  EXPECT_EQ(RecordedStatus(a), 404);
  EXPECT_EQ(RecordedStatus(b), std::nullopt);
  EXPECT_FALSE(wa.WroteHeader());
  // ErrNotFound is one object used for many requests, so rendering it must leave its own members
  // as they were.
  EXPECT_EQ(ErrNotFound.HTTPStatusCode, 404);
  EXPECT_TRUE(ErrNotFound.ErrorText.empty());
}

// These texts reach clients word for word as the "error" member of an invalid-request answer, so
// rewording one changes what the API sends.
TEST(NamedErrorsTest, Messages) {
  EXPECT_EQ(ErrBotAlreadyExists.Message(), "This bot has already been submitted");
  EXPECT_EQ(ErrSearchFailed.Message(), "No bots found fitting this filter");
  EXPECT_EQ(ErrMainOwnerAsCoOwner.Message(), "You cannot set yourself as a co-owner");
  EXPECT_EQ(ErrBotNotExists.Message(), "Bot does not exist inside Discord");
  EXPECT_EQ(ErrInvalidID.Message(), "Invalid Discord id");
  EXPECT_EQ(ErrInvalidOverview.Message(), "Bot overview must be between 15 and 50 characters long");
  // Wrapping puts its own text and ": " in front and keeps the inner error findable with
  // errors::Is. ErrInvalidRequest takes the text of the whole chain, not just of the innermost
  // error.
  ErrResponse e = ErrInvalidRequest(errors::Wrap("submitting", ErrBotAlreadyExists));
  EXPECT_TRUE(errors::Is(e.Err, ErrBotAlreadyExists));
  EXPECT_EQ(e.ErrorText, "submitting: This bot has already been submitted");
}

// A minimal value for WriteJSON to send, alone or as a list element; it writes itself through its
// own member of the same name.
struct Item {
  std::string Name;
  void WriteJSON(json::Writer& w) const { w.BeginObject().Key("name").String(Name).EndObject(); }
};

// Each block has its own request and writer, because the recorded status belongs to the request
// and would otherwise carry over into the next block.
TEST(WriteJSONTest, StatusAndBody) {
  {
    http::Request r;
    http::ResponseWriter w;
    WriteJSON(w, r, Item{"a&b"});
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.Body(), "{\"name\":\"a\\u0026b\"}\n");
  }
  {
    http::Request r;
    http::ResponseWriter w;
    // Has to come before WriteJSON, which sends the status it finds recorded on the request.
    SetStatus(r, 201);
    WriteJSON(w, r, Item{"x"});
    EXPECT_EQ(w.Status(), 201);
  }
  {
    http::Request r;
    http::ResponseWriter w;
    // An empty list must be sent as [] and not as null, so that clients can loop over it without a
    // special case.
    WriteJSON(w, r, std::vector<Item>{});
    EXPECT_EQ(w.Body(), "[]\n");
  }
  {
    http::Request r;
    http::ResponseWriter w;
    WriteJSON(w, r, std::vector<Item>{{"1"}, {"2"}});
    EXPECT_EQ(w.Body(), "[{\"name\":\"1\"},{\"name\":\"2\"}]\n");
  }
  {
    // A failure after a recorded success status is answered with the failure's status.
    http::Request r;
    http::ResponseWriter w;
    SetStatus(r, 201);
    WriteError(w, r, ErrInternal(errors::New("boom")));
    EXPECT_EQ(w.Status(), 500);
  }
}

// A string inside a struct of its own, so that decoding is also tried on a member that is not a
// plain string, bool or list.
struct Status {
  std::string value;
};

// The decode target, with one member for each kind of field the tests cover. The default values
// matter: a key that is absent, or null in JSON, leaves its member as it was, and the tests
// recognise that by the default still being there.
struct Body {
  std::string ID;
  bool IsSlash = false;
  // Keeps "not sent" apart from "sent empty": an empty <Prefix></Prefix> gives an empty string, a
  // body without the element gives nullopt.
  std::optional<std::string> Prefix;
  std::vector<std::string> CoOwners;
  Status NewStatus;

  // Each entry gives the name used by XML and forms, the name used by JSON, and the member to
  // fill. JSON keys match without regard to case, so "ID" finds "id". XML and form names must
  // match exactly: <id> is passed over, and the form key "id" is refused as unknown.
  static std::span<const json::Field<Body>> Fields() {
    // Static because the returned span does not own the entries; a local array would be gone when
    // the caller reads it.
    static const json::Field<Body> kFields[] = {
        {"ID", "id", &Body::ID},
        {"IsSlash", "is_slash", &Body::IsSlash},
        {"Prefix", "prefix", &Body::Prefix},
        {"CoOwners", "co_owners", &Body::CoOwners},
        {"NewStatus", "new_status", &Body::NewStatus},
    };
    return kFields;
  }

  // Called by the free function Bind once decoding has succeeded, so it can rely on the members
  // being filled. Its failure is returned to the caller in the same way as a decoding error.
  errors::Status Bind(const http::Request&) const {
    if (NewStatus.value == "bogus") return errors::Fail("'bogus' is not a valid bot status");
    return {};
  }
};

// One body to decode with its expected outcome. Rows are filled by position, so the order of the
// members must not change; those after err have defaults, which lets a row stop at the last value
// it cares about.
struct DecodeCase {
  const char* name;
  std::optional<std::string_view> content_type;
  std::string body;
  // Expected error text, or empty for success.
  std::string err;
  std::string id = "";
  bool is_slash = false;
  std::optional<std::string> prefix = std::nullopt;
  std::vector<std::string> co_owners = {};
  std::string status = "";
};

// The formats treat repeats and surplus input differently. For a single-valued field the last
// value counts in JSON and XML, but the first in a form; a list collects every value in XML and
// forms. XML passes over unknown elements, while a form with an unknown key is refused. JSON
// ignores whatever follows the first complete value, so {"id":"1"}garbage decodes to "1".
TEST(BindTest, DecodesByContentType) {
  // The same text for every type that cannot be decoded, the client's own included.
  const std::string kUndecodable =
      "unable to decode the request body: its Content-Type is missing or not one of "
      "application/json, text/javascript, application/xml, text/xml, "
      "application/x-www-form-urlencoded";
  // Offsets in the XML errors count bytes from 0. In <R><ID>1&#0;2 the tags take bytes 0 to 6 and
  // "1" is byte 7, so the reference is reported at 8, the position of its ampersand. The number
  // 4294967345 is 2^32 + 49: kept in 32 bits it would wrap to 49 and pass for the character "1",
  // so the range check must not be fooled by overflow.
  const DecodeCase cases[] = {
      {"json",
       "application/json",
       R"({"id":"1","is_slash":true,"co_owners":["2","3"]})",
       "",
       "1",
       true,
       std::nullopt,
       {"2", "3"}},
      {"json with parameters and blanks",
       " application/json ; charset=utf-8",
       R"({"new_status":"approved"})",
       "",
       "",
       false,
       std::nullopt,
       {},
       "approved"},
      {"text/javascript", "text/javascript", R"({"ID":"9"})", "", "9"},
      {"json case-insensitive and duplicate", "application/json",
       R"({"Id":"1","iD":"2","PREFIX":"!"})", "", "2", false, "!"},
      {"json null leaves the field", "application/json", R"({"prefix":null,"id":null})", ""},
      {"json trailing garbage", "application/json", R"({"id":"1"}garbage)", "", "1"},
      {"json wrong type", "application/json", R"({"is_slash":"yes"})",
       R"(json: cannot decode string into field "is_slash" of type bool)"},
      {"json empty body", "application/json", "", "EOF"},
      {"json malformed", "application/json", "{\"id\"", "unexpected EOF"},
      {"xml",
       "application/xml",
       "<UpdateBotStatusRequest><NewStatus>approved</NewStatus></UpdateBotStatusRequest>",
       "",
       "",
       false,
       std::nullopt,
       {},
       "approved"},
      {"xml any root, lists append, other children and case ignored",
       "text/xml; charset=utf-8",
       "<?xml version=\"1.0\"?><X a=\"1\"><ID>7</ID><CoOwners>1</CoOwners><Other>z</Other>"
       "<CoOwners>2</CoOwners><id>no</id><IsSlash> true </IsSlash><Prefix></Prefix></X>",
       "",
       "7",
       true,
       "",
       {"1", "2"}},
      {"xml repeated single value: the later counts", "text/xml",
       "<R><ID>1</ID><IsSlash>true</IsSlash><ID>2</ID><IsSlash>false</IsSlash></R>", "", "2"},
      {"xml entities and CDATA", "text/xml", "<R><ID>a&amp;<![CDATA[<b>]]></ID></R>", "", "a&<b>"},
      {"xml bad bool", "text/xml", "<R><IsSlash>yes</IsSlash></R>",
       R"(xml: cannot decode "yes" into field "IsSlash" of type bool)"},
      {"xml malformed", "text/xml", "<R><ID>1</R>", "xml: Start-end tags mismatch at offset 10"},
      {"xml empty", "text/xml", "", "xml: No document element found at offset 0"},
      // A reference to a character XML does not allow would cut the text short or stand for
      // another character; one that is not a reference, or sits in a CDATA section, is text.
      {"xml reference to U+0000", "text/xml", "<R><ID>1&#0;2</ID></R>",
       "xml: illegal character reference at offset 8"},
      {"xml hex reference to U+0000", "text/xml", "<R><ID>1&#x0000;2</ID></R>",
       "xml: illegal character reference at offset 8"},
      {"xml reference past 32 bits", "text/xml", "<R><ID>1&#4294967345;2</ID></R>",
       "xml: illegal character reference at offset 8"},
      {"xml reference past U+10FFFF", "text/xml", "<R><ID>&#x110000;</ID></R>",
       "xml: illegal character reference at offset 7"},
      {"xml reference to a control", "text/xml", "<R><ID>&#1;</ID></R>",
       "xml: illegal character reference at offset 7"},
      {"xml references that are allowed", "text/xml",
       "<R><ID>&#48;&#x9;&#x1F600;&#X0;&#;<![CDATA[&#0;]]><!-- &#0; --></ID></R>", "",
       "0\t\xF0\x9F\x98\x80&#X0;&#;&#0;"},
      {"xml reference to a surrogate", "text/xml", "<R><ID>a&#xD800;</ID></R>",
       "xml: illegal character reference at offset 8"},
      {"xml reference to U+FFFE", "text/xml", "<R><ID>&#65534;</ID></R>",
       "xml: illegal character reference at offset 7"},
      {"xml references at the edges of the allowed ranges", "text/xml",
       "<R><ID>&#xD;&#32;&#xD7FF;&#xE000;&#xFFFD;&#x10000;&#x10FFFF;</ID></R>", "",
       "\r \xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"xml text that only looks like a reference", "text/xml", "<R><ID>&#x;&#1a;</ID></R>", "",
       "&#x;&#1a;"},
      {"xml blank text is kept", "text/xml", "<R><Prefix> </Prefix></R>", "", "", false, " "},
      {"form",
       "application/x-www-form-urlencoded",
       "ID=1&CoOwners=2&CoOwners=3&IsSlash=1&NewStatus=pending&Prefix=%21",
       "",
       "1",
       true,
       "!",
       {"2", "3"},
       "pending"},
      {"form first value of a scalar counts", "application/x-www-form-urlencoded", "ID=1&ID=2", "",
       "1"},
      {"form plus is a blank", "application/x-www-form-urlencoded", "Prefix=a+b", "", "", false,
       "a b"},
      {"form empty pairs are passed over", "application/x-www-form-urlencoded", "&ID=1&&Prefix=x&",
       "", "1", false, "x"},
      {"form keys are percent-decoded", "application/x-www-form-urlencoded", "%49D=1&Is%53lash=1",
       "", "1", true},
      {"form empty values", "application/x-www-form-urlencoded", "IsSlash=&Prefix=", "", "", false,
       ""},
      {"form unknown key", "application/x-www-form-urlencoded", "ID=1&id=2",
       R"(form: unknown field "id")"},
      {"form bad bool", "application/x-www-form-urlencoded", "IsSlash=maybe",
       R"(form: cannot decode "maybe" into field "IsSlash" of type bool)"},
      // Text in another encoding would be stored changed.
      {"form text that is not UTF-8", "application/x-www-form-urlencoded", "ID=1&Prefix=caf%E9",
       R"(form: field "Prefix" holds text that is not valid UTF-8)"},
      {"xml text that is not UTF-8", "text/xml", "<R><Prefix>caf\xE9</Prefix></R>",
       R"(xml: field "Prefix" holds text that is not valid UTF-8)"},
      {"xml in another encoding", "text/xml",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><R><Prefix>caf\xE9</Prefix></R>",
       R"(xml: encoding "ISO-8859-1" is not supported: send UTF-8)"},
      {"xml in another encoding, ASCII bytes only", "text/xml",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><R><Prefix>caf&#233;</Prefix></R>", "", "",
       false, "caf\xC3\xA9"},
      {"xml declared as ASCII, other characters as references", "text/xml",
       "<?xml version='1.0' encoding='ASCII'?>\n<R><Prefix>caf&#233;</Prefix></R>", "", "", false,
       "caf\xC3\xA9"},
      {"xml declared as ASCII with a byte past it", "text/xml",
       "<?xml version=\"1.0\" encoding=\"us-ascii\"?><R><Prefix>caf\xC3\xA9</Prefix></R>",
       R"(xml: encoding "us-ascii" is not supported: send UTF-8)"},
      {"xml declared as utf-8", "text/xml",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?><R><Prefix>caf\xC3\xA9</Prefix></R>", "", "",
       false, "caf\xC3\xA9"},
      {"missing content type", std::nullopt, R"({"id":"1"})", kUndecodable},
      {"blank content type", "  ", R"({"id":"1"})", kUndecodable},
      {"unsupported content type", "text/plain; charset=utf-8", R"({"id":"1"})", kUndecodable},
      {"media type is case-sensitive", "Application/JSON", R"({"id":"1"})", kUndecodable},
      {"check runs after decoding", "application/json", R"({"new_status":"bogus"})",
       "'bogus' is not a valid bot status"},
  };
  for (const auto& c : cases) {
    http::Request r = WithHeader("Content-Type", c.content_type, c.body);
    // New for each row, since a field left over from an earlier row would hide one that was not
    // decoded.
    Body b;
    auto st = Bind(r, b);
    // A failing row checks only the message. What the body holds after a failure is not compared,
    // so callers should not read meaning into it.
    if (!c.err.empty()) {
      // ASSERT and not EXPECT, because the next line reads the error, which exists only on
      // failure. It leaves the whole test, so later rows do not run.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.err) << c.name;
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, so st.error() is not
    // touched on success.
    ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
    EXPECT_EQ(b.ID, c.id) << c.name;
    EXPECT_EQ(b.IsSlash, c.is_slash) << c.name;
    // Compares optionals, so nullopt and an empty string count as different results.
    EXPECT_EQ(b.Prefix, c.prefix) << c.name;
    EXPECT_EQ(b.CoOwners, c.co_owners) << c.name;
    EXPECT_EQ(b.NewStatus.value, c.status) << c.name;
  }
}

// Decoding has to work through the body one pair at a time and stop at the first bad one. The
// first row must fail on its first pair; the second must read all 200000 pairs while keeping a
// single short value.
TEST(BindTest, LongFormsAreReadPairByPair) {
  // 400 KB of pairs: a decoder that first lists them all holds tens of megabytes.
  struct Case {
    const char* name;
    std::string pair;
    // Expected error text, or empty when decoding should succeed.
    std::string err;
  };
  const Case cases[] = {
      {"refused at its first pair", "a&", R"(form: unknown field "a")"},
      {"one scalar field again and again", "ID=1&", ""},
  };
  for (const auto& c : cases) {
    std::string body;
    for (int i = 0; i < 200000; ++i) body += c.pair;
    // The large body is copied into the request here, before counting starts, so the sum covers
    // decoding alone.
    http::Request r = WithHeader("Content-Type", "application/x-www-form-urlencoded", body);
    Body b;
    // Reset first and switch on second; otherwise the second row would start with the bytes of the
    // first.
    allocated = 0;
    counting = true;
    auto st = Bind(r, b);
    // Off again before the checks, which may allocate for themselves and would add to the sum.
    counting = false;
    // The limit is 65536 bytes for 200000 pairs, about a third of a byte per pair, so even the
    // smallest allocation made for every pair breaks it.
    EXPECT_LT(allocated.load(), 64u << 10) << c.name;
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.name;
      EXPECT_EQ(b.ID, "1") << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.err) << c.name;
    }
  }
}

// Follows a decoding failure through to the client: the error from Bind goes into
// ErrInvalidRequest and comes out as a 400 with the full message under "error".
TEST(BindTest, DecodeErrorAnsweredAsInvalidRequest) {
  // The body is valid JSON, but without a Content-Type it is not decoded on a guess. There is no
  // Accept header either, so the answer is in JSON.
  http::Request r = WithHeader("Content-Type", std::nullopt, R"({"new_status":"approved"})");
  http::ResponseWriter w;
  Body b;
  auto st = Bind(r, b);
  ASSERT_FALSE(st);
  WriteError(w, r, ErrInvalidRequest(st.error()));
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(w.Body(),
            "{\"status\":\"invalid request\",\"error\":\"unable to decode the request body: its "
            "Content-Type is missing or not one of application/json, text/javascript, "
            "application/xml, text/xml, application/x-www-form-urlencoded\"}\n");
}

}  // namespace
}  // namespace botshelf::errorutil
