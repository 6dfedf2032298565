// Points in time and their RFC 3339 text.
//
// Time is a UTC instant with nanosecond precision. The default value (the
// Unix epoch) stands for "no time set": IsZero() is true for it and it is
// written as "0001-01-01T00:00:00Z", the zero time peers expect.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/shared/platform/error.hpp"

namespace vembrio::platform {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

inline Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }
inline bool IsZero(Time t) { return t.time_since_epoch().count() == 0; }
inline Time FromUnixNanos(int64_t ns) { return Time(std::chrono::nanoseconds(ns)); }
inline int64_t UnixNanos(Time t) { return t.time_since_epoch().count(); }
inline int64_t UnixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// "2024-01-02T03:04:05.5Z": up to nine fraction digits, trailing zeros dropped.
std::string FormatRFC3339Nano(Time t);
// Same into an existing buffer (no allocation when it has room).
void AppendRFC3339Nano(std::string& out, Time t);
// "2024-01-02T03:04:05Z": whole seconds.
std::string FormatRFC3339(Time t);
// With the host's local UTC offset ("2024-01-02T04:04:05.5+01:00").
std::string FormatRFC3339NanoLocal(Time t);

// Accepts "Z" or any "+hh:mm"/"-hh:mm" offset and an optional fraction of up
// to nine digits; lower-case "t" and "z" are accepted as well.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace vembrio::platform
