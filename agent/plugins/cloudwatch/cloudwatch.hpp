// The CloudWatch Logs poller behind vembrio-agent-cloudwatch: one signed
// FilterLogEvents request per log group per pass, each event sent to the
// agent as one entry.
//
// Positions (the newest event time seen per group) live in memory only and
// move after every reply that decodes, before the events are sent: an event
// whose send fails is logged and dropped, never fetched again. One request
// per group per pass, at most 100 events; the rest of a busy group's backlog
// that is not newer than the newest returned event is not fetched later.
//
// Thread-safety: a Poller is driven by one thread (the program's main task).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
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
inline constexpr Duration kRequestTimeout = std::chrono::seconds(30);
// A reply is read whole; the service's own replies stay far below this.
inline constexpr int64_t kMaxReplyBytes = 32LL << 20;

pluginsdk::PluginInfo Info();

struct Options {
  std::string log_groups;
  std::string region;
  Duration poll_interval = std::chrono::seconds(30);
};
void DefineOptions(platform::OptionSet& set, Options& opts);
std::string HelpText(const pluginsdk::Frame& frame);

struct cloudwatchLogGroup {
  std::string Name;
  int64_t LastEventTime = 0;  // ms since the epoch of the newest event seen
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
};

// Region (option, AWS_REGION, AWS_DEFAULT_REGION, key "region"), the
// "poll_interval" key and the group list (key "log_groups" first, then the
// option). Errors carry the program's fatal texts.
platform::Result<Settings> ResolveSettings(const Options& opts, const pluginsdk::PluginConfig& config,
                                           const EnvFn& env = ProcessEnv);

// The entry for one event of `group`.
pluginsdk::LogEntry BuildEntry(const logEvent& ev, std::string_view group, const pluginsdk::PluginConfig& config);

// One signed request for `group`; on a reply that decodes, moves the group's
// position to its newest event time and returns the events.
platform::Result<std::vector<logEvent>> pollLogGroup(platform::HttpClient& client, const Service& service,
                                                     cloudwatchLogGroup& group, const EnvFn& env = ProcessEnv);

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
  // One request per group in list order, then the sends.
  void PollPass();
  // A pass at once, then one per tick of the poll interval until `ctx` ends.
  // A pass in progress is finished first.
  void Run(const platform::Context& ctx);

  const std::vector<cloudwatchLogGroup>& Groups() const { return groups_; }

 private:
  Duration interval_;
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
