// The CloudWatch Logs poller behind vembrio-agent-cloudwatch: at each pass,
// signed FilterLogEvents requests per log group, following "nextToken" to
// the last page, each event sent to the agent as one entry.
//
// Position of a group (in memory only): the newest event time T handled, and
// the ids of the events handled within the look-back window (default 2
// minutes) before T. Each pass asks again from T less the window and sends
// only events whose id it has not handled, so events that share T across a
// page boundary and events that arrive late, stamped up to the window before
// T, are sent once each. An event that arrives later than that is not
// fetched. The remembered ids are bounded by the events within the window
// (plus, while a pass is under way, that pass's events).
//
// An event counts as handled once the agent took it, or refused it (it would
// refuse it again). When the agent cannot be reached, the group's pass stops
// there and keeps its position: the next pass asks again and sends what was
// not taken. T moves only after a pass that read every page.
//
// Thread-safety: a Poller is driven by one thread (the program's main task).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/plugins/cloudwatch/sigv4.hpp"
#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/http.hpp"
#include "agent/shared/platform/options.hpp"
#include "agent/shared/pluginsdk/client.hpp"
#include "agent/shared/pluginsdk/entry.hpp"
#include "agent/shared/pluginsdk/frame.hpp"
#include "agent/shared/pluginsdk/plugin_config.hpp"

namespace vembrio::plugins::cloudwatch {

using platform::Duration;

inline constexpr std::string_view kTitle = "Vembrio Agent - CloudWatch Plugin";
// Completes the regional endpoint host "logs.<region>.<domain>".
inline constexpr std::string_view kServiceDomain = "amazonaws.com";
inline constexpr int64_t kEventsPerRequest = 100;
// How far back a fresh start looks.
inline constexpr Duration kStartLookback = std::chrono::minutes(5);
// How far before the newest event each pass looks again for late arrivals.
inline constexpr Duration kDefaultLookback = std::chrono::minutes(2);
inline constexpr Duration kRequestTimeout = std::chrono::seconds(30);
// A reply is read whole; the service's own replies stay far below this.
inline constexpr int64_t kMaxReplyBytes = 32LL << 20;

pluginsdk::PluginInfo Info();

struct Options {
  std::string log_groups;
  std::string region;
  Duration poll_interval = std::chrono::seconds(30);
  Duration lookback = kDefaultLookback;
};
void DefineOptions(platform::OptionSet& set, Options& opts);
std::string HelpText(const pluginsdk::Frame& frame);

struct cloudwatchLogGroup {
  std::string Name;
  int64_t LastEventTime = 0;  // ms since the epoch of the newest event handled
  int64_t Floor = 0;          // events at or before it (the start) are not wanted
  // Events handled at or after LastEventTime less the look-back window: key
  // (the event id) -> event time.
  std::unordered_map<std::string, int64_t> Handled;

  // The "startTime" of this group's next pass.
  int64_t PassStart(Duration lookback) const;
};

struct filterLogEventsInput {
  std::string LogGroupName;
  int64_t StartTime = 0;  // left out when 0
  int64_t Limit = 0;      // left out when 0
  std::string NextToken;  // left out when empty
};
std::string MarshalInput(const filterLogEventsInput& in);

struct logEvent {
  std::string EventID;
  std::string LogStreamName;
  std::string Message;
  int64_t Timestamp = 0;
  int64_t IngestionTime = 0;
};

struct filterLogEventsOutput {
  std::vector<logEvent> Events;
  std::string NextToken;
};
platform::Result<filterLogEventsOutput> ParseOutput(std::string_view body);

// Where the requests go. Host is signed and sent as the Host header.
struct Service {
  std::string URL;   // "https://logs.<region>.amazonaws.com/"
  std::string Host;  // "logs.<region>.amazonaws.com"
  std::string Region;
};
Service RegionalService(std::string_view region);

struct Settings {
  std::string Region;
  Duration PollInterval;
  std::vector<std::string> Groups;
  Duration Lookback = kDefaultLookback;
};

// Region (option, AWS_REGION, AWS_DEFAULT_REGION, key "region"), the
// "poll_interval" and "lookback" keys and the group list (key "log_groups"
// first, then the option). Errors carry the program's fatal texts.
platform::Result<Settings> ResolveSettings(const Options& opts, const pluginsdk::PluginConfig& config,
                                           const EnvFn& env = ProcessEnv);

// The entry for one event of `group`.
pluginsdk::LogEntry BuildEntry(const logEvent& ev, std::string_view group, const pluginsdk::PluginConfig& config);

// One signed FilterLogEvents request; the reply decoded.
platform::Result<filterLogEventsOutput> FetchPage(platform::HttpClient& client, const Service& service,
                                                  const filterLogEventsInput& in, const EnvFn& env = ProcessEnv);

// The key under which an event is remembered: its id, which the service
// makes unique within a group; an event without one is known by its stream,
// time and text.
std::string EventKey(const logEvent& ev);

// A service HTTP client: proxy from the environment, 30 s per request.
platform::HttpClientOptions ServiceClientOptions();

class Poller {
 public:
  using LineFn = std::function<void(std::string_view)>;

  // `log` receives process-log messages, `out` standard-output lines (with
  // their line feed); both default to the real ones.
  Poller(const Settings& settings, Service service, const pluginsdk::PluginConfig& config,
         pluginsdk::LogClient& agent, platform::HttpClient& http, EnvFn env = ProcessEnv, LineFn log = nullptr,
         LineFn out = nullptr);

  // Every group's position to `now` less 5 minutes.
  void StartPositions(platform::Time now);
  // Each group in list order: every page from its look-back start, and the
  // sends of the events not handled before. Ends early when `ctx` ends.
  void PollPass(const platform::Context& ctx = platform::Context::Background());
  // A pass at once, then one per tick of the poll interval until `ctx` ends.
  // A pass in progress is finished first.
  void Run(const platform::Context& ctx);

  const std::vector<cloudwatchLogGroup>& Groups() const { return groups_; }

 private:
  void pollGroup(const platform::Context& ctx, cloudwatchLogGroup& group);

  Duration interval_;
  Duration lookback_;
  std::vector<cloudwatchLogGroup> groups_;
  Service service_;
  const pluginsdk::PluginConfig& config_;
  pluginsdk::LogClient& agent_;
  platform::HttpClient& http_;
  EnvFn env_;
  LineFn log_;
  LineFn out_;
};

}  // namespace vembrio::plugins::cloudwatch
