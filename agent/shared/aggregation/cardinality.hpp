// The series limiter: tracks the series (metric name plus tags) that an
// aggregation keeps, under a limit on their number and on the tags of one
// series. When the limit is reached, a new series evicts one chosen by the
// policy: the least used (a min-heap on access counts), the oldest (first
// seen), or a random one.
//
// Thread-safety: all methods of CardinalityLimiter may be called from any
// thread. SeriesHeap is a plain value guarded by its limiter.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/shared/platform/time.hpp"

namespace vembrio::aggregation {

using CardinalityPolicy = std::string;
inline constexpr std::string_view PolicyOldest = "oldest";
inline constexpr std::string_view PolicyRandom = "random";
inline constexpr std::string_view PolicyLeastFrequent = "least_frequent";

struct SeriesInfo {
  std::string Key;
  platform::Time FirstSeen;
  platform::Time LastSeen;
  int64_t AccessCount = 0;
  std::string MetricName;
  std::map<std::string, std::string> Tags;
  int HeapIndex = -1;
};

// A min-heap on AccessCount: the least used series is on top. Every entry's
// HeapIndex is its place in the list.
class SeriesHeap {
 public:
  size_t Len() const { return items_.size(); }
  bool Less(size_t i, size_t j) const { return items_[i]->AccessCount < items_[j]->AccessCount; }
  void Swap(size_t i, size_t j);

  void Push(std::shared_ptr<SeriesInfo> s);
  // Removes and returns the least used series; nullptr when empty.
  std::shared_ptr<SeriesInfo> Pop();
  // Restores the order after the entry at i changed its count.
  void Fix(size_t i);
  void Remove(size_t i);
  const std::shared_ptr<SeriesInfo>& At(size_t i) const { return items_[i]; }
  void Clear() { items_.clear(); }

 private:
  void up(size_t i);
  bool down(size_t i);
  std::vector<std::shared_ptr<SeriesInfo>> items_;
};

class CardinalityLimiter {
 public:
  CardinalityLimiter(int64_t max_series, int64_t max_tags_per_metric, std::string_view policy);

  // Admits the series (a known one only has its use counted). False when it
  // has too many tags, or the limit is reached and the policy could not
  // evict (a limit of zero or less admits nothing new).
  bool Admit(const std::string& key, const std::string& metric_name,
             const std::map<std::string, std::string>& tags);
  void Reset();

  const CardinalityPolicy& Policy() const { return policy_; }
  size_t ActiveSeries() const;
  int64_t DroppedSeries() const;
  int64_t DroppedMetrics() const;

 private:
  void evictLocked();
  void eraseLocked(const std::shared_ptr<SeriesInfo>& s);

  mutable std::shared_mutex mu_;
  int64_t max_series_;
  int64_t max_tags_per_metric_;
  CardinalityPolicy policy_;
  std::unordered_map<std::string, std::shared_ptr<SeriesInfo>> active_series_;
  SeriesHeap series_heap_;
  int64_t dropped_series_ = 0;
  int64_t dropped_metrics_ = 0;
  platform::Time last_cleanup_;
  std::minstd_rand rng_;
};

// "oldest" and "random" exactly as written; every other text is
// "least_frequent".
std::unique_ptr<CardinalityLimiter> NewCardinalityLimiter(int64_t max_series, int64_t max_tags_per_metric,
                                                          std::string_view policy);

}  // namespace vembrio::aggregation
