/*
 * Turns the plugin's settings into a running collection loop that samples the enabled kinds of
 * metrics and hands them to the agent client as log entries. ApplyStartup comes first and settles
 * the options and configuration; NewAgentClient then builds a client from the result, and one of
 * the two run functions drives the shared loop. In the batching path each entry goes straight to
 * the client, which groups them. In the other path entries are sent singly or gathered in a local
 * list that lives across cycles, and what is left goes out after the stop.
 */
#include "agent/plugins/metrics/metrics.hpp"

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/shared/platform/time.hpp"

namespace vembrio::plugins::metrics {

namespace sdk = pluginsdk;
using platform::Duration;

namespace {

std::string OsHostname() {
  char buf[256] = {};
  // One byte is held back and the buffer starts zeroed, because gethostname need not terminate a
  // name it had to cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "unknown";
  return buf;
}

const boost::json::value* Find(const boost::json::object& o, std::string_view key) { return o.if_contains(key); }

// The plugin map's text under `key`, when it is text.
std::optional<std::string> Text(const boost::json::object& o, std::string_view key) {
  const auto* v = Find(o, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// An unset sink skips the formatting as well as the output, so callers need no check of their own.
template <class... Args>
void Outf(const RunEnv& env, fmt::format_string<Args...> f, Args&&... args) {
  if (env.Out) env.Out(fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void Logf(const RunEnv& env, fmt::format_string<Args...> f, Args&&... args) {
  if (env.Log) env.Log(fmt::format(f, std::forward<Args>(args)...));
}

std::string PayloadType(const Metric& m) { return "metrics_" + m.Type; }

// The shared loop of both paths: one cycle at once, then one per tick until
// a stop; ticks that fall due during a long cycle collapse into one.
template <class Cycle, class Final>
platform::Status Loop(const sdk::PluginConfig& config, const Options& opts, const RunEnv& env, StringMap tags,
                      Cycle&& cycle, Final&& final_send) {
  const std::string host = env.Hostname ? *env.Hostname : OsHostname();
  auto collector = NewMetricsCollector(host, std::move(tags), env.Collector);
  if (const auto* mv = Find(config.Plugin, "metrics"); mv && mv->is_object()) {
    // Any text other than the two OpenTelemetry spellings switches that format off; without a text
    // value the collector keeps its own default.
    if (auto format = Text(mv->as_object(), "format")) {
      const bool otel = *format == "opentelemetry" || *format == "otel";
      collector->SetOTelFormat(otel);
      if (config.Logging.Verbose) Outf(env, "Metric format: {} (OpenTelemetry={})\n", *format, otel);
    }
  }
  // Created before the first cycle, so a bad aggregation setting ends the run before anything is
  // collected or sent.
  auto pipeline = createAggregationPipeline(config, env);
  if (!pipeline) return platform::Fail(platform::Wrap("failed to create aggregation pipeline", pipeline.error()));

  using Clock = std::chrono::steady_clock;
  // The floor of one millisecond keeps the catch-up loop below finite: with a zero interval, next
  // would never move past now.
  const auto interval = std::max<Clock::duration>(opts.interval.Chrono(), std::chrono::milliseconds(1));
  auto next = Clock::now() + interval;
  cycle(*collector);
  while (true) {
    const auto now = Clock::now();
    // Missed ticks are skipped without losing the rhythm. With a 10 s interval and a first cycle
    // of 25 s, next moves from 10 to 30, one cycle runs at once, and the following one is due at
    // 30. The zero wait still asks for a stop, which would otherwise go unseen while cycles keep
    // overrunning.
    if (next <= now) {
      while (next <= now) next += interval;
      if (env.WaitStop(Duration{})) break;
      cycle(*collector);
      continue;
    }
    // A wait that ends without a stop runs no cycle itself; the next pass finds the tick due and
    // takes the branch above.
    if (env.WaitStop(Duration(next - now))) break;
  }
  Outf(env, "\nShutting down metrics collector...\n");
  // Runs after the last cycle and before the caller closes the client, so entries still held have
  // a connection to go out on.
  final_send();
  (void)(*pipeline)->Stop();
  return platform::Ok();
}

}  // namespace

sdk::PluginInfo Info() { return {"vembrio-agent-metrics", "metrics", std::string(Title)}; }

void DefineOptions(platform::OptionSet& set, Options& opts) {
  set.Duration("interval", &opts.interval, "Metrics collection interval");
  set.Int("batch-size", &opts.batch_size, "Number of metrics to batch before sending");
  set.Bool("no-batch", &opts.no_batch, "Disable batching");
  set.Int("max-buffered-entries", &opts.max_buffered_entries,
          "Entries kept while the agent is away; past it the oldest are dropped");
  set.Bool("cpu", &opts.cpu, "Collect CPU metrics");
  set.Bool("memory", &opts.memory, "Collect memory metrics");
  set.Bool("disk", &opts.disk, "Collect disk metrics");
  set.Bool("network", &opts.network, "Collect network metrics");
  set.Bool("system", &opts.system, "Collect system metrics");
  set.Bool("gpu", &opts.gpu, "Collect GPU metrics (if available)");
}

std::string showHelpText(const sdk::Frame& frame) {
  return frame.HelpHeader() +
         "\nDESCRIPTION:\n"
         "    Samples this host's statistics (CPU, memory, disks, network, system facts and,\n"
         "    when nvidia-smi finds one, GPUs) at a fixed interval and forwards each kind as\n"
         "    one metrics entry to the Vembrio agent over its Unix socket.\n"
         "\nEXAMPLES:\n"
         "    vembrio-agent-metrics -interval 30s\n"
         "    vembrio-agent-metrics -gpu=false -no-batch -verbose\n";
}

Duration ApplyStartup(sdk::PluginConfig& config, Options& opts, const RunEnv& env) {
  // The plugin map wins over the command line option. Text that does not parse is ignored and
  // leaves the option's value in place.
  if (auto text = Text(config.Plugin, "interval")) {
    if (auto d = platform::ParseDuration(*text)) opts.interval = *d;
  }
  // Checked after both sources have been read, so neither can bring in an interval below the
  // minimum.
  if (opts.interval < MinInterval) {
    if (config.Logging.Verbose) Outf(env, "Interval {} is below minimum, setting to {}\n", opts.interval, MinInterval);
    opts.interval = MinInterval;
  }
  if (opts.verbose) config.Logging.Verbose = true;
  // A size of 10 leaves the configured MaxSize alone. Other values replace it: 50 gives 50, while
  // 0 or -3 gives 10.
  if (opts.batch_size != 10) config.Batch.MaxSize = opts.batch_size <= 0 ? 10 : opts.batch_size;
  if (opts.no_batch) config.Batch.Enabled = false;
  if (const auto* v = Find(config.Plugin, "max_buffered_entries"); v && v->is_int64()) {
    opts.max_buffered_entries = v->as_int64();
  }
  // Zero or a negative number selects the default limit; it does not mean unlimited.
  if (opts.max_buffered_entries <= 0) opts.max_buffered_entries = DefaultMaxBufferedEntries;
  return opts.interval;
}

// Expects ApplyStartup to have run: with batching enabled the sizes come from the configuration it
// adjusted, and the buffer limit is taken from opts without another range check.
sdk::BatchConfig AgentBatchConfig(const sdk::PluginConfig& config, const Options& opts) {
  sdk::BatchConfig b = config.ToBatchConfig();
  if (!config.Batch.Enabled) {
    // The loop decides what goes together: -no-batch hands over single
    // entries, the local batch whole batches, each sent as soon as it is in.
    b.OnePerRequest = opts.no_batch;
    // A size of zero or less becomes 1, in step with collectAndSend, which then sends after every
    // entry.
    b.MaxBatchSize = opts.batch_size <= 0 ? 1 : opts.batch_size;
    b.AutoFlush = false;
  }
  // A cycle that waited for room would miss its own collection; the newest
  // figures are the ones worth keeping.
  b.DropOldest = true;
  b.MaxBufferedEntries = opts.max_buffered_entries;
  return b;
}

std::unique_ptr<sdk::BatchClient> NewAgentClient(const sdk::PluginConfig& config, const Options& opts) {
  return sdk::NewBatchUnixClient(config.Agent.SocketPath, AgentBatchConfig(config, opts));
}

platform::Result<std::unique_ptr<aggregation::Pipeline>> createAggregationPipeline(const sdk::PluginConfig& config,
                                                                                   const RunEnv& env) {
  const auto* av = Find(config.Plugin, "aggregation");
  const auto* enabled = av && av->is_object() ? Find(av->as_object(), "enabled") : nullptr;
  // Only a JSON true turns aggregation on; the text "true" or the number 1 does not. Past this
  // check av is known to be an object, which as_object below relies on.
  if (!enabled || !enabled->is_bool() || !enabled->as_bool()) {
    return std::unique_ptr<aggregation::Pipeline>(std::make_unique<aggregation::NoOpPipeline>());
  }
  const auto& agg = av->as_object();
  // A missing or non-text interval means 10 seconds, but text that cannot be parsed is an error,
  // unlike the collection interval in ApplyStartup.
  auto interval = platform::ParseDuration(Text(agg, "interval").value_or("10s"));
  if (!interval) return platform::Fail(platform::Wrap("invalid aggregation interval", interval.error()));
  std::vector<double> percentiles;
  if (const auto* pv = Find(agg, "percentiles"); pv && pv->is_array()) {
    for (const auto& e : pv->as_array()) {
      // Whole numbers are skipped, so [0.5, 1] keeps just 0.5. If nothing remains, the three
      // defaults below apply.
      if (e.is_double()) percentiles.push_back(e.as_double());
    }
  }
  if (percentiles.empty()) percentiles = {0.5, 0.9, 0.99};

  aggregation::PipelineConfig pc;
  pc.Windows = {aggregation::WindowConfig{std::chrono::minutes(1), "high", Duration{}, percentiles}};
  pc.TDigestCompression = 100;
  pc.HLLPrecision = 14;
  pc.MaxSeries = 10000;
  pc.MaxTagsPerMetric = 20;
  pc.CardinalityPolicy = "oldest";
  pc.CompressionType = "snappy";
  pc.FlushInterval = *interval;
  if (config.Logging.Verbose) {
    Outf(env, "Aggregation enabled: interval={}, percentiles=[{}]\n", *interval, fmt::join(percentiles, " "));
  }
  auto p = aggregation::NewAggregationPipeline(pc);
  if (!p) return platform::Fail(p.error());
  return std::unique_ptr<aggregation::Pipeline>(std::move(*p));
}

sdk::LogEntry BuildEntry(const Metric& m, const std::string& payload, const sdk::PluginConfig& config) {
  sdk::LogEntry e = sdk::NewLogEntry(payload)
                        .WithTimestamp(m.Timestamp)
                        .WithLevel(sdk::LevelInfo)
                        .WithType(sdk::TypeMetric)
                        .WithSource(config.Source)
                        .WithPayloadType(PayloadType(m))
                        .WithMetadata("host", m.Host);
  for (const auto& [k, v] : m.Tags) e = e.WithMetadata(k, v);
  e = e.WithLabels(config.Logging.Labels);
  return e;
}

// Later writes win where keys collide: a tag named "host" replaces the metric's host, and a
// configured label replaces a tag of the same name.
sdk::LogEntry BuildLocalEntry(const Metric& m, const std::string& payload, const sdk::PluginConfig& config) {
  sdk::LogEntry e;
  e.Payload = payload;
  e.EntryType = sdk::TypeMetric;
  e.LogLevel = sdk::LevelInfo;
  e.Source = config.Source;
  e.Timestamp = m.Timestamp;
  e.LocalOffset = true;
  e.PayloadType = PayloadType(m);
  e.Metadata["host"] = m.Host;
  for (const auto& [k, v] : m.Tags) e.Metadata[k] = v;
  for (const auto& [k, v] : config.Logging.Labels) e.Metadata[k] = v;
  return e;
}

// The order is fixed, and a GPU reading that yields nothing adds no element, so the result can be
// shorter than the number of enabled kinds.
std::vector<Metric> CollectKinds(MetricsCollector& collector, const Options& opts) {
  std::vector<Metric> out;
  if (opts.cpu) out.push_back(collector.CollectCPU());
  if (opts.memory) out.push_back(collector.CollectMemory());
  if (opts.disk) out.push_back(collector.CollectDisk());
  if (opts.network) out.push_back(collector.CollectNetwork());
  if (opts.system) out.push_back(collector.CollectSystem());
  if (opts.gpu) {
    if (auto g = collector.CollectGPU()) out.push_back(std::move(*g));
  }
  return out;
}

void SendLocalBatch(sdk::LogClient& client, std::vector<sdk::LogEntry>& local, const Options& opts,
                    const RunEnv& env) {
  // The agent refuses a request of more than MaxBatchEntries entries; a
  // larger local batch goes out in several requests instead of being lost.
  for (size_t start = 0; start < local.size(); start += sdk::MaxBatchEntries) {
    const size_t end = std::min(local.size(), start + sdk::MaxBatchEntries);
    // Entries are moved out of the list, so their contents cannot be taken from it again after a
    // failed request. Such a failure is logged and the remaining chunks are still tried.
    std::vector<sdk::LogEntry> chunk(std::make_move_iterator(local.begin() + static_cast<ptrdiff_t>(start)),
                                     std::make_move_iterator(local.begin() + static_cast<ptrdiff_t>(end)));
    if (opts.verbose) Outf(env, "Sending batch of {} metrics\n", chunk.size());
    if (auto st = client.SendLogBatch(chunk); !st) {
      Logf(env, "Failed to send metrics batch: {}", st.error());
    } else if (opts.verbose) {
      Outf(env, "Successfully sent {} metrics\n", chunk.size());
    }
  }
  // Emptied whatever the requests returned, since only moved-from entries are left; the next cycle
  // starts filling it afresh.
  local.clear();
}

// The local list can span cycles. With a batch size of 10 and six kinds per cycle, the first cycle
// leaves 6 entries, the second sends 10 at its fourth kind and leaves 2. With no_batch the list is
// never touched.
void collectAndSend(MetricsCollector& collector, sdk::LogClient& client, std::vector<sdk::LogEntry>& local,
                    const std::function<void()>& send_local, const sdk::PluginConfig& config, const Options& opts,
                    const RunEnv& env) {
  auto kinds = CollectKinds(collector, opts);
  if (config.Logging.Verbose) Outf(env, "Collected {} metric types\n", kinds.size());
  for (const auto& m : kinds) {
    const std::string payload = collector.FormatAsLogMessage(m);
    if (config.Logging.Verbose) Outf(env, "Metric [{}]: {} fields collected\n", m.Type, FlatFieldCount(m));
    if (opts.no_batch) {
      if (auto st = client.SendLogEntry(BuildEntry(m, payload, config)); !st) {
        Logf(env, "Failed to send metric: {}", st.error());
      } else if (config.Logging.Verbose) {
        Outf(env, "Sent metric: {}\n", m.Type);
      }
      continue;
    }
    local.push_back(BuildLocalEntry(m, payload, config));
    // Tested after each entry rather than once per cycle, so a batch goes out as soon as it is
    // full. The size check comes first because a limit of zero or less means no gathering.
    if (opts.batch_size <= 0 || static_cast<int64_t>(local.size()) >= opts.batch_size) send_local();
  }
}

void collectAndSendBatch(MetricsCollector& collector, sdk::BatchClient& client, const sdk::PluginConfig& config,
                         const Options& opts, const RunEnv& env) {
  auto kinds = CollectKinds(collector, opts);
  if (config.Logging.Verbose) Outf(env, "Collected {} metric types\n", kinds.size());
  for (const auto& m : kinds) {
    const std::string payload = collector.FormatAsLogMessage(m);
    if (config.Logging.Verbose) Outf(env, "Metric [{}]: {} fields collected\n", m.Type, FlatFieldCount(m));
    // No count is kept here, as grouping is the client's work; a failed hand-over is logged and
    // the other kinds still go.
    if (auto st = client.SendLogEntry(BuildEntry(m, payload, config)); !st) {
      Logf(env, "Failed to send metric: {}", st.error());
    }
  }
}

platform::Status runMetricsCollection(sdk::LogClient& client, const sdk::PluginConfig& config, const Options& opts,
                                      const RunEnv& env) {
  // Declared outside the loop because both the cycles and the final send use it through
  // references.
  std::vector<sdk::LogEntry> local;
  auto send_local = [&] { SendLocalBatch(client, local, opts, env); };
  return Loop(
      config, opts, env, StringMap{},
      [&](MetricsCollector& c) { collectAndSend(c, client, local, send_local, config, opts, env); },
      [&] {
        // Sends a last batch that never reached the batch size; an empty list makes no request.
        if (!opts.no_batch) send_local();
      });
}

platform::Status runMetricsCollectionBatch(sdk::BatchClient& client, const sdk::PluginConfig& config,
                                           const Options& opts, const RunEnv& env) {
  // The configured labels go to the collector as tags on this path, while the other path passes
  // none and adds labels only when it builds entries.
  return Loop(
      config, opts, env, StringMap(config.Logging.Labels.begin(), config.Logging.Labels.end()),
      [&](MetricsCollector& c) { collectAndSendBatch(c, client, config, opts, env); },
      [&] {
        // Pushes out what the client still holds. A failure is only logged, so the stop still
        // counts as a normal end.
        if (auto st = client.Flush(); !st) Logf(env, "Failed to flush final batch: {}", st.error());
      });
}

}  // namespace vembrio::plugins::metrics
