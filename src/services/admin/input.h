#pragma once

#include <span>

#include "db/records.h"
#include "platform/errors/errors.h"
#include "platform/http/request.h"
#include "platform/json/decode.h"

namespace botshelf::services::admin {

// The body of a status change.
struct UpdateBotStatusRequest {
  db::BotStatus NewStatus;

  static std::span<const json::Field<UpdateBotStatusRequest>> Fields();

  // The status must be one of the four, exactly as written.
  errors::Status Bind(const http::Request& r) const;
};

}  // namespace botshelf::services::admin
