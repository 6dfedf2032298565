// The take ledger alone, without a database: its states and a model test
// against a plain reference of what the consumer may be handed.
#include "agent/shared/queue/take_ledger.hpp"

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vembrio::queue {
namespace {

platform::Time At(int64_t second) { return platform::FromUnixNanos(second * 1'000'000'000); }
std::string Stamp(int64_t id) { return fmt::format("2026-01-01 00:{:02}:{:02}", id / 60 % 60, id % 60); }

TEST(TakeLedgerTest, TakeReleaseDueAndAcknowledge) {
  TakeLedger l;
  const std::vector<std::pair<int64_t, std::string>> fresh{{1, Stamp(1)}, {2, Stamp(2)}, {3, Stamp(3)}};
  l.TakeFresh(fresh);
  EXPECT_EQ(l.TakenCount(), 3u);
  EXPECT_EQ(l.FrontierId(), 3);
  EXPECT_EQ(l.FrontierAt(), Stamp(3));

  EXPECT_TRUE(l.Release(2, At(10), 4));
  EXPECT_TRUE(l.Release(1, At(20)));
  EXPECT_FALSE(l.Release(9, At(10))) << "never taken";
  EXPECT_FALSE(l.IsTaken(2));
  EXPECT_EQ(l.NextDueAfter(At(0)), At(10));
  EXPECT_TRUE(l.TakeDue(At(9), 10).empty());

  auto due = l.TakeDue(At(30), 10);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].id, 1) << "oldest first";
  EXPECT_EQ(due[0].retries, -1);
  EXPECT_EQ(due[1].id, 2);
  EXPECT_EQ(due[1].retries, 4) << "a count the row could not store is kept";
  EXPECT_TRUE(l.IsTaken(1) && l.IsTaken(2));

  l.UndoDue(due);
  EXPECT_EQ(l.HeldCount(), 2u);
  EXPECT_EQ(l.TakeDue(At(0), 10).size(), 2u) << "given back after a failed read: due at once";

  l.SetUnacked({1, 3});
  const std::vector<int64_t> gone{1, 2};
  l.Removed(gone);
  EXPECT_EQ(l.Unacked(), std::vector<int64_t>{3});
  EXPECT_EQ(l.TakenCount(), 1u);
  l.Clear();
  EXPECT_EQ(l.TakenCount(), 0u);
  EXPECT_EQ(l.FrontierId(), 0);
  EXPECT_TRUE(l.FrontierAt().empty());
}

// Random takes, releases, acknowledgements and expiries, against a reference
// that keeps each row's state in a map: after every step the ledger hands out
// exactly the rows the reference says are due, in order, and never a row that
// is taken or gone.
TEST(TakeLedgerTest, ModelOfTakeReleaseAckAndExpire) {
  enum class State { Untaken, Taken, Held, Gone };
  struct Row {
    State state = State::Untaken;
    int64_t notBefore = 0;
    int64_t retries = -1;
  };
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    TakeLedger l;
    std::map<int64_t, Row> ref;  // every row written so far
    int64_t written = 0, now = 0;

    for (int step = 0; step < 3000; ++step) {
      switch (pick(6)) {
        case 0: {  // producers write rows
          for (int k = pick(5); k >= 0; --k) ref[++written] = Row{};
          break;
        }
        case 1: {  // a take: due rows first, then fresh ones past the frontier
          const size_t limit = static_cast<size_t>(1 + pick(8));
          auto due = l.TakeDue(At(now), limit);
          std::vector<int64_t> want;
          for (const auto& [id, r] : ref) {
            if (r.state == State::Held && r.notBefore <= now) want.push_back(id);
          }
          want.resize(std::min(want.size(), limit));
          std::vector<int64_t> got;
          for (const auto& d : due) {
            got.push_back(d.id);
            ASSERT_EQ(d.retries, ref[d.id].retries);
            ASSERT_EQ(d.enqueuedAt, Stamp(d.id));
            ref[d.id].state = State::Taken;
          }
          ASSERT_EQ(got, want);
          std::vector<std::pair<int64_t, std::string>> fresh;
          for (auto it = ref.upper_bound(l.FrontierId()); it != ref.end() && got.size() + fresh.size() < limit; ++it) {
            if (it->second.state == State::Gone) continue;
            ASSERT_EQ(it->second.state, State::Untaken) << "past the frontier nothing was handed out";
            fresh.emplace_back(it->first, Stamp(it->first));
            it->second.state = State::Taken;
          }
          l.TakeFresh(fresh);
          break;
        }
        case 2: {  // a release of some taken rows
          for (auto& [id, r] : ref) {
            if (r.state != State::Taken || pick(2) == 0) continue;
            const int64_t nb = now + pick(5);
            const int64_t retries = pick(3) == 0 ? pick(9) : -1;
            ASSERT_TRUE(l.Release(id, At(nb), retries));
            r = Row{State::Held, nb, retries};
          }
          ASSERT_FALSE(l.Release(written + 1, At(now))) << "not taken";
          break;
        }
        case 3: {  // an acknowledgement of some taken rows
          std::vector<int64_t> ids;
          for (auto& [id, r] : ref) {
            if (r.state == State::Taken && pick(2) == 0) {
              ids.push_back(id);
              r.state = State::Gone;
            }
          }
          l.Removed(ids);
          break;
        }
        case 4: {  // retention removes the oldest rows in any state
          std::vector<int64_t> ids;
          for (auto& [id, r] : ref) {
            if (id > written / 4) break;
            if (r.state != State::Gone) ids.push_back(id);
            r.state = State::Gone;
          }
          l.Removed(ids);
          break;
        }
        default:
          now += 1;
      }
      size_t taken = 0, held = 0;
      for (const auto& [id, r] : ref) {
        taken += r.state == State::Taken;
        held += r.state == State::Held;
        ASSERT_EQ(l.IsTaken(id), r.state == State::Taken) << id;
      }
      ASSERT_EQ(l.TakenCount(), taken);
      ASSERT_EQ(l.HeldCount(), held);
    }
  }
}

}  // namespace
}  // namespace vembrio::queue
