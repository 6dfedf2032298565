/*
 * Keeps each admitted series in two structures at once: a map that finds it by key and a heap
 * ordered by use count. Admit looks in the map first, and for a new key may evict a series before
 * inserting into both. The link between them is HeapIndex, which every heap move updates so that a
 * series found in the map can be reordered or removed without a search. Methods ending in Locked
 * expect the caller to hold mu_ exclusively.
 */
#include "agent/shared/aggregation/cardinality.hpp"

#include <mutex>
#include <utility>

namespace vembrio::aggregation {

// The stored indexes must follow the move, or a later Fix or Remove would act on another series.
void SeriesHeap::Swap(size_t i, size_t j) {
  std::swap(items_[i], items_[j]);
  items_[i]->HeapIndex = static_cast<int>(i);
  items_[j]->HeapIndex = static_cast<int>(j);
}

void SeriesHeap::up(size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!Less(i, parent)) break;
    Swap(i, parent);
    i = parent;
  }
}

// Sinks the entry below its smaller child until neither child is less. Returns whether it moved,
// which tells Fix if the other direction is still to be tried.
bool SeriesHeap::down(size_t i) {
  const size_t start = i;
  const size_t n = items_.size();
  while (true) {
    size_t l = 2 * i + 1;
    if (l >= n) break;
    size_t best = l;
    if (l + 1 < n && Less(l + 1, l)) best = l + 1;
    if (!Less(best, i)) break;
    Swap(i, best);
    i = best;
  }
  return i > start;
}

void SeriesHeap::Push(std::shared_ptr<SeriesInfo> s) {
  s->HeapIndex = static_cast<int>(items_.size());
  items_.push_back(std::move(s));
  up(items_.size() - 1);
}

std::shared_ptr<SeriesInfo> SeriesHeap::Pop() {
  if (items_.empty()) return nullptr;
  auto top = items_.front();
  Remove(0);
  return top;
}

void SeriesHeap::Fix(size_t i) {
  if (!down(i)) up(i);
}

// Needs a valid index in a non-empty heap. The last entry fills the gap and may belong higher or
// lower there, hence Fix; when the removed entry was itself last, nothing is left to reorder.
void SeriesHeap::Remove(size_t i) {
  const size_t last = items_.size() - 1;
  if (i != last) Swap(i, last);
  items_.back()->HeapIndex = -1;
  items_.pop_back();
  if (i < items_.size()) Fix(i);
}

CardinalityLimiter::CardinalityLimiter(int64_t max_series, int64_t max_tags_per_metric, std::string_view policy)
    : max_series_(max_series),
      max_tags_per_metric_(max_tags_per_metric),
      policy_(policy == PolicyOldest || policy == PolicyRandom ? std::string(policy)
                                                               : std::string(PolicyLeastFrequent)),
      last_cleanup_(platform::Now()),
      rng_(std::random_device{}()) {}

std::unique_ptr<CardinalityLimiter> NewCardinalityLimiter(int64_t max_series, int64_t max_tags_per_metric,
                                                          std::string_view policy) {
  return std::make_unique<CardinalityLimiter>(max_series, max_tags_per_metric, policy);
}

bool CardinalityLimiter::Admit(const std::string& key, const std::string& metric_name,
                               const std::map<std::string, std::string>& tags) {
  std::unique_lock lock(mu_);
  const auto now = platform::Now();
  // Known series skip both limits, so they stay admitted even when the tracker is full.
  if (auto it = active_series_.find(key); it != active_series_.end()) {
    it->second->AccessCount++;
    it->second->LastSeen = now;
    // The count only grew, so the entry can sink towards the leaves; its index is read before the
    // move.
    series_heap_.Fix(static_cast<size_t>(it->second->HeapIndex));
    return true;
  }
  if (max_tags_per_metric_ > 0 && static_cast<int64_t>(tags.size()) > max_tags_per_metric_) {
    dropped_metrics_++;
    return false;
  }
  if (max_series_ <= 0) {
    dropped_series_++;
    return false;
  }
  // Evicting before the insert keeps the size at max_series_: with a limit of 2 and 2 active, one
  // leaves and the new one makes 2 again.
  if (static_cast<int64_t>(active_series_.size()) >= max_series_) evictLocked();
  auto s = std::make_shared<SeriesInfo>();
  s->Key = key;
  s->FirstSeen = now;
  s->LastSeen = now;
  s->AccessCount = 1;
  s->MetricName = metric_name;
  s->Tags = tags;
  series_heap_.Push(s);
  active_series_.emplace(key, std::move(s));
  return true;
}

void CardinalityLimiter::evictLocked() {
  if (active_series_.empty()) return;
  std::shared_ptr<SeriesInfo> victim;
  if (policy_ == PolicyOldest) {
    for (const auto& [k, s] : active_series_) {
      if (!victim || s->FirstSeen < victim->FirstSeen) victim = s;
    }
  } else if (policy_ == PolicyRandom) {
    // The distribution includes both ends, hence Len() - 1; the early return above keeps that from
    // wrapping on an empty heap.
    std::uniform_int_distribution<size_t> pick(0, series_heap_.Len() - 1);
    victim = series_heap_.At(pick(rng_));
  } else {
    victim = series_heap_.At(0);
  }
  eraseLocked(victim);
  dropped_series_++;
}

// The heap goes first, while HeapIndex is still valid. The caller's pointer must own the series,
// since erasing the map entry drops the other reference while Key is in use.
void CardinalityLimiter::eraseLocked(const std::shared_ptr<SeriesInfo>& s) {
  series_heap_.Remove(static_cast<size_t>(s->HeapIndex));
  active_series_.erase(s->Key);
}

void CardinalityLimiter::Reset() {
  std::unique_lock lock(mu_);
  active_series_ = {};
  series_heap_.Clear();
  dropped_series_ = 0;
  dropped_metrics_ = 0;
  last_cleanup_ = platform::Now();
}

size_t CardinalityLimiter::ActiveSeries() const {
  std::shared_lock lock(mu_);
  return active_series_.size();
}
int64_t CardinalityLimiter::DroppedSeries() const {
  std::shared_lock lock(mu_);
  return dropped_series_;
}
int64_t CardinalityLimiter::DroppedMetrics() const {
  std::shared_lock lock(mu_);
  return dropped_metrics_;
}

}  // namespace vembrio::aggregation
