#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace botshelf::token {

using Time = std::chrono::system_clock::time_point;

inline const errors::Error ErrInvalidTime = errors::New("not an RFC 3339 time");

// The offset of the machine's local time zone from UTC at `t`.
std::chrono::minutes LocalOffset(Time t);

// Reads an RFC 3339 date-time: any offset (or Z), optional fractional seconds.
errors::Result<Time> ParseRFC3339(std::string_view text);

}  // namespace botshelf::token
