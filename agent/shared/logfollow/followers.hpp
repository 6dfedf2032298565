// The followers a collector keeps, one task a stream, in a map from its key
// (a container, a pod container) to a record with at least `cancel` (a
// platform::CancelFunc) and `task` (a std::jthread).
//
// A follower is never joined under the collector's lock: these functions
// cancel it and move its task to `finished`, which the caller clears (and so
// joins) once the lock is released. Thread-safety: the caller holds the lock
// that guards the map.
#pragma once

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vembrio::logfollow {

// Cancels and removes every follower whose key `drop` accepts, after
// `dropping(key)` has been told of it.
template <class Map, class Drop, class Dropping>
void DropFollowers(Map& tracked, std::vector<std::jthread>& finished, Drop drop, Dropping dropping) {
  for (auto it = tracked.begin(); it != tracked.end();) {
    if (!drop(it->first, it->second)) {
      ++it;
      continue;
    }
    dropping(it->first);
    it->second.cancel();
    finished.push_back(std::move(it->second.task));
    it = tracked.erase(it);
  }
}

// Cancels every follower, empties the map and joins them (the caller must not
// hold the map's lock: `lock` is taken here only while the map is emptied).
template <class Map, class Mutex>
void StopFollowers(Map& tracked, Mutex& lock) {
  std::vector<std::jthread> finished;
  {
    std::lock_guard g(lock);
    DropFollowers(tracked, finished, [](const auto&, const auto&) { return true; }, [](const auto&) {});
  }
  finished.clear();  // joins
}

// The keys that have a follower, in the map's order.
template <class Map, class Mutex>
std::vector<typename Map::key_type> FollowerKeys(const Map& tracked, Mutex& lock) {
  std::lock_guard g(lock);
  std::vector<typename Map::key_type> keys;
  keys.reserve(tracked.size());
  for (const auto& [key, f] : tracked) keys.push_back(key);
  return keys;
}

}  // namespace vembrio::logfollow
