#include "agent/shared/logfollow/position.hpp"

namespace vembrio::logfollow {

std::optional<platform::Time> LeadingTime(std::string_view line) {
  const size_t end = line.find(' ');
  // An RFC 3339 stamp is 20 to 35 bytes; anything else is not one.
  if (end == std::string_view::npos || end < 20 || end > 40) return std::nullopt;
  auto t = platform::ParseRFC3339(line.substr(0, end));
  if (!t) return std::nullopt;
  return *t;
}

Position::Position(platform::Time from) : through_(platform::UnixNanos(from) - 1) {}

platform::Time Position::Since() const {
  // Fresh: `from` itself; else the last stamp, whose line is dropped again.
  const int64_t t = through_.load();
  return platform::FromUnixNanos(fresh_.load() ? t + 1 : t);
}

bool Position::Wanted(platform::Time stamp) const { return platform::UnixNanos(stamp) > through_.load(); }

void Position::Handed(platform::Time stamp) {
  const int64_t ns = platform::UnixNanos(stamp);
  if (ns > through_.load()) through_.store(ns);
  fresh_.store(false);
}

}  // namespace vembrio::logfollow
