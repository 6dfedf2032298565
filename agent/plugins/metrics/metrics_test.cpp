#include "agent/plugins/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "agent/plugins/metrics/fixture_test_util.hpp"
#include "agent/shared/platform/json.hpp"
#include "agent/shared/pluginsdk/testing/captured_log.hpp"
#include "agent/shared/pluginsdk/testing/fake_agent.hpp"
#include "agent/shared/pluginsdk/testing/config.hpp"

namespace vembrio::plugins::metrics {
namespace {

using namespace std::chrono_literals;
namespace sdk = pluginsdk;
using testing::FakeHost;
using testing::ScopedPath;

// Collects what the program writes, so tests can look at it.
struct Capture : sdk::testing::CapturedOutput {
  // The host name is fixed here so that entries can be compared exactly on whatever machine runs
  // the tests.
  RunEnv Env() {
    RunEnv env;
    env.Out = PrintSink();
    env.Log = LogSink();
    // Answers at once, so a loop given this environment ends at its first wait; AgentTest replaces
    // it to run more cycles.
    env.WaitStop = [](platform::Duration) { return true; };
    env.Hostname = "node-1";
    return env;
  }
};

sdk::PluginConfig ConfigFrom(std::string_view yaml) { return sdk::testing::ConfigFromYaml(yaml); }

// In the rows that set both, a valid `interval` key beats the option: 20s in the file and 90s as
// the option give 20s. A key that cannot be used, such as `soon` or the bare number 20, leaves the
// option's 30s in place. The minimum applies to the outcome from either source.
TEST(StartupTest, IntervalAndBatchRules) {
  struct Case {
    std::string name, yaml;
    Options opts;
    platform::Duration want;
    bool printed;
    // Batch.MaxSize after start-up. With 40 in the file and -batch-size 0 the result is 10, so
    // zero does not mean "keep the file's value".
    int64_t max_size;
    bool batching;
  } cases[] = {
      {"option below minimum", "", Options{.interval = 5s}, 15s, false, 10, true},
      {"plugin key wins", "plugin:\n  interval: 20s\n", Options{.interval = 90s}, 20s, false, 10, true},
      {"plugin key below minimum, verbose file", "logging:\n  verbose: true\nplugin:\n  interval: 10s\n",
       Options{}, 15s, true, 10, true},
      {"-verbose alone prints nothing", "", Options{.interval = 5s, .verbose = true}, 15s, false, 10, true},
      {"not a duration", "plugin:\n  interval: soon\n", Options{.interval = 30s}, 30s, false, 10, true},
      {"not text", "plugin:\n  interval: 20\n", Options{.interval = 30s}, 30s, false, 10, true},
      {"batch size", "", Options{.batch_size = 25}, 60s, false, 25, true},
      {"batch size zero", "batch:\n  max_size: 40\n", Options{.batch_size = 0}, 60s, false, 10, true},
      {"no-batch", "", Options{.no_batch = true}, 60s, false, 10, false},
  };
  // Each case is copied because ApplyStartup writes its results back into the options, which the
  // checks below then read.
  for (auto c : cases) {
    Capture cap;
    auto cfg = ConfigFrom(c.yaml);
    EXPECT_EQ(ApplyStartup(cfg, c.opts, cap.Env()), c.want) << c.name;
    EXPECT_EQ(c.opts.interval, c.want) << c.name;
    // The notice depends on verbosity from the config file: the row with -verbose alone also
    // raises 5s to 15s but must stay silent.
    EXPECT_EQ(cap.Printed().find("is below minimum, setting to 15s") != std::string::npos, c.printed) << c.name;
    EXPECT_EQ(cfg.Batch.MaxSize, c.max_size) << c.name;
    EXPECT_EQ(cfg.Batch.Enabled, c.batching) << c.name;
    // Looks for the bare word in the YAML, which works while the rows that mention it set it to
    // true; a row with `verbose: false` would need an expectation of its own.
    EXPECT_EQ(cfg.Logging.Verbose, c.opts.verbose || c.yaml.find("verbose") != std::string::npos) << c.name;
  }
}

// The bound on held entries: option, then the plugin key; and the client
// each path gets.
TEST(StartupTest, BufferBoundAndAgentClientOfEachPath) {
  struct Case {
    std::string name, yaml;
    Options opts;
    int64_t bound;
    bool one_per_request;
    // Read from the finished client's settings, not from the config handed to it, so it includes
    // the client's own adjustments: a -batch-size of -1 ends up as 1.
    int64_t batch_size;
    bool auto_flush;
  } cases[] = {
      {"defaults: batching", "", Options{}, 1000, false, 10, true},
      {"option", "batch:\n  max_size: 30\n", Options{.max_buffered_entries = 50}, 50, false, 30, true},
      {"key wins", "plugin:\n  max_buffered_entries: 40\n", Options{.max_buffered_entries = 50}, 40, false, 10, true},
      {"key not a whole number", "plugin:\n  max_buffered_entries: lots\n", Options{.max_buffered_entries = 50}, 50,
       false, 10, true},
      {"zero means the default", "plugin:\n  max_buffered_entries: 0\n", Options{}, 1000, false, 10, true},
      {"no-batch", "", Options{.no_batch = true}, 1000, true, 1, false},
      {"local batch", "batch:\n  enabled: false\n", Options{.batch_size = 25}, 1000, false, 25, false},
      {"local batch, every entry at once", "batch:\n  enabled: false\n", Options{.batch_size = -1}, 1000, false, 1,
       false},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    auto cfg = ConfigFrom(c.yaml);
    // Must come before AgentBatchConfig: it settles max_buffered_entries in the options and turns
    // batching off in the config for -no-batch, and the client's settings are derived from both.
    ApplyStartup(cfg, c.opts, cap.Env());
    EXPECT_EQ(c.opts.max_buffered_entries, c.bound);
    const auto b = AgentBatchConfig(cfg, c.opts);
    EXPECT_EQ(b.MaxBufferedEntries, c.bound);
    EXPECT_TRUE(b.DropOldest) << "a cycle never waits for room";
    EXPECT_EQ(b.OnePerRequest, c.one_per_request);
    EXPECT_EQ(NewAgentClient(cfg, c.opts)->Settings().MaxBatchSize, c.batch_size);
    EXPECT_EQ(b.AutoFlush, c.auto_flush);
  }
}

TEST(AggregationSettingsTest, Table) {
  struct Case {
    // `plugin` is a YAML fragment placed under the `plugin:` key, so its lines must start with two
    // spaces.
    std::string name, plugin;
    bool enabled;
    std::string error;   // non-empty: creation fails with this text
    std::string output;  // verbose line expected in the output
  } cases[] = {
      {"absent", "", false, "", ""},
      {"off", "  aggregation:\n    enabled: false\n", false, "", ""},
      {"enabled as text is absent", "  aggregation:\n    enabled: \"true\"\n", false, "", ""},
      {"defaults", "  aggregation:\n    enabled: true\n", true, "",
       "Aggregation enabled: interval=10s, percentiles=[0.5 0.9 0.99]\n"},
      {"whole numbers skipped", "  aggregation:\n    enabled: true\n    interval: 30s\n    percentiles: [1, 0.75]\n",
       true, "", "Aggregation enabled: interval=30s, percentiles=[0.75]\n"},
      {"bad interval", "  aggregation:\n    enabled: true\n    interval: often\n", false,
       "invalid aggregation interval: ", ""},
      {"zero interval", "  aggregation:\n    enabled: true\n    interval: 0s\n", false,
       "flush interval must be positive, got 0s", ""},
  };
  for (const auto& c : cases) {
    Capture cap;
    // The filler key `x` keeps `plugin` a mapping when the case adds nothing. Verbose is on for
    // each row, so an empty expected output proves that a disabled pipeline prints nothing.
    auto cfg = ConfigFrom("logging:\n  verbose: true\nplugin:\n  x: 1\n" + c.plugin);
    auto p = createAggregationPipeline(cfg, cap.Env());
    if (!c.error.empty()) {
      // A failed creation has no pipeline to inspect, so the case ends here. Just the start of the
      // message is compared, which leaves the wording of the duration parser's own error open.
      ASSERT_FALSE(p) << c.name;
      EXPECT_TRUE(p.error().Message().starts_with(c.error)) << c.name << ": " << p.error().Message();
      continue;
    }
    ASSERT_TRUE(p) << c.name << ": " << p.error().Message();
    EXPECT_EQ((*p)->IsEnabled(), c.enabled) << c.name;
    EXPECT_EQ(cap.Printed(), c.output) << c.name;
    EXPECT_TRUE((*p)->Stop()) << c.name;
  }
}

TEST(EntryTest, MetadataOrderAndEmptyValues) {
  // The empty `host` label separates the two builders. BuildEntry skips it and the metric's host,
  // node-1, survives; BuildLocalEntry applies it and overwrites the host with an empty value. `dc`
  // is in both tags and labels, and the label eu1 wins because labels are applied last.
  auto cfg = ConfigFrom("source: hostmon\nlogging:\n  labels:\n    host: \"\"\n    dc: eu1\n    team: \"\"\n");
  Metric m;
  m.Type = "cpu";
  m.Host = "node-1";
  m.Tags = {{"dc", "tag-value"}, {"rack", "r1"}};
  m.Timestamp = platform::FromUnixNanos(1'700'000'000'000'000'000);
  auto e = BuildEntry(m, "{}", cfg);
  EXPECT_EQ(e.EntryType, 2);
  EXPECT_EQ(e.LogLevel, 7);
  EXPECT_EQ(e.Source, "hostmon");
  EXPECT_EQ(e.PayloadType, "metrics_cpu");
  EXPECT_EQ(e.Timestamp, m.Timestamp);
  EXPECT_EQ(e.Metadata, (StringMap{{"host", "node-1"}, {"dc", "eu1"}, {"rack", "r1"}}))
      << "labels after tags; empty values skipped";
  auto local = BuildLocalEntry(m, "{}", cfg);
  EXPECT_EQ(local.Metadata, (StringMap{{"host", ""}, {"dc", "eu1"}, {"rack", "r1"}, {"team", ""}}))
      << "the local batch keeps empty values";
  EXPECT_EQ(local.PayloadType, "metrics_cpu");
  EXPECT_EQ(local.Timestamp, m.Timestamp);
}

// The local batch writes its times with the host's offset, the other paths
// in UTC; the instant is the same.
TEST(EntryTest, LocalBatchTimesCarryTheHostOffset) {
  const char* old = std::getenv("TZ");
  // Copied before setenv runs, since changing the environment may invalidate the pointer getenv
  // returned. After that `old` serves just to tell whether the variable was set.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  auto cfg = ConfigFrom("source: hostmon\n");
  Metric m;
  m.Type = "cpu";
  m.Host = "node-1";
  m.Timestamp = *platform::ParseRFC3339("2024-03-01T10:00:00.25Z");
  std::string local_json;
  sdk::AppendJson(local_json, BuildLocalEntry(m, "{}", cfg));
  std::string utc_json;
  sdk::AppendJson(utc_json, BuildEntry(m, "{}", cfg));
  // Both entries are written out by now, so the zone can go back before the checks. A variable
  // that was unset is removed again, so later tests see the environment they started with.
  if (old != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  // Kolkata is 5 hours 30 minutes ahead of UTC, so 10:00:00.25Z is written as 15:30:00.25+05:30.
  EXPECT_NE(local_json.find(R"("timestamp":"2024-03-01T15:30:00.25+05:30")"), std::string::npos) << local_json;
  EXPECT_NE(utc_json.find(R"("timestamp":"2024-03-01T10:00:00.25Z")"), std::string::npos) << utc_json;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // listening agent.
    ASSERT_TRUE(agent_.Ready());
    path_ = agent_.SocketPath();
  }
  // The program's environment on the fake host; the loop stops once `done`
  // holds, or after a deadline so a failing test cannot hang.
  RunEnv Env(Capture& cap, std::function<bool()> done) {
    RunEnv env = cap.Env();
    env.Collector.Paths = host_.Paths();
    env.Collector.ToolTimeout = 2s;
    // Counted from the creation of the environment, not from the first cycle, so slow set-up
    // between the two uses up part of the ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // `done` is copied into the closure, but the lambdas passed in capture test locals by
    // reference; those locals must outlive the loop.
    env.WaitStop = [done, deadline](platform::Duration d) {
      // Sleeps for the shorter of the interval and 2ms, so a one-hour interval costs the test 2ms.
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(d.Chrono(), 2ms));
      return done() || std::chrono::steady_clock::now() > deadline;
    };
    return env;
  }
  // `extra` is appended right after the labels. Text indented by two spaces, such as `  verbose:
  // true`, therefore continues the `logging` section, while text at column zero opens a new one;
  // the indented part has to come first.
  sdk::PluginConfig Config(const std::string& extra = "") {
    auto cfg = ConfigFrom("source: hostmon\nlogging:\n  labels:\n    dc: eu1\n" + extra);
    cfg.Agent.SocketPath = path_;
    return cfg;
  }

