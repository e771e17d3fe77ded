#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/http/handler.h"
#include "platform/log/log.h"

namespace botshelf::http {

struct RequestLoggerOptions {
  // Query parameters that carry a secret on one path, as (path, key): the record shows their
  // values as REDACTED, in the message and in url.full.
  std::vector<std::pair<std::string, std::string>> secret_query;
};

// Writes one record per request through `logger` after the response is complete: level by
// status, the message "METHOD target => HTTP status (elapsed)" and the ECS attributes.
Middleware RequestLogger(const log::Logger& logger, RequestLoggerOptions options = {});
// Turns an exception escaping the rest of the chain into a report with its stack on standard
// error and a 500 with an empty body.
Middleware Recoverer();
// Keeps X-Request-Id, or a generated id, in Request::request_id.
Middleware RequestID();
// Replaces Request::remote_addr with True-Client-IP, X-Real-IP or the first X-Forwarded-For
// entry, when that is an IP address.
Middleware RealIP();

}  // namespace botshelf::http
