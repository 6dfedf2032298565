#include "agent/shared/pluginsdk/outage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vembrio::pluginsdk {
namespace {

using namespace std::chrono_literals;

// Each step at a time in seconds: 'T' trouble, 't' taken while others
// wait, 'c' taken with nothing else waiting. The lines the caller logs:
// "down" and "up".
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
      {"many troubles, one outage", {{0, 'T'}, {1, 'T'}, {2, 'T'}, {3, 'c'}}, {"down", "up"}},
      {"flickering agent stays away until caught up",
       {{0, 'T'}, {1, 't'}, {2, 'T'}, {3, 't'}, {4, 'T'}, {5, 'c'}},
       {"down", "up"}},
      {"back for the settle time ends it even behind", {{0, 'T'}, {1, 't'}, {11, 't'}}, {"down", "up"}},
      {"a new outage after the end is a new line pair",
       {{0, 'T'}, {1, 'c'}, {5, 'T'}, {6, 'c'}},
       {"down", "up", "down", "up"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutageNotice n(10s);
    const OutageNotice::Clock::time_point t0{};
    std::vector<std::string> lines;
    for (const auto& s : c.steps) {
      const auto now = t0 + std::chrono::seconds(s.at);
      if (s.what == 'T') {
        if (n.Trouble(now)) lines.emplace_back("down");
      } else if (n.Taken(s.what == 'c', now)) {
        lines.emplace_back("up");
      }
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_FALSE(n.Away());
  }
}

}  // namespace
}  // namespace vembrio::pluginsdk
