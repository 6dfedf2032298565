/*
 * Exercises WaitGroup, Signal and Ticker with real threads and real clocks. Waits expected to
 * succeed get a generous limit, while those expected to time out get a few milliseconds, which
 * keeps the run short without depending on scheduling.
 */
#include "agent/shared/platform/sync.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vembrio::platform {
namespace {

using namespace std::chrono_literals;

// An upper bound for waits that should succeed; they return as soon as their condition holds.
constexpr Duration kPatience = 10s;

TEST(WaitGroupTest, WaitsForEveryTask) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::jthread> tasks;
  // Must precede the threads: a Done at count zero is clamped away, so a later Add would leave the
  // count above zero for good.
  wg.Add(4);
  for (int i = 0; i < 4; ++i) {
    tasks.emplace_back([&] {
      ++done;
      wg.Done();
    });
  }
  ASSERT_TRUE(wg.WaitFor(kPatience));
  EXPECT_EQ(done.load(), 4);
  wg.Wait();  // count is zero: returns at once
}

TEST(WaitGroupTest, ContextEndsTheWait) {
  struct Case {
    const char* name;
    bool cancel;  // else a deadline ends it
  } cases[] = {{"cancel", true}, {"deadline", false}};
  for (const Case& c : cases) {
    WaitGroup wg;
    wg.Add();
    auto [ctx, cancel] = c.cancel ? Context::WithCancel(Context::Background())
                                  : Context::WithTimeout(Context::Background(), 20ms);
    std::jthread canceller;
    if (c.cancel) canceller = std::jthread([cancel = cancel] { cancel(); });
    EXPECT_FALSE(wg.Wait(ctx)) << c.name;
    EXPECT_TRUE(ctx.Done()) << c.name;
    cancel();
  }
  WaitGroup idle;
  EXPECT_TRUE(idle.Wait(Context::Background()));
  EXPECT_FALSE([] {
    WaitGroup wg;
    wg.Add();
    return wg.WaitFor(1ms);
  }());
}

TEST(WaitGroupTest, ExtraDoneDoesNotWedgeWaiters) {
  WaitGroup wg;
  // The count goes to -1 and is clamped to 0, so the Add below makes it 1 and not 0.
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(1ms));
  wg.Add();
  EXPECT_FALSE(wg.WaitFor(1ms));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(kPatience));
}

TEST(SignalTest, FiresOnceAndWakesWaiters) {
  Signal s;
  EXPECT_FALSE(s.Fired());
  EXPECT_FALSE(s.WaitFor(1ms));
  std::atomic<int> woke{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      s.Wait();
      ++woke;
    });
  }
  EXPECT_TRUE(s.Fire());
  EXPECT_FALSE(s.Fire());
  // Destroying a jthread joins it, so every increment has happened before `woke` is read.
  waiters.clear();
  EXPECT_EQ(woke.load(), 3);
  EXPECT_TRUE(s.Fired());
  // Even a zero timeout succeeds, as the flag is tested before any waiting.
  EXPECT_TRUE(s.WaitFor(0ms));
}

TEST(TickerTest, TicksUntilTheContextEnds) {
  const auto start = std::chrono::steady_clock::now();
  Ticker t(2ms);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.Wait(ctx));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 6ms);  // the k-th tick never comes before k periods
  cancel();
  EXPECT_FALSE(t.Wait(ctx));
}

TEST(TickerTest, ZeroPeriodDoesNotSpinAndResetApplies) {
  Ticker t(Duration{});
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kPatience);
  EXPECT_TRUE(t.Wait(ctx));
  t.Reset(1h);
  auto [short_ctx, cancel_short] = Context::WithTimeout(Context::Background(), 5ms);
  // Reset moved the next tick an hour away, so the 5 ms context ends first.
  EXPECT_FALSE(t.Wait(short_ctx));
  cancel();
  cancel_short();
}

}  // namespace
}  // namespace vembrio::platform
