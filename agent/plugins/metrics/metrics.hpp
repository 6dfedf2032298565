// The host metrics program's logic: its options and start-up rules, the
// aggregation pipeline it may make, and the collection loop that sends one
// metrics entry per enabled kind each interval, through the batching client
// or through the reconnecting client with a local batch of its own.
//
// The loop runs every cycle on the calling thread, so cycles never overlap;
// a stop request that arrives during a cycle takes effect when the cycle
// ends. On every path the agent client keeps what the agent has not taken
// yet, up to max_buffered_entries (past it the oldest go, counted in one
// WARN), and sends it in order once the agent takes entries again; an entry
// the agent refuses as invalid is logged and dropped.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/plugins/metrics/collector.hpp"
#include "agent/shared/aggregation/pipeline.hpp"
#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/options.hpp"
#include "agent/shared/pluginsdk/batch_client.hpp"
#include "agent/shared/pluginsdk/frame.hpp"
#include "agent/shared/pluginsdk/plugin_config.hpp"

namespace vembrio::plugins::metrics {

inline constexpr std::string_view Title = "Vembrio Agent - Metrics Plugin";
// The agent refuses intervals this short as too costly; they are raised.
inline constexpr platform::Duration MinInterval = std::chrono::seconds(15);
// Entries kept while the agent does not take them: six kinds a cycle make
// this about three hours at the default interval, in a few MB.
inline constexpr int64_t DefaultMaxBufferedEntries = 1000;

struct Options {
  platform::Duration interval = std::chrono::seconds(60);
  int64_t batch_size = 10;
  bool no_batch = false;
  int64_t max_buffered_entries = DefaultMaxBufferedEntries;
  bool cpu = true, memory = true, disk = true, network = true, system = true, gpu = true;
  bool verbose = false;  // the -verbose option itself, as the frame parsed it
};

pluginsdk::PluginInfo Info();
void DefineOptions(platform::OptionSet& set, Options& opts);
std::string showHelpText(const pluginsdk::Frame& frame);

// What the loop needs from its surroundings; tests replace each part.
struct RunEnv {
  // Standard output.
  std::function<void(std::string_view)> Out;
  // The process log.
  std::function<void(std::string_view)> Log;
  // Blocks up to `timeout`; true when a stop was requested.
  std::function<bool(platform::Duration timeout)> WaitStop;
  // Empty: the operating system's host name ("unknown" when unreadable).
  std::optional<std::string> Hostname;
  CollectorOptions Collector;
};

// Start-up steps after loading: the plugin's `interval` key, the minimum
// interval, -verbose, -batch-size and -no-batch, and the plugin's
// `max_buffered_entries` key (a whole number; zero or less, from it or the
// option: the default). Returns the interval.
platform::Duration ApplyStartup(pluginsdk::PluginConfig& config, Options& opts, const RunEnv& env);

// The agent client of each path, on agent.socket_path: batching as the batch
// section says; with -no-batch every entry a request of its own; otherwise
// (the local batch) requests of -batch-size entries as the loop hands them
// over. All keep max_buffered_entries entries while the agent is away.
pluginsdk::BatchConfig AgentBatchConfig(const pluginsdk::PluginConfig& config, const Options& opts);
std::unique_ptr<pluginsdk::BatchClient> NewAgentClient(const pluginsdk::PluginConfig& config, const Options& opts);

// The aggregation pipeline when plugin.aggregation.enabled is on, else the
// no-op one.
platform::Result<std::unique_ptr<aggregation::Pipeline>> createAggregationPipeline(
    const pluginsdk::PluginConfig& config, const RunEnv& env);

// One entry per kind, as the batching path and the unbatched path build it:
// host, then collector tags, then labels; empty values skipped.
pluginsdk::LogEntry BuildEntry(const Metric& m, const std::string& payload, const pluginsdk::PluginConfig& config);
// The same for the local batch: every value kept, empty ones included.
pluginsdk::LogEntry BuildLocalEntry(const Metric& m, const std::string& payload,
                                    const pluginsdk::PluginConfig& config);

// The kinds of one cycle, in order: those whose option is on, gpu only when
// a GPU was read.
std::vector<Metric> CollectKinds(MetricsCollector& collector, const Options& opts);

// One cycle on the reconnecting path; `send_local` sends and empties `local`.
void collectAndSend(MetricsCollector& collector, pluginsdk::LogClient& client,
                    std::vector<pluginsdk::LogEntry>& local, const std::function<void()>& send_local,
                    const pluginsdk::PluginConfig& config, const Options& opts, const RunEnv& env);
// One cycle on the batching path.
void collectAndSendBatch(MetricsCollector& collector, pluginsdk::BatchClient& client,
                         const pluginsdk::PluginConfig& config, const Options& opts, const RunEnv& env);

// The collection loops; they return when a stop is requested.
platform::Status runMetricsCollection(pluginsdk::LogClient& client, const pluginsdk::PluginConfig& config,
                                      const Options& opts, const RunEnv& env);
platform::Status runMetricsCollectionBatch(pluginsdk::BatchClient& client, const pluginsdk::PluginConfig& config,
                                           const Options& opts, const RunEnv& env);

// Sends the local batch (in requests of at most 100 entries, what the agent
// accepts) and empties it.
void SendLocalBatch(pluginsdk::LogClient& client, std::vector<pluginsdk::LogEntry>& local, const Options& opts,
                    const RunEnv& env);

}  // namespace vembrio::plugins::metrics
