/*
 * Moves queue rows between two maps, one for rows handed out and one for rows that wait, and keeps
 * the position of the last fresh row. Fresh rows enter the taken map directly; Release moves a row
 * to the held map, and TakeDue brings it back once its wait is over. Removed drops rows from both.
 */
#include "agent/shared/queue/take_ledger.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

namespace vembrio::queue {

void TakeLedger::TakeFresh(std::span<const std::pair<int64_t, std::string>> rows) {
  if (rows.empty()) return;
  for (const auto& [id, at] : rows) taken_[id].assign(at);
  // The last row becomes the frontier even if it is not the greatest, so the caller must pass rows
  // in take order.
  frontierAt_ = rows.back().second;
  frontierId_ = rows.back().first;
}

std::vector<TakeLedger::Due> TakeLedger::TakeDue(platform::Time now, size_t limit) {
  std::vector<Due> due;
  for (const auto& [id, h] : held_) {
    if (h.notBefore <= now) due.push_back(Due{h.enqueuedAt, id, h.retries});
  }
  std::sort(due.begin(), due.end(),
            [](const Due& a, const Due& b) { return std::tie(a.enqueuedAt, a.id) < std::tie(b.enqueuedAt, b.id); });
  // Cut only after sorting, so the oldest due rows go out and the rest stay held for a later call.
  if (due.size() > limit) due.resize(limit);
  // Marked taken now, so an Ack racing with the read of these rows finds them.
  for (const auto& d : due) {
    held_.erase(d.id);
    taken_[d.id].assign(d.enqueuedAt);
  }
  return due;
}

void TakeLedger::UndoDue(std::span<const Due> due) {
  for (const auto& d : due) {
    // A row dropped by Removed in the meantime is no longer taken, so it is not held again.
    if (taken_.erase(d.id) > 0) held_[d.id] = Held{d.enqueuedAt, platform::Time{}, d.retries};
  }
}

void TakeLedger::Forget(int64_t id) { taken_.erase(id); }

bool TakeLedger::Release(int64_t id, platform::Time notBefore, int64_t retries) {
  auto it = taken_.find(id);
  if (it == taken_.end()) return false;
  held_[id] = Held{std::string(it->second), notBefore, retries};
  taken_.erase(it);
  return true;
}

std::optional<platform::Time> TakeLedger::NextDueAfter(platform::Time now) const {
  std::optional<platform::Time> next;
  for (const auto& [id, h] : held_) {
    if (h.notBefore > now && (!next || h.notBefore < *next)) next = h.notBefore;
  }
  return next;
}

void TakeLedger::Removed(std::span<const int64_t> ids) {
  for (int64_t id : ids) {
    taken_.erase(id);
    held_.erase(id);
  }
  if (unacked_.empty()) return;
  std::vector<int64_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  std::erase_if(unacked_, [&](int64_t id) { return std::binary_search(sorted.begin(), sorted.end(), id); });
}

void TakeLedger::Clear() {
  taken_.clear();
  held_.clear();
  unacked_.clear();
  frontierAt_.clear();
  frontierId_ = 0;
}

}  // namespace vembrio::queue
