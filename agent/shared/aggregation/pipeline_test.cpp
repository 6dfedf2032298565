/*
 * Runs pipelines built by NewAggregationPipeline through settings, adds, flushes and stops, and
 * reads the results through the public interface. Tests that check exact figures keep the default
 * settings but cut the window list and set a one-hour flush interval, so the background flush
 * cannot empty the windows between an add and the explicit Flush. One test does the opposite and
 * shortens the interval to see the background task work. Most pipelines use the no-op logger; the
 * flush test captures log lines because it also checks what is logged.
 */
#include "agent/shared/aggregation/pipeline.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <mutex>
#include <string>

#include "tests/support/capture_log.hpp"

namespace vembrio::aggregation {
namespace {

using namespace std::chrono_literals;

using testsupport::CaptureSink;

// The window count is asserted first because Window(i) indexes without a bounds check, so a
// shorter list would make the loop read past its end.
TEST(PipelineTest, NoSettingsRunsTheDefaultWindows) {
  auto p = NewAggregationPipeline(std::nullopt, logger::NewNoopLogger());
  ASSERT_TRUE(p);
  const PipelineConfig d = DefaultPipelineConfig();
  ASSERT_EQ((*p)->WindowCount(), d.Windows.size());
  for (size_t i = 0; i < d.Windows.size(); ++i) EXPECT_EQ((*p)->Window(i).Duration, d.Windows[i].Duration) << i;
  EXPECT_EQ((*p)->Config().FlushInterval, d.FlushInterval);
  EXPECT_TRUE((*p)->Stop());
}

TEST(PipelineTest, RefusesBadSettings) {
  struct Case {
    std::string name;
    void (*change)(PipelineConfig&);
    std::string error;
  } cases[] = {
      {"no compressor", [](PipelineConfig& c) { c.CompressionType = ""; },
       "failed to create compressor: unsupported compression type:  (supported: gzip, zstd, snappy)"},
      {"t-digest", [](PipelineConfig& c) { c.TDigestCompression = 5; },
       "failed to create T-Digest: compression must be between 10 and 1000, got 5"},
      {"hyperloglog", [](PipelineConfig& c) { c.HLLPrecision = 17; },
       "failed to create HyperLogLog: precision must be between 4 and 16, got 17"},
      {"flush interval", [](PipelineConfig& c) { c.FlushInterval = platform::Duration{}; },
       "flush interval must be positive, got 0s"},
  };
  // Each case starts from fresh defaults and spoils a single field, so the expected message can
  // only come from that field. The changes are captureless lambdas, which is what lets them be
  // stored as plain function pointers.
  for (const auto& c : cases) {
    PipelineConfig cfg = DefaultPipelineConfig();
    c.change(cfg);
    auto p = NewAggregationPipeline(cfg, logger::NewNoopLogger());
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().Message(), c.error) << c.name;
  }
  PipelineConfig cfg = DefaultPipelineConfig();
  cfg.CompressionType = "GZIP";
  EXPECT_TRUE(NewAggregationPipeline(cfg, logger::NewNoopLogger())) << "any letter case";
}

TEST(PipelineTest, FlushReportsEachSeriesPerWindowAndRestarts) {
  auto sink = std::make_shared<CaptureSink>();
  auto log = logger::NewLoggerWithSinks(logger::LogLevelInfo, sink, sink);
  PipelineConfig cfg = DefaultPipelineConfig();
  // Keeps the first two default windows, which the checks below expect to last 10 seconds and 1
  // minute. The rotation task still runs and restarts a window when its duration passes, so the
  // adds and the flush must finish within the shorter one.
  cfg.Windows.resize(2);
  cfg.FlushInterval = 1h;  // only explicit flushes in this test
  auto p = *NewAggregationPipeline(cfg, log);

  auto empty = p->Flush();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The four values share one series, giving count 4, sum 10 and mean 10 / 4 = 2.5 in each window.
  // "mem" has no tags and forms a second series.
  for (double v : {1.0, 2.0, 3.0, 4.0}) ASSERT_TRUE(p->AddMetric("cpu", v, {{"host", "a"}}, platform::Now()));
  ASSERT_TRUE(p->AddMetric("mem", 7, {}, platform::Now()));
  auto r = p->Flush();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  const AggregatedMetric* cpu = nullptr;
  for (const auto& m : *r) {
    if (m.Name == "cpu") cpu = &m;
  }
  ASSERT_NE(cpu, nullptr);
  ASSERT_EQ(cpu->Windows.size(), 2u) << "one result per window, in window order";
  EXPECT_EQ(cpu->Windows[0].Duration, platform::Duration(10s));
  EXPECT_EQ(cpu->Windows[1].Duration, platform::Duration(1min));
  const WindowResult& w = cpu->Windows[0];
  EXPECT_EQ(w.Count, 4);
  EXPECT_EQ(w.Sum, 10);
  EXPECT_EQ(w.Min, 1);
  EXPECT_EQ(w.Max, 4);
  EXPECT_EQ(w.Last, 4);
  EXPECT_EQ(w.Mean, 2.5);
  EXPECT_EQ(w.Percentiles.size(), 3u);
  // The estimate covers the whole pipeline, not this series alone: "cpu" and "mem" make 2.
  EXPECT_EQ(cpu->Cardinality, 2u);
  EXPECT_EQ(cpu->Metadata.at("pipeline_version"), "1.0");
  EXPECT_EQ(cpu->Metadata.at("compression"), "snappy");

  auto again = p->Flush();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty()) << "a flush restarts every window";
  EXPECT_TRUE(p->Stop());
  EXPECT_TRUE(p->Stop()) << "a second Stop is harmless";
  // Runs after both Stops, so the final flush made by Stop is covered too: neither it nor the
  // explicit flushes may log these texts at info level.
  for (const auto& line : sink->Lines()) {
    EXPECT_EQ(line.find("Flushed"), std::string::npos) << line;
    EXPECT_EQ(line.find("Final flush"), std::string::npos) << line;
  }
  EXPECT_NE(sink->Lines().back().find("[AGG-PIPELINE] Aggregation pipeline stopped"), std::string::npos);
}

