#include "agent/shared/crypto/seal_pool.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vembrio::crypto {
namespace {

// Every index runs exactly once, whatever the piece size, with several
// callers sharing the pool, and after Stop on the caller alone.
TEST(SealPool, EveryIndexOnceFromManyCallers) {
  SealPool pool(3);
  EXPECT_EQ(pool.Threads(), 3u);
  struct Case {
    size_t n;
    size_t piece;
  };
  const Case cases[] = {{0, 4}, {1, 4}, {7, 1}, {100, 6}, {101, 0}, {1000, 13}};
  auto check = [&](SealPool& p) {
    for (const Case& c : cases) {
      std::vector<std::atomic<int>> hits(c.n);
      p.ParallelFor(c.n, c.piece, [&](size_t b, size_t e) {
        ASSERT_LE(b, e);
        for (size_t i = b; i < e; ++i) hits[i].fetch_add(1);
      });
      for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n=" << c.n << " index " << i;
    }
  };
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t) callers.emplace_back([&] { check(pool); });
  }
  pool.Stop();
  pool.Stop();  // a second Stop is harmless
  check(pool);
}

// The pool's threads take part: with pieces that wait for each other, a job
// finishes only when more than one thread runs it.
TEST(SealPool, PiecesRunSideBySide) {
  SealPool pool(2);
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};
  std::set<std::thread::id> seen;
  std::mutex mu;
  pool.ParallelFor(3, 1, [&](size_t, size_t) {
    {
      std::lock_guard lk(mu);
      seen.insert(std::this_thread::get_id());
    }
    const int now = inside.fetch_add(1) + 1;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    // Wait (bounded) until another piece is running too.
    for (int i = 0; i < 2000 && peak.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    inside.fetch_sub(1);
  });
  EXPECT_GE(peak.load(), 2);
  EXPECT_GE(seen.size(), 2u);
}

// A job started while another is being sealed runs on its caller alone,
// though pool threads are idle; once the other has ended, helpers return
// (at once with no overlap memory; a pool that remembers the overlap keeps
// sealing on the caller alone).
class SealPoolOverlap : public ::testing::TestWithParam<bool> {};

TEST_P(SealPoolOverlap, JobBesideAnotherRunsOnItsCaller) {
  const bool remembers = GetParam();
  SealPool pool(4, remembers ? std::chrono::steady_clock::duration(std::chrono::hours(1))
                             : std::chrono::steady_clock::duration::zero());
  std::atomic<bool> release{false};
  std::atomic<int> blocked{0};
  // Two pieces: the first caller and at most one helper sit in it, so at
  // least two pool threads stay idle.
  std::jthread first([&] {
    pool.ParallelFor(2, 1, [&](size_t, size_t) {
      blocked.fetch_add(1);
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  while (blocked.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto threadsOf = [&](size_t pieces) {
    std::set<std::thread::id> seen;
    std::mutex mu;
    pool.ParallelFor(pieces, 1, [&](size_t, size_t) {
      std::lock_guard lk(mu);
      seen.insert(std::this_thread::get_id());
      // Long enough for a woken helper to claim a piece.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    return seen;
  };
  auto beside = threadsOf(8);
  EXPECT_EQ(beside, std::set<std::thread::id>{std::this_thread::get_id()});
  release = true;
  first.join();
  if (remembers) {
    EXPECT_EQ(threadsOf(8), std::set<std::thread::id>{std::this_thread::get_id()});
  } else {
    EXPECT_GE(threadsOf(8).size(), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Memory, SealPoolOverlap, ::testing::Bool());

// Stop from several threads at once, and from inside pieces that pool
// threads run, neither joins a thread twice nor waits for itself; the job
// under way still runs every index once.
TEST(SealPool, StopFromAnyThreadAtOnce) {
  for (int round = 0; round < 20; ++round) {
    SealPool pool(3);
    std::vector<std::atomic<int>> hits(64);
    std::jthread job([&] {
      pool.ParallelFor(hits.size(), 1, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) hits[i].fetch_add(1);
        pool.Stop();
      });
    });
    {
      std::vector<std::jthread> stoppers;
      for (int t = 0; t < 4; ++t) stoppers.emplace_back([&] { pool.Stop(); });
    }
    job.join();
    for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << "index " << i;
  }
}

}  // namespace
}  // namespace vembrio::crypto
