/*
 * Aggregates metric values per series in several time windows at once. AddMetric passes a value
 * through the cardinality limiter, then updates that series' count, sum, extremes and digest in
 * every window. Flush turns the windows into one result per series and empties them, while a
 * second background task restarts windows that have reached their duration. Each window has its
 * own lock, mu_ serialises flushes and stats_mu_ guards the counters. Build it through
 * NewAggregationPipeline, which checks the settings and starts the tasks; Stop or the destructor
 * ends them.
 */
#include "agent/shared/aggregation/pipeline.hpp"

#include <algorithm>
#include <chrono>

#include "agent/shared/platform/sync.hpp"

namespace vembrio::aggregation {

using namespace std::chrono_literals;

PipelineConfig DefaultPipelineConfig() {
  PipelineConfig c;
  c.Windows = {
      WindowConfig{10s, "high", 1h, {0.5, 0.9, 0.99}},
      WindowConfig{1min, "medium", 6h, {0.5, 0.95}},
      WindowConfig{5min, "low", 24h, {0.5}},
  };
  c.TDigestCompression = 100;
  c.HLLPrecision = 14;
  c.MaxSeries = 100000;
  c.MaxTagsPerMetric = 100;
  c.CardinalityPolicy = std::string(PolicyLeastFrequent);
  c.CompressionType = "snappy";
  c.FlushInterval = 10s;
  c.EnabledPlugins = {"all"};
  return c;
}

// Each part is preceded by its length, so different series cannot run together: cpu with host=a
// becomes 3:cpu4:host1:a. Plain joining would give the tags ab=c and a=bc the same text. Tags come
// in map order, so equal sets give equal keys.
std::string SeriesKey(const SeriesID& id) {
  std::string key;
  auto part = [&key](std::string_view s) {
    key += std::to_string(s.size());
    key += ':';
    key += s;
  };
  part(id.Name);
  for (const auto& [k, v] : id.Tags) {
    part(k);
    part(v);
  }
  return key;
}

platform::Result<std::unique_ptr<AggregationPipeline>> NewAggregationPipeline(std::optional<PipelineConfig> config,
                                                                              logger::LoggerPtr logger) {
  PipelineConfig cfg = config ? std::move(*config) : DefaultPipelineConfig();
  if (!logger) logger = logger::GetGlobalLogger();
  // Building a digest here reports a bad compression at start-up; AddMetric later constructs its
  // digests directly from the same setting, with no error path.
  auto td = NewTDigest(cfg.TDigestCompression);
  if (!td) return platform::Fail(platform::Wrap("failed to create T-Digest", td.error()));
  auto hll = NewHyperLogLog(cfg.HLLPrecision);
  if (!hll) return platform::Fail(platform::Wrap("failed to create HyperLogLog", hll.error()));
  auto limiter = NewCardinalityLimiter(cfg.MaxSeries, cfg.MaxTagsPerMetric, cfg.CardinalityPolicy);
  auto comp = compression::NewCompressorFromString(cfg.CompressionType);
  if (!comp) return platform::Fail(platform::Wrap("failed to create compressor", comp.error()));
  // A ticker cannot run on a period of zero or less; refuse rather than
  // flush in a tight loop.
  if (cfg.FlushInterval <= platform::Duration{}) {
    return platform::Fail(platform::Errorf("flush interval must be positive, got {}", cfg.FlushInterval));
  }
  auto p = std::make_unique<AggregationPipeline>(std::move(cfg), logger->WithPrefix("AGG-PIPELINE"),
                                                 std::move(*td), std::move(*hll), std::move(limiter),
                                                 std::move(*comp));
  // Started only once the object is complete, because both tasks use this.
  p->startTasks();
  return p;
}

AggregationPipeline::AggregationPipeline(PipelineConfig config, logger::LoggerPtr logger,
                                         std::unique_ptr<TDigest> tdigest, std::unique_ptr<HyperLogLog> hll,
                                         std::unique_ptr<CardinalityLimiter> limiter,
                                         std::unique_ptr<compression::Compressor> compressor)
    : tdigest_(std::move(tdigest)),
      hyperloglog_(std::move(hll)),
      limiter_(std::move(limiter)),
      compressor_(std::move(compressor)),
      ctx_(platform::Context::Background()),
      logger_(std::move(logger)),
      config_(std::move(config)) {
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  // One reading for all windows, so they start at the same instant.
  const Time now = platform::Now();
  for (const auto& wc : config_.Windows) {
    auto w = std::make_unique<TimeWindow>();
    w->Duration = wc.Duration;
    w->Resolution = wc.Resolution;
    w->Retention = wc.Retention;
    w->Percentiles = wc.Percentiles;
    w->startTime = now;
    w->endTime = now + wc.Duration.Chrono();
    windows_.push_back(std::move(w));
  }
  stats_.Enabled = true;
  stats_.AggregationWindows = static_cast<int64_t>(windows_.size());
}

AggregationPipeline::~AggregationPipeline() {
  // Cancelling has to come before the joins: the loops leave only when their ticker wait sees the
  // cancelled context. After Stop the tasks are no longer joinable and the joins are skipped.
  cancel_();
  std::lock_guard g(tasks_mu_);
  if (rotation_task_.joinable()) rotation_task_.join();
  if (flush_task_.joinable()) flush_task_.join();
}

void AggregationPipeline::startTasks() {
  std::lock_guard g(tasks_mu_);
  rotation_task_ = std::jthread([this] { rotationLoop(); });
  flush_task_ = std::jthread([this] { flushLoop(); });
}

void AggregationPipeline::rotationLoop() {
  platform::Ticker ticker(1s);
  while (ticker.Wait(ctx_)) {
    const Time now = platform::Now();
    for (auto& w : windows_) {
      std::unique_lock lock(w->mu);
      // Age is checked once a second, so a window can outlast its duration by about that much.
      // Rotation clears the metrics without producing results. Flush also resets startTime, so the
      // age runs from whichever of the two came last.
      if (now - w->startTime >= w->Duration.Chrono()) {
        logger_->Debug("Rotating window {}", w->Duration);
        w->metrics.clear();
        w->startTime = now;
        w->endTime = now + w->Duration.Chrono();
      }
    }
  }
}

void AggregationPipeline::flushLoop() {
  platform::Ticker ticker(config_.FlushInterval);
  while (ticker.Wait(ctx_)) {
    auto r = Flush();
    if (!r) {
      logger_->Error("Failed to flush metrics: {}", r.error());
    } else if (!r->empty()) {
      logger_->Info("Flushed {} aggregated metrics", r->size());
    }
  }
}

platform::Status AggregationPipeline::AddLog(const std::string&, const std::string&, Time) {
  std::lock_guard g(stats_mu_);
  stats_.LogsProcessed++;
  return platform::Ok();
}

// A series turned away by the limiter still returns Ok, but touches neither the windows nor
// MetricsProcessed.
platform::Status AggregationPipeline::AddMetric(const std::string& name, double value,
                                                const std::map<std::string, std::string>& tags, Time t) {
  SeriesID id{name, tags};
  const std::string key = SeriesKey(id);
  if (!limiter_->Admit(key, name, tags)) return platform::Ok();  // counted by the limiter
  // The sketch takes the whole series key, so it estimates distinct series; repeated values of one
  // series do not raise it.
  hyperloglog_->Add(key);
  // Windows are locked one at a time, so a concurrent Flush may take this value from one window
  // and leave it in another for the next flush.
  for (auto& w : windows_) {
    std::unique_lock lock(w->mu);
    // Makes an empty metric only if the series is new to this window; an existing one is left as
    // it is.
    auto [it, fresh] = w->metrics.try_emplace(id);
    WindowMetric& m = it->second;
    if (fresh) {
      m.Name = name;
      m.Tags = tags;
      m.Window = w->Duration;
      m.StartTime = w->startTime;
      m.EndTime = w->endTime;
      // Both extremes start from the first value. Left at zero, a series of 5 and 7 would report a
      // minimum of 0.
      m.Min = value;
      m.Max = value;
      m.TDigest = std::make_unique<TDigest>(config_.TDigestCompression);
    }
    m.Count++;
    m.Sum += value;
    m.Min = std::min(m.Min, value);
    m.Max = std::max(m.Max, value);
    m.Last = value;
    m.TDigest->Add(value);
  }
  (void)t;
  std::lock_guard g(stats_mu_);
  stats_.MetricsProcessed++;
  return platform::Ok();
}

// Regroups the data from windows of series to series with windows: one series present in three
// windows gives one AggregatedMetric holding three WindowResults. mu_ is held throughout because
// activeMetrics_ is the shared workspace, empty again by the end.
platform::Result<std::vector<AggregatedMetric>> AggregationPipeline::Flush() {
  std::unique_lock lock(mu_);
  std::vector<SeriesID> order;  // series in the order their metric was made
  for (auto& w : windows_) {
    std::unique_lock wl(w->mu);
    for (auto& [id, m] : w->metrics) {
      m.Percentiles.clear();
      for (double q : w->Percentiles) m.Percentiles[q] = m.TDigest->Quantile(q);
      WindowResult r;
      r.Duration = w->Duration;
      r.Count = m.Count;
      r.Sum = m.Sum;
      r.Min = m.Min;
      r.Max = m.Max;
      r.Last = m.Last;
      // Values 2 and 4 give Sum 6, Count 2 and Mean 3.
      r.Mean = m.Count > 0 ? m.Sum / static_cast<double>(m.Count) : 0;
      r.Percentiles = m.Percentiles;
      // An earlier window already made this series' metric, so only the window result is added;
      // name, tags and timestamp stay from the first.
      if (auto it = activeMetrics_.find(id); it != activeMetrics_.end()) {
        it->second.Windows.push_back(std::move(r));
        continue;
      }
      AggregatedMetric am;
      am.Name = m.Name;
      am.Tags = m.Tags;
      am.Timestamp = platform::Now();
      am.Windows.push_back(std::move(r));
      // The estimate covers the whole pipeline, not this series, and includes series the limiter
      // has since evicted.
      am.Cardinality = hyperloglog_->Count();
      am.Metadata = {{"pipeline_version", "1.0"}, {"compression", config_.CompressionType}};
      activeMetrics_.emplace(id, std::move(am));
      order.push_back(id);
    }
    // Cleared under the same lock as the reads above, so no value can slip in between and be lost.
    w->metrics.clear();
    w->startTime = platform::Now();
    w->endTime = w->startTime + w->Duration.Chrono();
  }
  std::vector<AggregatedMetric> out;
  out.reserve(order.size());
  // Every id in order was put into activeMetrics_ above, so at() finds it. The moved-from entries
  // are then cleared for the next flush.
  for (const auto& k : order) out.push_back(std::move(activeMetrics_.at(k)));
  activeMetrics_.clear();
  std::lock_guard g(stats_mu_);
  stats_.FlushCount++;
  stats_.LastFlush = platform::Now();
  return out;
}

Stats AggregationPipeline::GetStats() {
  Stats s;
  {
    std::lock_guard g(stats_mu_);
    s = stats_;
  }
  // This is the number of series the limiter holds now, unlike the sketch estimate in the flushed
  // metrics.
  s.Cardinality = static_cast<int64_t>(limiter_->ActiveSeries());
  return s;
}

platform::Status AggregationPipeline::Start(const platform::Context&) { return platform::Ok(); }

// The loops are cancelled first, then the remaining data is flushed; mu_ makes this wait for a
// flush still running in flushLoop. Neither loop takes tasks_mu_, so joining while holding it
// cannot deadlock, and a repeated call finds nothing left to join.
platform::Status AggregationPipeline::Stop() {
  logger_->Info("Stopping aggregation pipeline...");
  cancel_();
  auto r = Flush();
  if (!r) {
    logger_->Error("Failed to perform final flush: {}", r.error());
  } else if (!r->empty()) {
    logger_->Info("Final flush: {} metrics", r->size());
  }
  {
    std::lock_guard g(tasks_mu_);
    if (rotation_task_.joinable()) rotation_task_.join();
    if (flush_task_.joinable()) flush_task_.join();
  }
  logger_->Info("Aggregation pipeline stopped");
  return platform::Ok();
}

}  // namespace vembrio::aggregation
