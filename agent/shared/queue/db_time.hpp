// The text forms of points in time in the queue table.
//
// Envelope times (timestamp, created_at) are stored as
// "2024-01-02 03:04:05.5 +0000 UTC": date, time of day with up to nine
// fraction digits (trailing zeros and a bare point dropped), UTC offset and
// zone name. Row times (enqueued_at) use SQLite's own CURRENT_TIMESTAMP form,
// "2024-01-02 03:04:05" in UTC, so that text order is time order.
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/shared/platform/time.hpp"

namespace vembrio::queue {

std::string FormatEnvelopeTime(platform::Time t);
// FormatEnvelopeTime into `out` (replacing its contents), so a reused buffer
// needs no allocation.
void FormatEnvelopeTimeTo(std::string& out, platform::Time t);
std::string FormatRowTime(platform::Time t);
// Reads either form above, RFC 3339, or a bare date and time (taken as UTC).
// An offset shifts the result to UTC.
std::optional<platform::Time> ParseStoredTime(std::string_view text);

}  // namespace vembrio::queue
