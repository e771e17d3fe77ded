#pragma once

#include <chrono>
#include <string>

#include "platform/log/log.h"

namespace botshelf::console {

// The shortest decimal form that reads back to the same value, in exponent form (1e+06,
// 1e-05) when the decimal exponent is below -4 or at least 6; NaN, +Inf and -Inf otherwise.
void AppendFloat(std::string& out, double v);

// Date, time with the fraction of a second, numeric offset and zone, space separated:
// 2006-01-02 15:04:05.5 +0200 +0200 (the zone reads UTC when the offset is zero).
void AppendTimeText(std::string& out, const log::ZonedTime& t);

// A value's generic text form: texts unquoted, groups as [k=v k=v].
void AppendGenericValue(std::string& out, const log::Value& v);

}  // namespace botshelf::console
