#pragma once

#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/http/context.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/decode.h"
#include "platform/json/writer.h"

// The one shape of every failure the API reports, the writing of response bodies (errors in
// JSON or XML, successes in JSON) and the decoding of request bodies by content type.
namespace botshelf::errorutil {

// A failure as the client sees it. Only StatusText ("status") and ErrorText ("error", left out
// when empty) reach a JSON body; Err is kept for handlers that need to recognise the cause.
struct ErrResponse {
  errors::Error Err;
  int HTTPStatusCode = 0;
  std::string StatusText;
  std::string ErrorText;

  // Records HTTPStatusCode as the status of this request's response. Writes nothing and leaves
  // the record alone, so shared responses stay untouched. Never fails.
  errors::Status Render(http::ResponseWriter& w, http::Request& r) const;

  void WriteJSON(json::Writer& w) const;
};

// 400 "invalid request"; "error" is err's message, left out when err is empty.
ErrResponse ErrInvalidRequest(errors::Error err);
// 500 "internal server error"; "error" is err's message, left out when err is empty.
ErrResponse ErrInternal(errors::Error err);

// The underlying errors of the three fixed responses. Services return them; handlers
// recognise them with errors::Is and answer with the matching fixed response. Their texts are
// never shown to clients.
inline const errors::Error ErrNotFoundCause = errors::New("resource not found");
inline const errors::Error ErrUnauthorizedCause = errors::New("unauthorized");
inline const errors::Error ErrForbiddenCause = errors::New("forbidden");

inline const ErrResponse ErrNotFound{ErrNotFoundCause, 404, "resource not found", ""};
inline const ErrResponse ErrUnauthorized{ErrUnauthorizedCause, 401, "unauthorized", ""};
inline const ErrResponse ErrForbidden{ErrForbiddenCause, 403, "forbidden", ""};

inline const errors::Error ErrBotAlreadyExists = errors::New("This bot has already been submitted");
inline const errors::Error ErrSearchFailed = errors::New("No bots found fitting this filter");
inline const errors::Error ErrMainOwnerAsCoOwner =
    errors::New("You cannot set yourself as a co-owner");
inline const errors::Error ErrBotNotExists = errors::New("Bot does not exist inside Discord");
inline const errors::Error ErrInvalidID = errors::New("Invalid Discord id");
inline const errors::Error ErrInvalidOverview =
    errors::New("Bot overview must be between 15 and 50 characters long");

// Where Render keeps the status: with the request, never in a shared record.
inline const http::ContextKey<int> StatusKey{"errorutil.status"};

// Records the status the next body is written with (e.g. 201 before a success body).
void SetStatus(http::Request& r, int status);
// The recorded status, if any.
std::optional<int> RecordedStatus(const http::Request& r);

// True when the Accept header asks for XML: its first entry, without parameters and blanks,
// is exactly "application/xml" or "text/xml".
bool WantsXML(const http::Request& r);

// Renders `e`, then writes it as JSON or XML as the Accept header asks, with the recorded
// status. JSON: {"status":...,"error":...} and a newline, Content-Type "application/json".
// XML: a declaration line, then <ErrResponse> with Err (only when there is an underlying
// error; it holds ErrorText), HTTPStatusCode, StatusText and ErrorText, Content-Type
// "application/xml; charset=utf-8".
void WriteError(http::ResponseWriter& w, http::Request& r, const ErrResponse& e);

// Writes `json` (already encoded, without the newline) as a success body: the newline is
// added, Content-Type "application/json", the recorded status or else 200.
void WriteJSONBody(http::ResponseWriter& w, const http::Request& r, std::string json);

template <class T>
concept JSONWritable = requires(const T& v, json::Writer& w) { v.WriteJSON(w); };

// Room for a typical record (a bot is about 700 bytes), so the text is not regrown as it is
// written.
inline constexpr std::size_t kRecordReserve = 1024;

template <JSONWritable T>
void WriteJSON(http::ResponseWriter& w, const http::Request& r, const T& v) {
  std::string buf;
  buf.reserve(kRecordReserve);
  json::Writer jw(buf);
  v.WriteJSON(jw);
  WriteJSONBody(w, r, std::move(buf));
}

// Lists are written as arrays, an empty one as [] (never null).
template <JSONWritable T>
void WriteJSON(http::ResponseWriter& w, const http::Request& r, const std::vector<T>& list) {
  std::string buf;
  buf.reserve(2 + list.size() * kRecordReserve);
  json::Writer jw(buf);
  jw.BeginArray();
  for (const auto& v : list) v.WriteJSON(jw);
  jw.EndArray();
  WriteJSONBody(w, r, std::move(buf));
}

// Decodes the request body onto the slots, chosen by Content-Type (cut at the first ";",
// blanks trimmed):
// - "application/json", "text/javascript": json::DecodeSlots.
// - "application/xml", "text/xml": one element whose child elements are matched exactly to
//   the field names; other children are ignored; a repeated child appends to a list field and
//   replaces a single value.
// - "application/x-www-form-urlencoded": every key must be exactly a field name, otherwise the
//   decoding fails naming the key; a repeated key appends to a list field, and for any other
//   field the first value counts.
// - anything else, or no Content-Type, fails without reading the body.
// The messages are meant for clients (the "error" text of a 400).
errors::Status DecodeBodySlots(const http::Request& r, std::span<const json::Slot> slots);

template <json::Record T>
errors::Status DecodeBody(const http::Request& r, T& rec) {
  auto slots = json::Slots(rec, std::span<const json::Field<T>>(T::Fields()));
  return DecodeBodySlots(r, slots);
}

template <class T>
concept Bindable = json::Record<T> && requires(T& rec, http::Request& r) {
  { rec.Bind(r) } -> std::convertible_to<errors::Status>;
};

// Decodes the body into `rec`, then runs the record's own check. The first failure is the
// result; handlers answer it with ErrInvalidRequest.
template <Bindable T>
errors::Status Bind(http::Request& r, T& rec) {
  if (auto st = DecodeBody(r, rec); !st) return st;
  return rec.Bind(r);
}

}  // namespace botshelf::errorutil