  FakeHost host_;
  // Initialized from host_, so it must stay declared after it: members are built in declaration
  // order and destroyed in reverse.
  ScopedPath no_tools_{host_.Bin()};
  // The agent's intake, with room for a whole local batch in one request.
  sdk::testing::FakeAgent agent_{{.connect_client = false, .max_message_size = 4 << 20}};
  std::string path_;
};

TEST_F(AgentTest, BatchingPathSendsEveryKindAndFlushesAtShutdown) {
  auto cfg = Config("plugin:\n  metrics:\n    format: flat\n");
  Options opts;
  opts.interval = 1h;  // one cycle only
  bool stop = false;
  Capture cap;
  auto env = Env(cap, [&] { return stop; });
  // Set before the loop starts, yet one cycle still runs, because the flag is first read at the
  // wait after it.
  stop = true;
  auto client = sdk::NewBatchUnixClient(path_, cfg.ToBatchConfig());
  ASSERT_TRUE(runMetricsCollectionBatch(*client, cfg, opts, env));
  const auto batches = agent_.Handler().Batches();
  // The gpu option is left on here; there are five entries and not six because the fake host
  // yields no GPU reading.
  ASSERT_EQ(batches.size(), 1u) << "the final flush sends the five kinds";
  const auto& batch = batches[0];
  ASSERT_EQ(batch.size(), 5u);
  const char* kinds[] = {"cpu", "memory", "disk", "network", "system"};
  for (size_t i = 0; i < 5; ++i) {
    const auto& e = batch[i];
    EXPECT_EQ(e.PayloadType, std::string("metrics_") + kinds[i]);
    EXPECT_EQ(e.Source, "hostmon");
    EXPECT_EQ(e.EntryType, 2);
    EXPECT_EQ(e.LogLevel, 7);
    EXPECT_EQ(e.Metadata.at("host"), "node-1");
    EXPECT_EQ(e.Metadata.at("dc"), "eu1");
    auto doc = platform::ParseJson(e.Payload);
    ASSERT_TRUE(doc) << e.Payload;
    EXPECT_TRUE(doc->as_object().contains("fields")) << "the flat form was chosen";
  }
  EXPECT_NE(cap.Printed().find("\nShutting down metrics collector...\n"), std::string::npos);
  EXPECT_EQ(cap.Printed().find("Starting"), std::string::npos) << "no banner on this path";
  (void)client->Close();
}

TEST_F(AgentTest, LocalBatchGoesOutWhenFull) {
  auto cfg = Config("batch:\n  enabled: false\n");
  Options opts;
  // With the default batch size of 10, the first cycle leaves five entries waiting and the second
  // fills the batch. Index 5 below is thus the first entry of the second cycle.
  opts.interval = 5ms;
  opts.gpu = false;
  Capture cap;
  auto env = Env(cap, [&] { return agent_.Handler().Batches().size() >= 1; });
  auto client = sdk::NewResilientUnixClient(path_);
  // This client is connected by the test before the loop gets it, unlike those from NewAgentClient
  // further down, which are handed over as created.
  ASSERT_TRUE(client->Connect(platform::Context::Background()));
  ASSERT_TRUE(runMetricsCollection(*client, cfg, opts, env));
  const auto batches = agent_.Handler().Batches();
  ASSERT_GE(batches.size(), 1u);
  EXPECT_EQ(batches[0].size(), 10u) << "two cycles of five kinds";
  EXPECT_EQ(batches[0][5].PayloadType, "metrics_cpu");
  auto doc = platform::ParseJson(batches[0][0].Payload);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->as_object().contains("metrics")) << "the named form by default";
  EXPECT_TRUE(agent_.Handler().Singles().empty());
  (void)client->Close();
}

