// The aggregation pipeline: keeps metric values in time windows and turns
// each window into summary figures per series (count, sum, min, max, last,
// mean, percentiles) with a distinct-series estimate.
//
// A pipeline made by NewAggregationPipeline runs two tasks until Stop: one
// restarts each window once its duration has passed (checked every second),
// one flushes every FlushInterval. A flush reports every series of every
// window and restarts all windows. Results of a flush are only logged; the
// caller of Flush owns what it returns.
//
// NoOpPipeline stands in when aggregation is off: everything succeeds and
// nothing is kept.
//
// Thread-safety: every method of both pipelines may be called from any
// thread. Stop may be called more than once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/shared/aggregation/cardinality.hpp"
#include "agent/shared/aggregation/hyperloglog.hpp"
#include "agent/shared/aggregation/tdigest.hpp"
#include "agent/shared/compression/compression.hpp"
#include "agent/shared/logger/logger.hpp"
#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/time.hpp"

namespace vembrio::aggregation {

using platform::Time;

struct WindowConfig {
  platform::Duration Duration;   // "duration"
  std::string Resolution;        // "resolution": a label such as "high"
  platform::Duration Retention;  // "retention": not consulted
  std::vector<double> Percentiles;  // "percentiles": fractions 0..1
};

struct PipelineConfig {
  std::vector<WindowConfig> Windows;       // "windows"
  int64_t TDigestCompression = 0;          // "tdigest_compression": 10..1000
  int HLLPrecision = 0;                    // "hll_precision": 4..16
  int64_t MaxSeries = 0;                   // "max_series"
  int64_t MaxTagsPerMetric = 0;            // "max_tags_per_metric"
  std::string CardinalityPolicy;           // "cardinality_policy"
  std::string CompressionType;             // "compression_type": gzip, zstd or snappy
  platform::Duration FlushInterval;        // "flush_interval": must be positive
  std::vector<std::string> EnabledPlugins; // "enabled_plugins": not consulted
};

PipelineConfig DefaultPipelineConfig();

struct WindowResult {
  platform::Duration Duration;
  int64_t Count = 0;
  double Sum = 0, Min = 0, Max = 0, Last = 0, Mean = 0;
  double StdDev = 0;  // never computed
  std::map<double, double> Percentiles;
};

struct AggregatedMetric {
  std::string Name;
  std::map<std::string, std::string> Tags;
  Time Timestamp;
  std::vector<WindowResult> Windows;
  uint64_t Cardinality = 0;
  std::map<std::string, std::string> Metadata;
};

struct Stats {
  bool Enabled = false;
  int64_t MetricsProcessed = 0;
  int64_t LogsProcessed = 0;
  int64_t FlushCount = 0;
  Time LastFlush;
  int64_t AggregationWindows = 0;
  int64_t MemoryUsage = 0;
  int64_t Cardinality = 0;
};

struct WindowMetric {
  std::string Name;
  std::map<std::string, std::string> Tags;
  platform::Duration Window;
  Time StartTime, EndTime;
  int64_t Count = 0;
  double Sum = 0, Min = 0, Max = 0, Last = 0;
  std::unique_ptr<aggregation::TDigest> TDigest;
  std::map<double, double> Percentiles;
  uint64_t Cardinality = 0;
};

// One series: the metric name and its tag set, compared as structured
// values, so no name or tag text can be mistaken for another series.
struct SeriesID {
  std::string Name;
  std::map<std::string, std::string> Tags;
  auto operator<=>(const SeriesID&) const = default;
};

struct TimeWindow {
  platform::Duration Duration;
  std::string Resolution;
  platform::Duration Retention;
  std::vector<double> Percentiles;
  std::map<SeriesID, WindowMetric> metrics;
  mutable std::shared_mutex mu;
  Time startTime, endTime;
};

class Pipeline {
 public:
  virtual ~Pipeline() = default;
  virtual platform::Status AddLog(const std::string& source, const std::string& message, Time t) = 0;
  virtual platform::Status AddMetric(const std::string& name, double value,
                                     const std::map<std::string, std::string>& tags, Time t) = 0;
  virtual platform::Result<std::vector<AggregatedMetric>> Flush() = 0;
  virtual Stats GetStats() = 0;
  virtual bool IsEnabled() = 0;
  virtual platform::Status Start(const platform::Context& ctx) = 0;
  virtual platform::Status Stop() = 0;
};

class NoOpPipeline : public Pipeline {
 public:
  platform::Status AddLog(const std::string&, const std::string&, Time) override { return platform::Ok(); }
  platform::Status AddMetric(const std::string&, double, const std::map<std::string, std::string>&,
                             Time) override {
    return platform::Ok();
  }
  platform::Result<std::vector<AggregatedMetric>> Flush() override { return std::vector<AggregatedMetric>{}; }
  Stats GetStats() override { return {}; }
  bool IsEnabled() override { return false; }
  platform::Status Start(const platform::Context&) override { return platform::Ok(); }
  platform::Status Stop() override { return platform::Ok(); }
};

class AggregationPipeline : public Pipeline {
 public:
  AggregationPipeline(PipelineConfig config, logger::LoggerPtr logger, std::unique_ptr<TDigest> tdigest,
                      std::unique_ptr<HyperLogLog> hll, std::unique_ptr<CardinalityLimiter> limiter,
                      std::unique_ptr<compression::Compressor> compressor);
  ~AggregationPipeline() override;
  AggregationPipeline(const AggregationPipeline&) = delete;
  AggregationPipeline& operator=(const AggregationPipeline&) = delete;

