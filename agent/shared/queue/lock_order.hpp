// The lock order of the queue store, and a mutex that checks it.
//
// SQLiteQueue's locks, outermost first; a thread may take a lock only while
// every lock it holds ranks lower:
//
//   1 space      one look at the free space at a time
//   2 batch      the write buffer of waiting producers (held alone)
//   3 write      the writer connection: every database write
//   4 read       the reader connection: the take
//   5 ackRetry   the wake-up of the task that retries failed deletes
//   6 state      the take ledger
//   7 checkpoint the wake-up of the checkpoint task (the writer's commit hook)
//   8 available  the wake-up of waiting takes
//
// So a take that shares the writer's connection takes write, then read; Ack
// takes write, then state; the free-space look takes space, then write. No
// lock is held across a producer's wait for its group, and none of these is
// held while calling out of the store.
//
// Debug builds (NDEBUG unset) check every lock and abort, naming both locks,
// when a thread takes one out of order; release builds only lock.
//
// Thread-safety: RankedMutex is a mutex; its record of held locks is per
// thread.
#pragma once

#include <cstdint>
#include <mutex>

namespace vembrio::queue {

enum class LockRank : int {
  Space = 1,
  Batch = 2,
  Write = 3,
  Read = 4,
  AckRetry = 5,
  State = 6,
  Checkpoint = 7,
  Available = 8,
};

#ifdef NDEBUG
inline constexpr bool kCheckLockOrder = false;
#else
inline constexpr bool kCheckLockOrder = true;
#endif

// Whether a thread that holds the ranks in `held` (bit r set for rank r) may
// take a lock of `rank`: only when all of them rank lower.
constexpr bool LockOrderAllows(uint32_t held, LockRank rank) {
  return (held >> static_cast<int>(rank)) == 0;
}

// A mutex with its place in the lock order. Usable with std::lock_guard,
// std::unique_lock and std::condition_variable_any.
class RankedMutex {
 public:
  RankedMutex(LockRank rank, const char* name) : rank_(rank), name_(name) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock() {
    if constexpr (kCheckLockOrder) Acquiring();
    mu_.lock();
    if constexpr (kCheckLockOrder) Held(true);
  }
  bool try_lock() {
    // A try cannot deadlock, so it is not held to the order; the lock is
    // recorded all the same, for the locks taken under it.
    if (!mu_.try_lock()) return false;
    if constexpr (kCheckLockOrder) Held(true);
    return true;
  }
  void unlock() {
    if constexpr (kCheckLockOrder) Held(false);
    mu_.unlock();
  }

  LockRank Rank() const { return rank_; }
  const char* Name() const { return name_; }

 private:
  void Acquiring() const;
  void Held(bool held) const;

  std::mutex mu_;
  const LockRank rank_;
  const char* const name_;
};

}  // namespace vembrio::queue
