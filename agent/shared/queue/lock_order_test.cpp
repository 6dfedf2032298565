// The lock order rule, and (in debug builds) that taking a lock out of order
// stops the process.
#include "agent/shared/queue/lock_order.hpp"

#include <gtest/gtest.h>

namespace vembrio::queue {
namespace {

// Same layout as the held-lock mask: rank r sits at bit r, so Write (3) gives 8.
constexpr uint32_t Bit(LockRank r) { return uint32_t{1} << static_cast<int>(r); }

TEST(LockOrderTest, OnlyLowerRanksMayBeHeld) {
  // The rule shifts the held mask right by the wanted rank and demands zero. Holding Read (16) and
  // taking Write gives 16 >> 3 = 2, refused. Holding Write and taking it again gives 8 >> 3 = 1,
  // refused too, as the mutex is not recursive.
  const struct {
    uint32_t held;
    LockRank taking;
    bool allowed;
  } cases[] = {
      {0, LockRank::Write, true},
      {Bit(LockRank::Write), LockRank::Read, true},
      {Bit(LockRank::Write) | Bit(LockRank::Read), LockRank::State, true},
      {Bit(LockRank::Space), LockRank::Write, true},
      {Bit(LockRank::Read), LockRank::Write, false},
      {Bit(LockRank::State), LockRank::Read, false},
      {Bit(LockRank::Write), LockRank::Write, false},
      {Bit(LockRank::Checkpoint), LockRank::Available, true},
      {Bit(LockRank::Available), LockRank::Batch, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LockOrderAllows(c.held, c.taking), c.allowed) << c.held << " " << static_cast<int>(c.taking);
  }
}

TEST(LockOrderTest, OutOfOrderLockAbortsInDebugBuilds) {
  // With NDEBUG set nothing aborts, so the death check below would fail.
  if (!kCheckLockOrder) GTEST_SKIP() << "release build: the order is not checked";
  RankedMutex write(LockRank::Write, "write");
  RankedMutex state(LockRank::State, "state");
  {
    std::lock_guard a(write);
    std::lock_guard b(state);  // in order
  }
  // The statement runs in a child process, so its abort and its held ranks leave this test's
  // thread untouched.
  EXPECT_DEATH(
      {
        std::lock_guard b(state);
        std::lock_guard a(write);
      },
      "queue lock order violated: taking write \\(rank 3\\) while holding state");
}

}  // namespace
}  // namespace vembrio::queue
