/*
 * Runs Episode against hand-made clock times and compares the exact lines it logs, so minutes of
 * refusals are tested without sleeping. The fixture's logger sends both of its outputs to one
 * capturing sink, which keeps warnings and the closing info line in the order they were written.
 * Each test reports refusals and successes, checks which calls say they began or ended an episode,
 * then reads the whole log back.
 */
#include "agent/shared/logger/episode.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vembrio::logger {
namespace {

// Needs its own lock: the logger serialises calls per output, and here this one sink serves both
// outputs.
class Lines : public LineSink {
 public:
  // The 28 taken off the length are the stamp's 27 characters and the closing line feed.
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    // Drop the time stamp (27 characters) so tests compare the message.
    lines.emplace_back(line.substr(27, line.size() - 28));
  }
  std::mutex mu_;
  std::vector<std::string> lines;
};

using namespace std::chrono_literals;

// Every episode logs through one logger whose lines the test reads back.
class EpisodeTest : public ::testing::Test {
 protected:
  LoggerPtr Log() { return NewLoggerWithSinks(LogLevelInfo, sink_, sink_); }
  // Reads without the lock, which holds up because the tests log and read on one thread.
  const std::vector<std::string>& Written() const { return sink_->lines; }

 private:
  std::shared_ptr<Lines> sink_ = std::make_shared<Lines>();
};

using Want = std::vector<std::string>;

TEST_F(EpisodeTest, OneBeginningCountedSummariesAndOneEnd) {
  Episode ep(Log(), "intake", 60s);
  const auto t0 = Episode::Clock::time_point{} + 1000s;

  EXPECT_TRUE(ep.Refused("queue is full", 1, 7, t0));
  // Two minutes of refusals, ten a second: one summary per minute at most.
  for (int i = 1; i <= 1200; ++i) EXPECT_FALSE(ep.Refused("queue is full", 1, 7, t0 + i * 100ms));
  // Has to be read before Taken, since the count is 0 once the episode has ended.
  EXPECT_EQ(ep.RefusedInEpisode(), 1201u);
  EXPECT_TRUE(ep.Taken(3, t0 + 121s));
  // The episode is already closed, so this second success writes nothing and the log holds a
  // single end line.
  EXPECT_FALSE(ep.Taken(3, t0 + 122s));
  EXPECT_FALSE(ep.Active());

  EXPECT_EQ(Written(), (Want{
                           "[WARN] intake refusing: queue is full; 7 still queued",
                           "[WARN] intake still refusing: 600 refused in the last 1m0s (601 since it began 1m0s ago); "
                           "7 still queued; last reason: queue is full",
                           "[WARN] intake still refusing: 600 refused in the last 1m0s (1201 since it began 2m0s ago); "
                           "7 still queued; last reason: queue is full",
                           "[INFO] intake taking again after 2m1s: 1201 refused in all; 3 still queued",
                       }));
}

TEST_F(EpisodeTest, TheWaitingCountCanBeNamedForWhatHoldsIt) {
  Episode ep(Log(), "Agent", 60s, "held");
  const auto t0 = Episode::Clock::time_point{} + 5s;
  EXPECT_TRUE(ep.Refused("the agent's queue is full", 10, 40, t0));
  // At 61 s the summary is due, so this refusal writes a line but returns false: it continued the
  // episode rather than beginning one.
  EXPECT_FALSE(ep.Refused("the agent's queue is full", 10, 50, t0 + 61s));
  EXPECT_TRUE(ep.Taken(0, t0 + 62s));
  EXPECT_EQ(Written(), (Want{
                           "[WARN] Agent refusing: the agent's queue is full; 40 still held",
                           "[WARN] Agent still refusing: 10 refused in the last 1m1s (20 since it began 1m1s ago); "
                           "50 still held; last reason: the agent's queue is full",
                           "[INFO] Agent taking again after 1m2s: 20 refused in all; 0 still held",
                       }));
}

TEST_F(EpisodeTest, ANewEpisodeStartsAfterTheEndAndQueuedCountIsOptional) {
  Episode ep(Log(), "client");
  const auto t0 = Episode::Clock::time_point{} + 5s;
  EXPECT_FALSE(ep.Taken(std::nullopt, t0));  // nothing to end
  EXPECT_TRUE(ep.Refused("not connected", 3, std::nullopt, t0));
  EXPECT_TRUE(ep.Taken(std::nullopt, t0 + 2s));
  // Refused again one second after the end, this opens a new episode with its own reason. It is
  // left open, so the expected log has no second end line.
  EXPECT_TRUE(ep.Refused("disk space low", 1, std::nullopt, t0 + 3s));
  EXPECT_EQ(Written(), (Want{
                           "[WARN] client refusing: not connected",
                           "[INFO] client taking again after 2s: 3 refused in all",
                           "[WARN] client refusing: disk space low",
                       }));
}

TEST_F(EpisodeTest, QuietPeriodKeepsAlternatingRefusalsOneEpisode) {
  Episode ep(Log(), "intake", 60s, 5s);
  const auto t0 = Episode::Clock::time_point{} + 100s;
  // A queue at its limit: every other request is taken, for 30 seconds.
  EXPECT_TRUE(ep.Refused("queue is full", 1, std::nullopt, t0));
  for (int i = 1; i <= 300; ++i) {
    const auto t = t0 + i * 100ms;
    // Even turns refuse, giving 150 refusals plus the opening one, 151 in all. Each success comes
    // 100 ms after a refusal, far short of the 5 s of quiet, and the 30 s run is too short for a
    // summary.
    if (i % 2 == 0) {
      EXPECT_FALSE(ep.Refused("queue is full", 1, std::nullopt, t));
    } else {
      EXPECT_FALSE(ep.Taken(std::nullopt, t));
    }
  }
  // The last refusal was at 30 s; a success before 35 s does not end it.
  EXPECT_FALSE(ep.Taken(std::nullopt, t0 + 34s));
  // Exactly 5 s after the last refusal is enough. The logged 35 s runs from the beginning of the
  // episode, quiet period included.
  EXPECT_TRUE(ep.Taken(std::nullopt, t0 + 35s));
  EXPECT_EQ(Written(), (Want{
                           "[WARN] intake refusing: queue is full",
                           "[INFO] intake taking again after 35s: 151 refused in all",
                       }));
}

}  // namespace
}  // namespace vembrio::logger
