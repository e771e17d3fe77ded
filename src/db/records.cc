#include "db/records.h"

#include <time.h>

#include <cstdio>

namespace botshelf::db {

bool BotStatus::IsValid() const {
  return *this == kBotStatusPending || *this == kBotStatusApproved || *this == kBotStatusRejected ||
         *this == kBotStatusDeleted;
}

std::string FormatRFC3339(Timestamp t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  long long micros = (t - secs).count();
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  localtime_r(&tt, &tm);

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (micros != 0) {
    n = std::snprintf(buf, sizeof buf, ".%06lld", micros);
    while (buf[n - 1] == '0') --n;
    out.append(buf, static_cast<std::size_t>(n));
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset / 3600, offset % 3600 / 60);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

json::Writer& OptTime(json::Writer& w, const std::optional<Timestamp>& t) {
  return t ? w.String(FormatRFC3339(*t)) : w.Null();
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
  w.Key("expires_at").String(FormatRFC3339(ExpiresAt));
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
