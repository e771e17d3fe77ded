/*
 * Turns the database records into JSON and timestamps into RFC 3339 text. Each WriteJSON emits its
 * keys in a fixed order through the writer it is given, and sends times through the buffer form of
 * FormatRFC3339, which needs no heap string. That formatter uses the process's time zone, so the
 * same record can give different text under another zone.
 */
#include "db/records.h"

#include <time.h>

#include <cstdio>

namespace botshelf::db {

bool BotStatus::IsValid() const {
  return *this == kBotStatusPending || *this == kBotStatusApproved || *this == kBotStatusRejected ||
         *this == kBotStatusDeleted;
}

namespace {

// Writes v as exactly `width` decimal digits (v is below 10^width) and returns the end.
char* Digits(char* p, unsigned v, int width) {
  // Fills from the right, so short values get leading zeros: 5 with width 2 becomes "05". Higher
  // digits that do not fit are dropped.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

}  // namespace

std::string FormatRFC3339(Timestamp t) {
  RFC3339Buffer buf;
  return std::string(FormatRFC3339(t, buf));
}

std::string_view FormatRFC3339(Timestamp t, RFC3339Buffer& out) {
  // Floor, not truncation, keeps the fraction non-negative before 1970: half a second before the
  // epoch becomes second -1 plus 500000 microseconds.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  long long micros = (t - secs).count();
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  localtime_r(&tt, &tm);

  // Formatted by hand: this runs twice for every bot in every answer.
  char* buf = out.data;
  char* p = buf;
  const int year = tm.tm_year + 1900;
  // Digits takes an unsigned value of at most four digits here, so negative and longer years go
  // through snprintf, which returns the length it wrote.
  if (year >= 0 && year <= 9999) {
    p = Digits(p, static_cast<unsigned>(year), 4);
  } else {
    p += std::snprintf(p, 16, "%04d", year);
  }
  *p++ = '-';
  p = Digits(p, static_cast<unsigned>(tm.tm_mon + 1), 2);
  *p++ = '-';
  p = Digits(p, static_cast<unsigned>(tm.tm_mday), 2);
  *p++ = 'T';
  p = Digits(p, static_cast<unsigned>(tm.tm_hour), 2);
  *p++ = ':';
  p = Digits(p, static_cast<unsigned>(tm.tm_min), 2);
  *p++ = ':';
  p = Digits(p, static_cast<unsigned>(tm.tm_sec), 2);
  if (micros != 0) {
    *p++ = '.';
    char* frac = p;
    // Writes all six digits, then trims: 120000 leaves ".12". A nonzero fraction keeps at least
    // one digit.
    p = Digits(p, static_cast<unsigned>(micros), 6);
    while (p > frac && p[-1] == '0') --p;
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    *p++ = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    long h = offset / 3600;
    // Keeps the hours within the two digits written next. Seconds of the offset are dropped: 1172
    // seconds gives 00:19.
    if (h > 99) h = 99;
    p = Digits(p, static_cast<unsigned>(h), 2);
    *p++ = ':';
    p = Digits(p, static_cast<unsigned>(offset % 3600 / 60), 2);
  }
  // The view points into the caller's buffer and is valid only as long as that buffer is alive and
  // unchanged.
  return std::string_view(buf, static_cast<std::size_t>(p - buf));
}

namespace {

// Call it with the key already written, since it adds only the value.
json::Writer& OptTime(json::Writer& w, const std::optional<Timestamp>& t) {
  RFC3339Buffer buf;
  return t ? w.String(FormatRFC3339(*t, buf)) : w.Null();
}

}  // namespace

void User::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("id").String(ID);
  w.Key("username").String(Username);
  w.Key("biography").OptString(Biography);
  w.EndObject();
}

void Session::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("id").String(ID);
  w.Key("user_id").String(UserID);
  OptTime(w.Key("created_at"), CreatedAt);
  RFC3339Buffer buf;
  w.Key("expires_at").String(FormatRFC3339(ExpiresAt, buf));
  w.Key("revoked").Bool(Revoked);
  w.EndObject();
}

void Bot::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("id").String(ID);
  w.Key("username").String(Username);
  w.Key("avatar").OptString(Avatar);
  w.Key("overview").OptString(Overview);
  w.Key("description").OptString(Description);
  w.Key("is_slash").Bool(IsSlash);
  w.Key("install_context").String(InstallContext.String());
  w.Key("guild_count").OptInt(GuildCount);
  w.Key("install_count").OptInt(InstallCount);
  w.Key("imported_from").OptString(ImportedFrom);
  w.Key("prefix").OptString(Prefix);
  OptTime(w.Key("created_at"), CreatedAt);
  OptTime(w.Key("updated_at"), UpdatedAt);
  w.Key("status").String(Status.String());
  w.Key("main_owner_id").OptString(MainOwnerID);
  w.EndObject();
}

}  // namespace botshelf::db
