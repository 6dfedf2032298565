#include "agent/shared/queue/lock_order.hpp"

#include <cstdio>
#include <cstdlib>

namespace vembrio::queue {

namespace {

// Ranks of the store's locks this thread holds (bit r for rank r), and the
// name of the last one taken, for the report.
thread_local uint32_t heldRanks = 0;
thread_local const char* lastTaken = nullptr;

}  // namespace

void RankedMutex::Acquiring() const {
  if (LockOrderAllows(heldRanks, rank_)) return;
  std::fprintf(stderr, "queue lock order violated: taking %s (rank %d) while holding %s (held ranks 0x%x)\n", name_,
               static_cast<int>(rank_), lastTaken != nullptr ? lastTaken : "?", heldRanks);
  std::abort();
}

void RankedMutex::Held(bool held) const {
  const uint32_t bit = uint32_t{1} << static_cast<int>(rank_);
  if (held) {
    heldRanks |= bit;
    lastTaken = name_;
  } else {
    heldRanks &= ~bit;
  }
}

}  // namespace vembrio::queue