TEST(PipelineTest, SeriesAreTheNameAndTheTagSetNotTheirJoinedText) {
  PipelineConfig cfg = DefaultPipelineConfig();
  cfg.Windows.resize(1);
  cfg.FlushInterval = 1h;
  auto p = *NewAggregationPipeline(cfg, logger::NewNoopLogger());
  using Tags = std::map<std::string, std::string>;
  // Pairs whose name and tags would join into the same text.
  const std::pair<std::string, Tags> series[] = {
      {"cpu,host=a", {}},
      {"cpu", {{"host", "a"}}},
      {"cpu", {{"host", "a,b=c"}}},
      {"cpu", {{"host", "a"}, {"b", "c"}}},
      {"cpu=", {{"x", "y"}}},
      {"cpu", {{"=x", "y"}}},
  };
  double v = 1;
  // With a plain name,key=value join, the first two entries would both read "cpu,host=a". A series
  // merged with another would show up as fewer than six results, or as a count of 2 below.
  for (const auto& [name, tags] : series) ASSERT_TRUE(p->AddMetric(name, v++, tags, platform::Now()));
  auto r = p->Flush();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), std::size(series));
  for (const auto& m : *r) {
    ASSERT_EQ(m.Windows.size(), 1u);
    EXPECT_EQ(m.Windows[0].Count, 1) << m.Name << " with " << m.Tags.size() << " tags kept its own value";
  }
  EXPECT_EQ(p->GetStats().Cardinality, static_cast<int64_t>(std::size(series)));
  EXPECT_TRUE(p->Stop());
}

TEST(PipelineTest, FlushTaskRunsOnItsInterval) {
  PipelineConfig cfg = DefaultPipelineConfig();
  cfg.FlushInterval = 10ms;
  auto p = *NewAggregationPipeline(cfg, logger::NewNoopLogger());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Polls instead of sleeping a fixed time, so a slow machine gets up to 5 seconds and a fast one
  // finishes early. Waiting for two flushes shows that the task repeats, and the count is read
  // before Stop adds its own flush.
  while (p->GetStats().FlushCount < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(p->GetStats().FlushCount, 2);
  EXPECT_TRUE(p->Stop());
}

TEST(PipelineTest, NoOpPipelineStopsAtOnce) {
  NoOpPipeline p;
  EXPECT_TRUE(p.Stop());
  EXPECT_FALSE(p.IsEnabled());
}

}  // namespace
}  // namespace vembrio::aggregation
