/*
 * Checks how cancellation, deadlines and callbacks move through trees of contexts. The tests
 * derive contexts from Background, end one of them, then read Done and Err on its relatives to see
 * which ended and why. The threaded tests let a cancel race with a wait, a callback removal or the
 * creation of children, and assert only what holds in whichever order the threads run.
 */
#include "agent/shared/platform/context.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vembrio::platform {
namespace {

using namespace std::chrono_literals;

// Generous bound for things that must happen "soon"; only reached on failure.
constexpr Duration kPatience = 10s;

TEST(ContextTest, BackgroundNeverEnds) {
  const Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.Remaining().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(ContextTest, CancelReachesDescendantsOnly) {
  auto [root, cancel_root] = Context::WithCancel(Context::Background());
  auto [mid, cancel_mid] = Context::WithCancel(root);
  // An hour is far beyond the test's run, so leaf can only end through mid, and its reason must be
  // the cancel.
  auto [leaf, cancel_leaf] = Context::WithTimeout(mid, 1h);
  auto [sibling, cancel_sibling] = Context::WithCancel(root);

  cancel_mid();
  EXPECT_TRUE(mid.Done());
  EXPECT_TRUE(leaf.Done());
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());
  ASSERT_TRUE(leaf.Err().has_value());
  EXPECT_TRUE(leaf.Err()->Is(ErrCanceled()));
  EXPECT_EQ(leaf.Err()->Message(), "context canceled");

  cancel_root();
  EXPECT_TRUE(sibling.Done());
  cancel_root();  // a second cancel changes nothing
  EXPECT_TRUE(root.Err()->Is(ErrCanceled()));
  cancel_leaf();
  cancel_sibling();
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = Context::WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(ErrCanceled()));
  cancel_child();
}

TEST(ContextTest, CancellationCrossesDroppedMiddleHandles) {
  auto [root, cancel] = Context::WithCancel(Context::Background());
  Context leaf = Context::Background();
  {
    // The middle context's handle and cancel function go away here.
    auto [mid, cancel_mid] = Context::WithCancel(root);
    // Taking only first drops this cancel function too, so once the block closes the test holds
    // just root and leaf, and a cancel of root must still cross mid.
    leaf = Context::WithCancel(mid).first;
  }
  cancel();
  EXPECT_TRUE(leaf.Done());
}

TEST(ContextTest, DeadlineEndsWaitersAndChildren) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = Context::WithCancel(ctx);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());  // inherited

  // The wait is on the child, so the 30ms deadline must take effect through a descendant while
  // nobody waits on ctx itself.
  ASSERT_TRUE(child.WaitFor(kPatience));
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded()));
  EXPECT_EQ(child.Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Done());
  EXPECT_LE(ctx.Remaining()->Nanoseconds(), 0);
  cancel();  // cancelling after the deadline keeps the first reason
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
  cancel_child();
}

TEST(ContextTest, ChildDeadlineIsTheEarlierOne) {
  const auto far = Context::Clock::now() + 1h;
  auto [parent, cancel] = Context::WithDeadline(Context::Background(), far);
  auto [later, cancel_later] = Context::WithTimeout(parent, 2h);
  auto [sooner, cancel_sooner] = Context::WithTimeout(parent, 1min);
  // Asking for two hours under a one-hour parent yields the parent's own time point, so exact
  // equality holds.
  EXPECT_EQ(*later.Deadline(), far);
  EXPECT_LT(*sooner.Deadline(), far);
  auto [past, cancel_past] = Context::WithDeadline(parent, Context::Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(past.Err()->Is(ErrDeadlineExceeded()));
  EXPECT_FALSE(parent.Done());
  cancel();
  cancel_later();
  cancel_sooner();
  cancel_past();
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The thread owns a copy of the cancel function. It may run before or after WaitFor starts to
  // sleep, and both orders must return true.
  std::jthread canceller([cancel = cancel] { cancel(); });
  EXPECT_TRUE(ctx.WaitFor(kPatience));
  ctx.Wait();  // already ended: returns at once
}

TEST(ContextTest, OnDoneRunsOnceAndCanBeRemoved) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> kept{0}, removed{0};
  ctx.OnDone([&] { ++kept; });
  const uint64_t id = ctx.OnDone([&] { ++removed; });
  ctx.RemoveOnDone(id);
  cancel();
  cancel();
  EXPECT_EQ(kept.load(), 1);
  EXPECT_EQ(removed.load(), 0);

  int late = 0;
  // A plain int is enough for the count because the callback finishes on this thread before OnDone
  // returns.
  EXPECT_EQ(ctx.OnDone([&] { ++late; }), 0u);  // ended: runs at once, here
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, OnDoneFiresForParentEndAndNoticedDeadline) {
  struct Case {
    const char* name;
    bool by_deadline;
  } cases[] = {{"parent cancel", false}, {"deadline", true}};
  for (const Case& c : cases) {
    auto [parent, cancel] = Context::WithCancel(Context::Background());
    auto [child, cancel_child] = c.by_deadline ? Context::WithTimeout(parent, 10ms) : Context::WithCancel(parent);
    std::atomic<int> fired{0};
    child.OnDone([&] { ++fired; });
    if (!c.by_deadline) cancel();
    // With a deadline, this wait is what notices that the 10ms have passed, and it fires the
    // callback before it returns. With a cancel, the callback already ran inside cancel() above.
    // Either way the count is 1 by the next check.
    ASSERT_TRUE(child.WaitFor(kPatience)) << c.name;
    EXPECT_EQ(fired.load(), 1) << c.name;
    cancel();
    cancel_child();
  }
}

TEST(ContextTest, RemoveOnDoneWaitsForARunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> entered{false}, release{false}, finished{false};
  const uint64_t id = ctx.OnDone([&] {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::jthread canceller([cancel = cancel] { cancel(); });
  const auto give_up = std::chrono::steady_clock::now() + kPatience.Chrono();
  while (!entered && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  // RemoveOnDone on a callback that has not started would just drop it and leave finished false,
  // so the callback must be running first.
  ASSERT_TRUE(entered);
  // This thread is about to block in RemoveOnDone, so another one has to let the callback go.
  std::jthread releaser([&] {
    std::this_thread::sleep_for(5ms);  // only makes the race likelier; correctness does not depend on it
    release = true;
  });
  ctx.RemoveOnDone(id);
  EXPECT_TRUE(finished);
}

TEST(ContextTest, ConcurrentCancelAndChildren) {
  auto [root, cancel] = Context::WithCancel(Context::Background());
  constexpr int kThreads = 4, kChildren = 200;
  std::vector<std::vector<Context>> kept(kThreads);
  std::atomic<int> ended{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i, root = root] {
        for (int j = 0; j < kChildren; ++j) {
          auto [child, cancel_child] = Context::WithCancel(root);
          child.OnDone([&] { ++ended; });
          if (j % 2 == 0) cancel_child();
          kept[i].push_back(child);
        }
      });
    }
    // The workers may still be creating children here, so some are cancelled by this call and
    // others are born ended. The block's end then joins the threads, so the checks below see the
    // final lists and count.
    cancel();
  }
  // Every child ended exactly once: by its own cancel, by the root, or at birth.
  for (const auto& list : kept) {
    for (const Context& c : list) EXPECT_TRUE(c.Done());
  }
  // 4 threads times 200 children gives 800; a lost callback would lower the count and a doubled
  // one would raise it.
  EXPECT_EQ(ended.load(), kThreads * kChildren);
}

}  // namespace
}  // namespace vembrio::platform
