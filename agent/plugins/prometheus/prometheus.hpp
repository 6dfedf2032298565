// The scraper behind vembrio-agent-prometheus: fetches every target in
// order, parses the text exposition format, and sends each sample to the
// agent as one metric entry whose payload is the sample as JSON.
//
// A scrape is all or nothing: a transport failure, a status other than 200,
// a body larger than kMaxBodyBytes or a line longer than kMaxLineBytes fails
// the whole target for that pass and sends none of its samples. Lines that do
// not parse are skipped silently. Nothing carries over between passes but
// the samples the agent has not taken yet: those are kept, up to
// MaxBufferedEntries, and sent in order once it takes them again (past the
// bound the oldest go, counted in one WARN), so an agent that restarts or
// is away for a while costs no samples.
//
// Thread-safety: the parsing functions are pure; a Scraper is driven by one
// thread (the program's main task).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/http.hpp"
#include "agent/shared/platform/options.hpp"
#include "agent/shared/platform/time.hpp"
#include "agent/shared/pluginsdk/batch_client.hpp"
#include "agent/shared/pluginsdk/client.hpp"
#include "agent/shared/pluginsdk/entry.hpp"
#include "agent/shared/pluginsdk/frame.hpp"
#include "agent/shared/pluginsdk/plugin_config.hpp"

namespace vembrio::plugins::prometheus {

using platform::Duration;

inline constexpr std::string_view kTitle = "Vembrio Agent - Prometheus Plugin";
// The longest line, its line feed not counted.
inline constexpr size_t kMaxLineBytes = 65535;
// A body is held whole in memory; a larger one fails the scrape.
inline constexpr int64_t kMaxBodyBytes = 32LL << 20;
// Samples kept while the agent does not take them: a few MB of memory, and
// minutes of an outage for a host exporter's thousand-odd samples a scrape.
inline constexpr int64_t kDefaultMaxBufferedEntries = 10000;

pluginsdk::PluginInfo Info();

struct Options {
  std::string targets;
  Duration scrape_interval = std::chrono::seconds(15);
  Duration scrape_timeout = std::chrono::seconds(10);
  int64_t max_buffered_entries = kDefaultMaxBufferedEntries;
};
void DefineOptions(platform::OptionSet& set, Options& opts);
std::string HelpText(const pluginsdk::Frame& frame);

struct scrapeTarget {
  std::string URL;
  std::string Job;
  std::string Interval;  // kept from the configuration; every target uses the one interval
  bool operator==(const scrapeTarget&) const = default;
};

struct promMetric {
  std::string Name;
  double Value = 0;
  std::map<std::string, std::string> Labels;
  platform::Time Timestamp;
  std::string Job;
  std::string Instance;
  // False when the sample's own time lies beyond what a time can hold; such
  // a sample cannot be written.
  bool TimestampValid = true;
};

// {"name":..,"value":..,"labels":{..},"timestamp":..,"job":..,"instance":..};
// fails for a value that is NaN or infinite and for a time it cannot write.
platform::Result<std::string> MarshalMetric(const promMetric& m);

std::map<std::string, std::string> parseLabels(std::string_view text);
// `line` is already trimmed.
platform::Result<promMetric> parseMetricLine(std::string_view line, const scrapeTarget& target,
                                             platform::Time scrape_time);

struct ParseResult {
  std::vector<promMetric> Metrics;  // in line order
  platform::Status Err;             // "scanner error: ..." when reading stopped early
};
ParseResult parsePrometheusText(std::string_view body, const scrapeTarget& target);

// GET the target; only status 200 is parsed.
platform::Result<std::vector<promMetric>> scrapeEndpoint(platform::HttpClient& client, const scrapeTarget& target);

struct Settings {
  Duration ScrapeInterval;
  Duration ScrapeTimeout;
  std::vector<scrapeTarget> Targets;
  int64_t MaxBufferedEntries = kDefaultMaxBufferedEntries;
};
// The "scrape_interval", "scrape_timeout" and "max_buffered_entries" keys,
// then the targets (key "targets" first, then the option's with job
// "default"). Errors carry the program's fatal texts.
platform::Result<Settings> ResolveSettings(const Options& opts, const pluginsdk::PluginConfig& config);

// The agent client's settings: every sample a request of its own, as the
// agent has always received them, kept while the agent is away.
pluginsdk::BatchConfig AgentBatchConfig(const Settings& settings, const pluginsdk::PluginConfig& config);

pluginsdk::LogEntry BuildEntry(const promMetric& m, std::string payload, const pluginsdk::PluginConfig& config);

// Default transport, the scrape time-out per request.
platform::HttpClientOptions ScrapeClientOptions(Duration timeout);

class Scraper {
 public:
  using LineFn = std::function<void(std::string_view)>;

  // `log` receives process-log messages, `out` standard-output lines (with
  // their line feed); both default to the real ones.
  Scraper(Settings settings, const pluginsdk::PluginConfig& config, pluginsdk::LogClient& agent,
          platform::HttpClient& http, LineFn log = nullptr, LineFn out = nullptr);

  void ScrapePass();
  // A pass at once, then one per tick until `ctx` ends; a pass in progress
  // is finished first.
  void Run(const platform::Context& ctx);

 private:
  Settings settings_;
  const pluginsdk::PluginConfig& config_;
  pluginsdk::LogClient& agent_;
  platform::HttpClient& http_;
  LineFn log_;
  LineFn out_;
};

}  // namespace vembrio::plugins::prometheus