  // A value joins every window under its series (name and tag set), when
  // the limiter admits the series.
  platform::Status AddLog(const std::string& source, const std::string& message, Time t) override;
  platform::Status AddMetric(const std::string& name, double value,
                             const std::map<std::string, std::string>& tags, Time t) override;
  // Never fails.
  platform::Result<std::vector<AggregatedMetric>> Flush() override;
  Stats GetStats() override;
  bool IsEnabled() override { return true; }
  // The tasks already run from construction; nothing to do.
  platform::Status Start(const platform::Context& ctx) override;
  // Cancels the tasks, flushes once more, waits for both tasks. Never fails.
  platform::Status Stop() override;

  const PipelineConfig& Config() const { return config_; }
  size_t WindowCount() const { return windows_.size(); }
  const TimeWindow& Window(size_t i) const { return *windows_[i]; }

  // Starts the rotation and flush tasks; called once by NewAggregationPipeline.
  void startTasks();

 private:
  void rotationLoop();
  void flushLoop();

  std::vector<std::unique_ptr<TimeWindow>> windows_;
  std::unique_ptr<TDigest> tdigest_;
  std::unique_ptr<HyperLogLog> hyperloglog_;
  std::unique_ptr<CardinalityLimiter> limiter_;
  std::unique_ptr<compression::Compressor> compressor_;
  std::shared_mutex mu_;
  platform::Context ctx_;
  platform::CancelFunc cancel_;
  logger::LoggerPtr logger_;
  PipelineConfig config_;
  std::map<SeriesID, AggregatedMetric> activeMetrics_;

  std::mutex stats_mu_;
  Stats stats_;

  std::mutex tasks_mu_;  // serialises joining the tasks between concurrent Stops
  std::jthread rotation_task_;
  std::jthread flush_task_;
};

// No settings: DefaultPipelineConfig(). No logger: the process-wide one. The
// logger is narrowed with "AGG-PIPELINE". Refuses a flush interval of zero or
// less, which could not drive the flush task.
platform::Result<std::unique_ptr<AggregationPipeline>> NewAggregationPipeline(
    std::optional<PipelineConfig> config = std::nullopt, logger::LoggerPtr logger = nullptr);

// The series as one text for the limiter and the distinct-series sketch:
// the name and each tag key and value in key order, every part preceded by
// its length, so two different series never share a text.
std::string SeriesKey(const SeriesID& id);

}  // namespace vembrio::aggregation