TEST_F(AgentTest, NoBatchSendsEachKindAlone) {
  auto cfg = Config("batch:\n  enabled: false\n");
  Options opts;
  opts.interval = 1h;
  opts.no_batch = true;
  // Leaves memory, network and system, the three single requests expected below.
  opts.cpu = opts.disk = false;
  Capture cap;
  auto env = Env(cap, [] { return true; });
  auto client = sdk::NewResilientUnixClient(path_);
  ASSERT_TRUE(client->Connect(platform::Context::Background()));
  ASSERT_TRUE(runMetricsCollection(*client, cfg, opts, env));
  EXPECT_EQ(agent_.Handler().Singles().size(), 3u);
  EXPECT_EQ(agent_.Handler().Batches().size(), 0u) << "nothing left for shutdown";
  (void)client->Close();
}

TEST_F(AgentTest, LargeLocalBatchIsSplitNotDropped) {
  Options opts;
  opts.verbose = true;
  Capture cap;
  auto env = Env(cap, [] { return true; });
  auto client = sdk::NewResilientUnixClient(path_);
  ASSERT_TRUE(client->Connect(platform::Context::Background()));
  Metric m;
  m.Type = "cpu";
  m.Host = "node-1";
  m.Timestamp = platform::Now();
  auto cfg = Config();
  // With at most 100 entries a request, 150 go out as 100 and 50. The -batch-size of 10 plays no
  // part in this split.
  std::vector<sdk::LogEntry> local(150, BuildLocalEntry(m, "{}", cfg));
  SendLocalBatch(*client, local, opts, env);
  EXPECT_TRUE(local.empty());
  const auto batches = agent_.Handler().Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].size() + batches[1].size(), 150u);
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // log.
  EXPECT_TRUE(cap.Logged().empty()) << cap.Logged().front();
  // Printed for the second request, and checked here because verbose is set in the options above.
  EXPECT_NE(cap.Printed().find("Successfully sent 50 metrics\n"), std::string::npos);
  (void)client->Close();
}

