// Which rows of the queue table are out with the consumer, in memory only:
// the take ledger of SQLiteQueue.
//
// A row is in one of three states here: untaken (not in the ledger, and at or
// before the frontier only when it was given back and its wait is over, or
// never when it is past the frontier), taken (handed out by Dequeue and not yet
// acknowledged or given back), or held (given back with Release and waiting
// for its not-before time). The frontier is the (enqueued_at, id) of the last
// fresh row taken; fresh rows are read from the table past it, so a row is
// never handed out twice unless it was given back. Acknowledged rows whose
// delete could not commit yet ("unacked") stay taken until it does.
//
// Pure state: no database, no clock of its own, no lock. Thread-safety: none;
// SQLiteQueue guards it with its state lock.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/shared/platform/time.hpp"

namespace vembrio::queue {

class TakeLedger {
 public:
  // A given-back row whose wait is over, taken again by TakeDue.
  struct Due {
    std::string enqueuedAt;
    int64_t id = 0;
    int64_t retries = -1;  // the count given with Release when the row could not store it; -1: the row holds it
  };

  TakeLedger() = default;
  TakeLedger(const TakeLedger&) = delete;
  TakeLedger& operator=(const TakeLedger&) = delete;

  // Fresh rows read past the frontier, in take order: each is marked taken
  // and the frontier moves to the last one.
  void TakeFresh(std::span<const std::pair<int64_t, std::string>> rows);
  const std::string& FrontierAt() const { return frontierAt_; }
  int64_t FrontierId() const { return frontierId_; }

  // Up to `limit` held rows whose not-before time is at or before `now`,
  // oldest (enqueued_at, id) first; each is marked taken.
  std::vector<Due> TakeDue(platform::Time now, size_t limit);
  // Gives rows of TakeDue back (a read of them failed): held again, due at once.
  void UndoDue(std::span<const Due> due);
  // The row is no longer in the table (acknowledged meanwhile): forgotten.
  void Forget(int64_t id);

  bool IsTaken(int64_t id) const { return taken_.contains(id); }
  // A taken row given back: held until `notBefore`, with `retries` kept here
  // when the row could not store them (-1 when it did). False when the row
  // was not taken.
  bool Release(int64_t id, platform::Time notBefore, int64_t retries = -1);
  // The earliest not-before time after `now` among the held rows.
  std::optional<platform::Time> NextDueAfter(platform::Time now) const;

  // Rows that left the table (acknowledged, expired): forgotten in every
  // state, unacked included.
  void Removed(std::span<const int64_t> ids);

  // Acknowledged ids whose delete has not committed yet; they stay taken.
  const std::vector<int64_t>& Unacked() const { return unacked_; }
  void SetUnacked(std::vector<int64_t> ids) { unacked_ = std::move(ids); }
  void ClearUnacked() { unacked_.clear(); }

  size_t TakenCount() const { return taken_.size(); }
  size_t HeldCount() const { return held_.size(); }
  // Forgets everything and moves the frontier back to the start.
  void Clear();

 private:
  struct Held {
    std::string enqueuedAt;
    platform::Time notBefore;
    int64_t retries = -1;
  };
  // Every delivered row passes through taken_ once; its nodes and texts come
  // from a pool that keeps what acknowledgements free, so the steady flow
  // allocates nothing here.
  std::pmr::unsynchronized_pool_resource pool_;
  std::pmr::unordered_map<int64_t, std::pmr::string> taken_{&pool_};  // id -> enqueued_at
  std::unordered_map<int64_t, Held> held_;
  std::string frontierAt_;
  int64_t frontierId_ = 0;
  std::vector<int64_t> unacked_;
};

}  // namespace vembrio::queue
