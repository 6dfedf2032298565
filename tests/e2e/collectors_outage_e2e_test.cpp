// vembrio-agent-prometheus and vembrio-agent-metrics run as operators run
// them, against a recording agent (the real intake server) that goes away
// and comes back: everything collected meanwhile arrives, in order.
#include <signal.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/plugins/prometheus/testing/counting_target.hpp"
#include "agent/shared/platform/http.hpp"
#include "agent/shared/platform/json.hpp"
#include "agent/shared/pluginsdk/testing/fake_agent.hpp"
#include "tests/e2e/e2e_util.hpp"

namespace vembrio::e2e {
namespace {

using pluginsdk::testing::FakeAgent;

// Sample lines the target serves per scrape; their label i runs from 0 to 2.
constexpr int kPerScrape = 3;

using plugins::prometheus::testing::CountingTarget;

// "<scrape>/<line>" of each sample the agent took, first arrivals only (a
// request whose reply was lost to the outage may come twice).
std::vector<std::string> SampleIds(const FakeAgent& agent) {
  std::vector<std::string> out;
  // The set only spots repeats; out keeps the order of first arrival, which the test compares.
  std::set<std::string> seen;
  for (const auto& e : agent.Entries()) {
    auto doc = platform::ParseJson(e.Payload);
    if (!doc || !doc->is_object()) continue;
    const auto& o = doc->as_object();
    // The sample's value is the scrape number and its label i the line, so value 4 with i "1"
    // becomes "4/1".
    const std::string id = fmt::format("{}/{}", static_cast<int>(o.at("value").to_number<double>()),
                                       std::string(o.at("labels").as_object().at("i").as_string()));
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

std::string AgentConfig(const FakeAgent& agent) {
  return "name: e2e\nagent:\n  socket_path: " + agent.SocketPath() + "\n";
}

// Runs the plugin through an outage and then demands the exact sequence of samples, so a lost
// sample and a swapped pair both fail.
TEST(CollectorsOutage, PrometheusKeepsEverySampleScrapedWhileTheAgentIsAway) {
  WorkDir dir;
  FakeAgent agent({.connect_client = false});
  ASSERT_TRUE(agent.Ready());
  CountingTarget target(kPerScrape);
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the plugin starts.
  std::ofstream(dir.File("testing/prometheus.yaml")) << AgentConfig(agent);
  Process plugin(VEMBRIO_PROMETHEUS_BIN,
                 {"-config", "testing/prometheus.yaml", "-targets", target.URL(), "-scrape-interval", "100ms"},
                 dir.Path());
  // Six distinct samples, two full scrapes, prove that delivery works before the agent is taken
  // away.
  ASSERT_TRUE(WaitUntil([&] { return SampleIds(agent).size() >= 2 * kPerScrape; })) << plugin.Output();

  agent.Stop();
  const int away_from = target.Scrapes();
  // Ten more scrapes must happen during the outage, so about 30 samples have to be held back by
  // the plugin.
  ASSERT_TRUE(WaitUntil([&] { return target.Scrapes() >= away_from + 10; })) << plugin.Output();
  ASSERT_TRUE(agent.Start());
  // Read after the restart, so it covers every scrape made during the outage. If it reads 15, the
  // wait below needs 45 distinct samples.
  const int back_at = target.Scrapes();
  ASSERT_TRUE(WaitUntil([&] { return SampleIds(agent).size() >= static_cast<size_t>(back_at * kPerScrape); }))
      << plugin.Output();

  plugin.Signal(SIGTERM);
  // The exit has to come before the comparison: only then does the scrape count stand still and
  // can nothing more arrive.
  auto status = plugin.WaitExit(std::chrono::seconds(20));
  ASSERT_TRUE(status) << plugin.Output();
  EXPECT_TRUE(status->Success()) << status->String();

  std::vector<std::string> want;
  // Scrapes count from 1 and lines from 0, giving "1/0", "1/1", "1/2", "2/0" and so on up to the
  // last scrape.
  for (int n = 1; n <= target.Scrapes(); ++n) {
    for (int i = 0; i < kPerScrape; ++i) want.push_back(fmt::format("{}/{}", n, i));
  }
  EXPECT_EQ(SampleIds(agent), want) << "every sample scraped, in order";
  EXPECT_TRUE(agent.Handler().Batches().empty()) << "each sample goes alone";
  const std::string out = plugin.Output();
  EXPECT_EQ(out.find("Failed to send metric"), std::string::npos) << out;
  const auto away = out.find("Agent refusing: ");
  ASSERT_NE(away, std::string::npos) << out;
  // Searching from one past the first hit finds a second message, which would mean that the plugin
  // logs each failed attempt.
  EXPECT_EQ(out.find("Agent refusing: ", away + 1), std::string::npos) << "one line per outage: " << out;
  EXPECT_NE(out.find("Agent taking again after "), std::string::npos) << out;
}

// The host metrics program started while the agent is away: its first
// collection waits for the agent, on both paths.
TEST(CollectorsOutage, MetricsKeepsCollectionsUntilTheAgentComes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"no-batch", {"-no-batch"}},
      {"batching", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    FakeAgent agent({.connect_client = false, .max_message_size = 4 << 20});
    ASSERT_TRUE(agent.Ready());
    // Stopped before the plugin is launched, so the first collection finds no agent listening.
    agent.Stop();
    std::ofstream(dir.File("testing/metrics.yaml")) << AgentConfig(agent);
    std::vector<std::string> args{"-config", "testing/metrics.yaml", "-verbose", "-gpu=false"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process plugin(VEMBRIO_METRICS_BIN, args, dir.Path());
    // The agent may return only after this line is printed; otherwise the collection might never
    // have had to wait.
    ASSERT_TRUE(WaitUntil([&] { return plugin.Printed("Collected 5 metric types"); }, std::chrono::seconds(20)))
        << plugin.Output();
    ASSERT_TRUE(agent.Start());
    // One collection makes five entries, one for each metric type.
    ASSERT_TRUE(WaitUntil([&] { return agent.Entries().size() >= 5; })) << plugin.Output();
    plugin.Signal(SIGTERM);
    auto status = plugin.WaitExit(std::chrono::seconds(20));
    ASSERT_TRUE(status) << plugin.Output();
    EXPECT_TRUE(status->Success()) << status->String();

    const std::string out = plugin.Output();
    // The program may collect more than once before it is stopped, so the expected number of
    // entries comes from its own output.
    size_t cycles = 0;
    for (size_t at = out.find("Collected 5 metric types"); at != std::string::npos;
         at = out.find("Collected 5 metric types", at + 1)) {
      ++cycles;
    }
    std::vector<std::string> kinds;
    for (const auto& e : agent.Entries()) kinds.push_back(e.PayloadType);
    std::vector<std::string> want;
    // Each cycle must arrive whole and in this order; two cycles make ten entries, with
    // "metrics_cpu" at positions 0 and 5.
    for (size_t i = 0; i < cycles; ++i) {
      for (const char* k : {"cpu", "memory", "disk", "network", "system"}) want.push_back(std::string("metrics_") + k);
    }
    EXPECT_EQ(kinds, want) << out;
    // Works both ways: with -no-batch the list of batches must be empty, and without it at least
    // one batch must have come.
    EXPECT_EQ(agent.Handler().Batches().empty(), !c.args.empty()) << "-no-batch sends each entry alone";
    EXPECT_EQ(out.find("Failed to send metric"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace vembrio::e2e
