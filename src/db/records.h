#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/writer.h"
#include "platform/pg/params.h"

namespace botshelf::db {

using Timestamp = pg::Timestamp;

// A bot's moderation status: one of the four constants below.
class BotStatus {
 public:
  BotStatus() = default;
  explicit BotStatus(std::string text) : text_(std::move(text)) {}

  // True for exactly the four lower-case words.
  bool IsValid() const;
  const std::string& String() const { return text_; }

  friend bool operator==(const BotStatus&, const BotStatus&) = default;

 private:
  std::string text_;
};

inline const BotStatus kBotStatusPending("pending");
inline const BotStatus kBotStatusApproved("approved");
inline const BotStatus kBotStatusRejected("rejected");
inline const BotStatus kBotStatusDeleted("deleted");

// Where a bot can be installed, as its submitter declared; stored unchecked.
class InstallContext {
 public:
  InstallContext() = default;
  explicit InstallContext(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }

  friend bool operator==(const InstallContext&, const InstallContext&) = default;

 private:
  std::string text_;
};

// Each record's JSON form is one object with every key present, in field order, and null
// for an absent value.

struct User {
  std::string ID;
  std::string Username;
  std::optional<std::string> Biography;

  void WriteJSON(json::Writer& w) const;
  friend bool operator==(const User&, const User&) = default;
};

struct Session {
  std::string ID;
  std::string UserID;
  std::optional<Timestamp> CreatedAt;
  Timestamp ExpiresAt{};
  bool Revoked = false;

  void WriteJSON(json::Writer& w) const;
  friend bool operator==(const Session&, const Session&) = default;
};

struct Bot {
  std::string ID;
  std::string Username;
  std::optional<std::string> Avatar;
  std::optional<std::string> Overview;
  std::optional<std::string> Description;
  bool IsSlash = false;
  db::InstallContext InstallContext;
  std::optional<int32_t> GuildCount;
  std::optional<int32_t> InstallCount;
  std::optional<std::string> ImportedFrom;
  std::optional<std::string> Prefix;
  std::optional<Timestamp> CreatedAt;
  std::optional<Timestamp> UpdatedAt;
  BotStatus Status;
  std::optional<std::string> MainOwnerID;

  void WriteJSON(json::Writer& w) const;
  friend bool operator==(const Bot&, const Bot&) = default;
};

// RFC 3339 in the process's local zone offset for that instant: the fraction of a second
// only when there is one, without trailing zeros; "Z" for a zero offset.
std::string FormatRFC3339(Timestamp t);
// The same into `buf`, which the result points into.
struct RFC3339Buffer {
  char data[64];
};
std::string_view FormatRFC3339(Timestamp t, RFC3339Buffer& buf);

}  // namespace botshelf::db
