// Where a followed container log stands, so that a follower started again
// (its stream ended when the container restarted or the engine went away)
// asks only for what it has not handed on yet.
//
// Container engines stamp every line with its time when asked to and accept
// a "since" time that includes lines stamped exactly then (some cut it to
// whole seconds). A Position remembers the stamp of the last line handed on;
// the follower asks from there and drops every line stamped at or before it,
// so a restart neither loses nor repeats a line. Lines without a readable
// stamp are always handed on and do not move the position.
//
// Limit: if two lines of one stream carry the same nanosecond stamp and the
// stream breaks between them, the second is dropped as already handed on.
//
// Thread-safety: a Position may be read from any thread while one follower
// at a time hands lines on through it. A PositionBook is not thread-safe;
// its owner calls it under its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/shared/platform/time.hpp"

namespace vembrio::logfollow {

// The stamp at the start of "2024-01-01T00:00:00.123456789Z text", or none.
std::optional<platform::Time> LeadingTime(std::string_view line);

class Position {
 public:
  // Lines stamped before `from` are not wanted.
  explicit Position(platform::Time from);

  // The time to ask the engine from (lines at it included).
  platform::Time Since() const;
  // True for a line stamped after everything handed on (and not before
  // `from`).
  bool Wanted(platform::Time stamp) const;
  // The line stamped `stamp` was handed on.
  void Handed(platform::Time stamp);
  // Nothing has been handed on yet.
  bool Fresh() const { return fresh_.load(); }

 private:
  std::atomic<int64_t> through_;  // lines stamped at or before it are dropped (Unix ns)
  std::atomic<bool> fresh_{true};
};

// The positions of the streams a collector follows, by key. A stream that
// leaves the engine's list (a container stopped) keeps its position for
// `retention`, so that when it comes back (the container started again) it
// resumes after its last line instead of reading its history again.
template <class Key>
class PositionBook {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PositionBook(Clock::duration retention = std::chrono::hours(24), size_t max_keys = 10000)
      : retention_(retention), max_keys_(max_keys) {}

  // The key's position, made from `from` when the key has none; the key
  // counts as listed at `now`.
  std::shared_ptr<Position> Get(const Key& key, platform::Time from, Clock::time_point now = Clock::now()) {
    auto it = book_.find(key);
    if (it == book_.end()) it = book_.emplace(key, Slot{std::make_shared<Position>(from), now}).first;
    it->second.listed = now;
    return it->second.position;
  }
  bool Has(const Key& key) const { return book_.contains(key); }
  // The key was listed again at `now`.
  void Listed(const Key& key, Clock::time_point now = Clock::now()) {
    if (auto it = book_.find(key); it != book_.end()) it->second.listed = now;
  }
  // Forgets keys not listed within the retention, then the least recently
  // listed while more than max_keys remain.
  void Prune(Clock::time_point now = Clock::now()) {
    std::erase_if(book_, [&](const auto& kv) { return now - kv.second.listed > retention_; });
    while (book_.size() > max_keys_) {
      auto oldest = book_.begin();
      for (auto it = book_.begin(); it != book_.end(); ++it) {
        if (it->second.listed < oldest->second.listed) oldest = it;
      }
      book_.erase(oldest);
    }
  }
  size_t Size() const { return book_.size(); }

 private:
  struct Slot {
    std::shared_ptr<Position> position;
    Clock::time_point listed;
  };
  Clock::duration retention_;
  size_t max_keys_;
  std::map<Key, Slot> book_;
};

}  // namespace vembrio::logfollow
