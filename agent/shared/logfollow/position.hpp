// Where a followed container log stands, so that a follower started again
// (its stream ended when the container restarted or the engine went away)
// asks only for what it has not handed on yet.
//
// Container engines stamp every line with its time when asked to and accept
// a "since" time that includes lines stamped exactly then (some cut it to
// whole seconds). A Position remembers the stamp of the last line handed on
// and how many lines it handed on at exactly that stamp; a reopened stream
// asks from that stamp, and its Replay drops the lines stamped before it and
// exactly that many lines stamped at it. Past the replay (the first line it
// hands on) every line is handed on: lines of a live stream often share a
// stamp (a long line the engine split, a burst), and none of them may be
// lost. Lines without a readable stamp are always handed on and do not move
// the position.
//
// Thread-safety: a Position may be read from any thread while one follower
// at a time hands lines on through it. A Replay belongs to one stream. A
// PositionBook is not thread-safe; its owner calls it under its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "agent/shared/platform/time.hpp"

namespace vembrio::logfollow {

// The stamp at the start of "2024-01-01T00:00:00.123456789Z text", or none.
std::optional<platform::Time> LeadingTime(std::string_view line);

// The filter of one opened stream.
class Replay {
 public:
  // `through`: the stamp the stream was asked from; `skip`: how many lines
  // stamped exactly then were handed on before.
  Replay(int64_t through_ns, int64_t skip) : through_(through_ns), skip_(skip) {}

  // True when the line stamped `stamp` (none: no readable stamp) is to be
  // handed on.
  bool Pass(std::optional<platform::Time> stamp);
  // The replay is over: every line is handed on.
  bool Live() const { return live_; }

 private:
  int64_t through_;
  int64_t skip_;
  bool live_ = false;
};

class Position {
 public:
  // Lines stamped before `from` are not wanted.
  explicit Position(platform::Time from);

  // The time to ask the engine from (lines at it included).
  platform::Time Since() const;
  // The filter for a stream asked from Since() now.
  Replay Open() const;
  // The line stamped `stamp` was handed on.
  void Handed(platform::Time stamp);
  // Nothing has been handed on yet.
  bool Fresh() const;

 private:
  mutable std::mutex mu_;
  int64_t through_;     // the last stamp handed on, or `from` (Unix ns)
  int64_t at_through_ = 0;  // lines handed on stamped exactly through_
  bool fresh_ = true;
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