// Cycles the loop has run so far, by its verbose line.
int Cycles(Capture& cap) {
  // Relies on one "Collected " line per cycle, so the config must have verbose logging on; without
  // it the count stays 0 and a stop condition built on it waits for the deadline.
  const std::string out = cap.Printed();
  int n = 0;
  for (size_t at = out.find("Collected "); at != std::string::npos; at = out.find("Collected ", at + 1)) ++n;
  return n;
}

std::vector<std::string> Kinds(const std::vector<models::LogEntry>& entries) {
  std::vector<std::string> out;
  // Cuts off the length of the prefix without checking that it is there: `metrics_cpu` gives
  // `cpu`, and a type shorter than the prefix makes substr throw.
  for (const auto& e : entries) out.push_back(e.PayloadType.substr(std::string_view("metrics_").size()));
  return out;
}

std::vector<std::string> KindsOfCycles(int cycles) {
  std::vector<std::string> out;
  // Lists the order within a cycle with gpu off, so callers must switch that kind off or have no
  // GPU to read. Three cycles give 15 names.
  for (int i = 0; i < cycles; ++i) {
    for (const char* k : {"cpu", "memory", "disk", "network", "system"}) out.emplace_back(k);
  }
  return out;
}

// The agent is away for the first cycles and comes back while the loop
// runs: on every path each collection arrives once, in order, and the path
// still decides how entries travel.
TEST_F(AgentTest, AgentAwayLosesNoCollectionOnAnyPath) {
  struct Case {
    const char* name;
    std::string yaml;
    bool no_batch;
  } cases[] = {
      {"batching", "", false},
      {"no-batch", "batch:\n  enabled: false\n", true},
      {"local batch", "batch:\n  enabled: false\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an agent of its own, so entries from one path cannot count towards the next.
    // It is started once to prove it can listen, then stopped before the loop begins.
    sdk::testing::FakeAgent agent({.connect_client = false, .max_message_size = 4 << 20});
    ASSERT_TRUE(agent.Ready());
    agent.Stop();
    auto cfg = Config("  verbose: true\n" + c.yaml);
    cfg.Agent.SocketPath = agent.SocketPath();
    Options opts;
    opts.interval = 5ms;
    opts.no_batch = c.no_batch;
    opts.gpu = false;
    Capture cap;
    bool back = false;
    // The stop condition also stages the outage. It runs on the loop's thread between cycles:
    // after three cycles it checks that nothing has arrived and starts the agent, trying again
    // after the next cycle if that fails. The loop may end once 15 entries, the five kinds of
    // those three cycles, have arrived.
    auto env = Env(cap, [&] {
      if (!back && Cycles(cap) >= 3) {
        EXPECT_TRUE(agent.Entries().empty());
        back = agent.Start();
      }
      return back && agent.Entries().size() >= 15;
    });
    auto client = NewAgentClient(cfg, opts);
    ASSERT_TRUE(runMetricsCollection(*client, cfg, opts, env));
    // Closed before the entries are read, so that whatever the client still holds has had its
    // chance to go out.
    ASSERT_TRUE(client->Close());
    // The loop also ends at the deadline; this tells an agent that never came back from a real
    // delivery.
    ASSERT_TRUE(back);

    const auto got = agent.Entries();
    // How many cycles run depends on timing, so the expected list is built from the count printed,
    // not from a fixed 15.
    EXPECT_EQ(Kinds(got), KindsOfCycles(Cycles(cap))) << "every cycle, once, in order";
    // Equal times are accepted; a later entry must just not be older than the one before it.
    for (size_t i = 1; i < got.size(); ++i) EXPECT_LE(*got[i - 1].Timestamp, *got[i].Timestamp) << i;
    const auto batches = agent.Handler().Batches();
    if (c.no_batch) {
      EXPECT_TRUE(batches.empty()) << "each entry goes alone";
    } else {
      EXPECT_TRUE(agent.Handler().Singles().empty());
    }
    if (std::string_view(c.name) == "local batch") {
      // The last batch is left out because it may be partly filled: 35 entries would travel as 10,
      // 10, 10 and 5. Writing `i + 1 < size` also keeps an empty list from wrapping around.
      for (size_t i = 0; i + 1 < batches.size(); ++i) EXPECT_EQ(batches[i].size(), 10u) << "-batch-size entries";
    }
    EXPECT_TRUE(cap.Logged().empty()) << cap.Logged().front();
  }
}

TEST_F(AgentTest, NoBatchPastTheBoundDropsTheOldestWithOneWarning) {
  agent_.Stop();
  auto cfg = Config("  verbose: true\nbatch:\n  enabled: false\n");
  Options opts;
  opts.interval = 5ms;
  opts.no_batch = true;
  // Three cycles of five kinds make 15 entries; with room for 7, the 8 oldest go. What remains is
  // network and system from the second cycle and the whole third cycle.
  opts.max_buffered_entries = 7;
  opts.gpu = false;
  Capture cap;
  auto env = Env(cap, [&] { return Cycles(cap) >= 3; });
  ::testing::internal::CaptureStderr();
  // Standard error is captured before the client exists, since its warning goes there and not to
  // the log sink in `cap`.
  auto client = NewAgentClient(cfg, opts);
  ASSERT_TRUE(runMetricsCollection(*client, cfg, opts, env));
  // The counts below hold for exactly three cycles, so a loop that stopped at the deadline must
  // fail here first.
  ASSERT_EQ(Cycles(cap), 3);
  // Started after the loop has returned, which leaves delivery of the kept entries to Close.
  ASSERT_TRUE(agent_.Start());
  ASSERT_TRUE(client->Close());
  const std::string err = ::testing::internal::GetCapturedStderr();

  const auto all = KindsOfCycles(3);
  EXPECT_EQ(Kinds(agent_.Entries()), std::vector<std::string>(all.end() - 7, all.end())) << "the newest seven";
  const std::string warn = "[WARN] [BatchClient] Dropped the 8 oldest entries the agent did not take";
  const auto at = err.find(warn);
  ASSERT_NE(at, std::string::npos) << err;
  // Searches past the first warning for its wording without the number, so a second warning with
  // another count would be found too.
  EXPECT_EQ(err.find("oldest entries", at + warn.size()), std::string::npos) << "one line: " << err;
}

TEST_F(AgentTest, BadAggregationIntervalFailsTheLoop) {
  auto cfg = Config("plugin:\n  aggregation:\n    enabled: true\n    interval: often\n");
  Options opts;
  Capture cap;
  // Would end the loop after one cycle if the bad interval were accepted, so the test fails at the
  // status check and does not hang.
  auto env = Env(cap, [] { return true; });
  auto client = sdk::NewBatchUnixClient(path_, cfg.ToBatchConfig());
  auto st = runMetricsCollectionBatch(*client, cfg, opts, env);
  ASSERT_FALSE(st);
  // The loop puts its own text in front of the error from createAggregationPipeline, so both parts
  // are checked in that order.
  EXPECT_TRUE(st.error().Message().starts_with("failed to create aggregation pipeline: invalid aggregation interval: "))
      << st.error().Message();
  (void)client->Close();
}

}  // namespace
}  // namespace vembrio::plugins::metrics
