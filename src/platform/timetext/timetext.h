#pragma once

#include <chrono>
#include <string>

// Texts for times and durations that more than one module writes: the log's durations and the
// timestamps of log lines and token claims.
namespace botshelf::timetext {

// Appends `d` in compact unit form: "0s", "850ns", "12.5µs", "1.503ms", "2m3.25s", "1h0m0s";
// the fraction down to the nanosecond with trailing zeros dropped, "-" first when negative.
void AppendDuration(std::string& out, std::chrono::nanoseconds d);

// Appends `t` to whole seconds (fractions dropped towards the past) as the local time at
// `offset` east of UTC: "2006-01-02T15:04:05+07:00", or with "Z" when the offset is under a
// minute. The offset is written in whole minutes.
void AppendRFC3339(std::string& out, std::chrono::sys_time<std::chrono::nanoseconds> t,
                   std::chrono::seconds offset);

}  // namespace botshelf::timetext
