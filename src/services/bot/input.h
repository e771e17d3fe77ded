#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"
#include "platform/errors/errors.h"
#include "platform/http/request.h"
#include "platform/json/decode.h"

namespace botshelf::services::bot {

// The body of a bot submission.
struct CreateBotRequest {
  std::string ID;
  std::string Overview;
  std::string Description;
  bool IsSlash = false;
  db::InstallContext InstallContext;
  std::optional<std::string> Prefix;
  std::optional<std::string> ImportedFrom;
  std::vector<std::string> CoOwners;

  static std::span<const json::Field<CreateBotRequest>> Fields();

  // The id rule first, then the overview rule; nothing else is checked.
  errors::Status Bind(const http::Request& r) const;
};

// True for one or more ASCII digits whose value fits in an unsigned 64-bit integer.
bool IsDiscordID(std::string_view id);

// A co-owner id must be a Discord id and must not be the main owner's own.
errors::Status validateCoOwner(std::string_view id, std::string_view main_owner_id);

}  // namespace botshelf::services::bot
