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

bool Replay::Pass(std::optional<platform::Time> stamp) {
  if (live_ || !stamp) return true;
  const int64_t ns = platform::UnixNanos(*stamp);
  if (ns < through_) return false;
  if (ns == through_ && skip_ > 0) {
    --skip_;
    return false;
  }
  live_ = true;
  return true;
}

Position::Position(platform::Time from) : through_(platform::UnixNanos(from)) {}

platform::Time Position::Since() const {
  std::lock_guard lock(mu_);
  return platform::FromUnixNanos(through_);
}

Replay Position::Open() const {
  std::lock_guard lock(mu_);
  return Replay(through_, at_through_);
}

void Position::Handed(platform::Time stamp) {
  const int64_t ns = platform::UnixNanos(stamp);
  std::lock_guard lock(mu_);
  fresh_ = false;
  if (ns > through_) {
    through_ = ns;
    at_through_ = 1;
  } else if (ns == through_) {
    ++at_through_;
  }
  // An older stamp (the other output stream ran a little behind) leaves the
  // position where it is.
}

bool Position::Fresh() const {
  std::lock_guard lock(mu_);
  return fresh_;
}

}  // namespace vembrio::logfollow
