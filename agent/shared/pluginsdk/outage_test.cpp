#include "agent/shared/pluginsdk/outage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/shared/pluginsdk/testing/captured_log.hpp"

namespace vembrio::pluginsdk {
namespace {

using namespace std::chrono_literals;

// Each step at a time in seconds: 'T' trouble, 't' taken while others
// wait, 'c' taken with nothing else waiting, 'F' the caller finishes. The
// lines the caller logs: "down" and "up". Settle 10 s, quiet 5 s.
TEST(OutageNotice, OneLineWhenTheAgentGoesAndOneWhenItIsBack) {
  struct Step {
    int at;
    char what;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"healthy: nothing", {{0, 'c'}, {1, 't'}}, {}},
      {"many troubles, one outage", {{0, 'T'}, {1, 'T'}, {2, 'T'}, {7, 'c'}}, {"down", "up"}},
      {"flickering agent stays away until caught up",
       {{0, 'T'}, {1, 't'}, {2, 'T'}, {3, 't'}, {4, 'T'}, {9, 'c'}},
       {"down", "up"}},
      {"caught up after every request of a queue at its limit: one outage",
       {{0, 'T'}, {1, 'c'}, {2, 'T'}, {3, 'c'}, {4, 'T'}, {5, 'c'}, {6, 'T'}, {7, 'c'}, {11, 'c'}},
       {"down", "up"}},
      {"back for the settle time ends it even behind", {{0, 'T'}, {1, 't'}, {11, 't'}}, {"down", "up"}},
      {"a new outage after the end is a new line pair",
       {{0, 'T'}, {5, 'c'}, {8, 'T'}, {13, 'c'}},
       {"down", "up", "down", "up"}},
      {"finishing after a request went through ends it at once", {{0, 'T'}, {1, 'c'}, {2, 'F'}}, {"down", "up"}},
      {"finishing after trouble leaves it open", {{0, 'T'}, {1, 'c'}, {2, 'T'}, {3, 'F'}, {8, 'c'}},
       {"down", "up"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutageNotice n(10s, 5s);
    const OutageNotice::Clock::time_point t0{};
    std::vector<std::string> lines;
    for (const auto& s : c.steps) {
      const auto now = t0 + std::chrono::seconds(s.at);
      if (s.what == 'T') {
        if (n.Trouble(now)) lines.emplace_back("down");
      } else if (s.what == 'F') {
        if (n.Finish(now)) lines.emplace_back("up");
      } else if (n.Taken(s.what == 'c', now)) {
        lines.emplace_back("up");
      }
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_FALSE(n.Away());
  }
}

// A two-minute outage, ten refused requests of 5 entries a second, the
// agent taking a request now and then while entries are still held.
TEST(OutageLog, AnOutageIsOneBeginningASummaryAMinuteAndOneEnd) {
  testing::CapturedLog log;
  OutageLog outage(log.Logger(), 10s, 1min);
  const OutageLog::Clock::time_point t0{};
  EXPECT_TRUE(outage.Trouble("the agent's queue is full: server rejected: queue is full", 5, 100, t0));
  for (int i = 1; i <= 1250; ++i) {
    const auto now = t0 + i * 100ms;
    if (i % 50 == 0) {
      EXPECT_FALSE(outage.Taken(false, 100, now)) << "a flickering agent is still away";
    } else {
      EXPECT_FALSE(outage.Trouble("the agent's queue is full: server rejected: queue is full", 5, 100, now));
    }
  }
  EXPECT_TRUE(outage.Away());
  // Caught up, but the last refusal came only a second before.
  EXPECT_FALSE(outage.Taken(true, 0, t0 + 126s));
  EXPECT_TRUE(outage.Taken(true, 0, t0 + 130s));
  EXPECT_FALSE(outage.Away());
  EXPECT_EQ(outage.RefusedInOutage(), 0u);

  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[WARN] Agent refusing: the agent's queue is full: server rejected: queue is full; 100 still held");
  EXPECT_EQ(lines[1],
            "[WARN] Agent still refusing: 2945 refused in the last 1m0s (2950 since it began 1m0s ago); 100 still "
            "held; last reason: the agent's queue is full: server rejected: queue is full");
  EXPECT_EQ(lines[2],
            "[WARN] Agent still refusing: 2940 refused in the last 1m0s (5890 since it began 2m0s ago); 100 still "
            "held; last reason: the agent's queue is full: server rejected: queue is full");
  EXPECT_EQ(lines[3], "[INFO] Agent taking again after 2m10s: 6130 refused in all; 0 still held");
}

// A client that sends one request at a time to an agent whose queue is at
// its limit for two minutes: every request is refused once and taken on
// its retry, after which the client has caught up. Still one outage: four
// lines in two minutes, not two per request.
TEST(OutageLog, CaughtUpBetweenRefusalsIsStillOneOutage) {
  testing::CapturedLog log;
  OutageLog outage(log.Logger());
  const OutageLog::Clock::time_point t0{};
  const std::string reason = "the agent's queue is full: server rejected: queue is full";
  for (int i = 0; i <= 1200; ++i) {
    const auto at = t0 + i * 100ms;
    EXPECT_EQ(outage.Trouble(reason, 5, 5, at), i == 0);
    EXPECT_FALSE(outage.Taken(true, 0, at + 50ms));
  }
  EXPECT_TRUE(outage.Taken(true, 0, t0 + 125s));
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "[WARN] Agent refusing: " + reason + "; 5 still held");
  EXPECT_TRUE(lines[1].starts_with("[WARN] Agent still refusing: ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("[WARN] Agent still refusing: ")) << lines[2];
  EXPECT_EQ(lines[3], "[INFO] Agent taking again after 2m5s: 6005 refused in all; 0 still held");
}

TEST(OutageLog, TheNextOutageBeginsAnew) {
  testing::CapturedLog log;
  OutageLog outage(log.Logger());
  const OutageLog::Clock::time_point t0{};
  EXPECT_TRUE(outage.Trouble("the agent is not reachable: failed to connect", 0, 3, t0));
  EXPECT_TRUE(outage.Taken(true, 0, t0 + 5s));
  EXPECT_TRUE(outage.Trouble("the agent's queue is full", 4, 4, t0 + 8s));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "[WARN] Agent refusing: the agent is not reachable: failed to connect; 3 still held",
                             "[INFO] Agent taking again after 5s: 0 refused in all; 0 still held",
                             "[WARN] Agent refusing: the agent's queue is full; 4 still held",
                         }));
}

}  // namespace
}  // namespace vembrio::pluginsdk
