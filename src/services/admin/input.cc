/*
 * Ties the status-change body's one JSON key to its member and turns down a status that is not
 * valid, quoting the value in the error.
 */
#include "services/admin/input.h"

namespace botshelf::services::admin {

std::span<const json::Field<UpdateBotStatusRequest>> UpdateBotStatusRequest::Fields() {
  using R = UpdateBotStatusRequest;
  static const json::Field<R> kFields[] = {
      {"NewStatus", "new_status", &R::NewStatus},
  };
  // The returned span points into the table, which must be static to outlive the call.
  return kFields;
}

errors::Status UpdateBotStatusRequest::Bind(const http::Request&) const {
  if (!NewStatus.IsValid()) {
    return errors::Fail("'" + NewStatus.String() + "' is not a valid bot status");
  }
  return {};
}

}  // namespace botshelf::services::admin
