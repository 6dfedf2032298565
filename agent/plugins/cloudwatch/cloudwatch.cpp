/*
 * Polls CloudWatch log groups over signed HTTP requests and forwards each new event to the agent.
 * Options, environment and plugin map are first resolved into settings, from which the poller
 * builds one state record per group. A pass asks for a group's events page by page, turns each
 * unseen one into an entry and sends it, and moves the group's position only after the last page.
 * Each pass reaches back over a lookback window to catch late events, and the keys remembered for
 * that window keep them from being sent twice. StartPositions has to be called before Run, which
 * does not set the positions itself.
 */
#include "agent/plugins/cloudwatch/cloudwatch.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/log.hpp"
#include "agent/shared/platform/sync.hpp"

namespace vembrio::plugins::cloudwatch {
namespace {

// Text of blanks alone gives an empty string. For " /app/web " the first and last kept characters
// are at 1 and 8, so 8 characters are copied.
std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// Text of a key of the plugin map, when it is text.
const boost::json::string* TextKey(const pluginsdk::PluginConfig& config, std::string_view key) {
  auto it = config.Plugin.find(key);
  if (it == config.Plugin.end() || !it->value().is_string()) return nullptr;
  // Points into the plugin map, so it is good only while the map lives unchanged.
  return &it->value().get_string();
}

// Milliseconds since the epoch as a time, when they fit the nanosecond range.
std::optional<platform::Time> FromUnixMillis(int64_t ms) {
  // Division rounds toward zero, so both limits can be multiplied back without overflow: the upper
  // one is 9223372036854, which gives 9223372036854000000 nanoseconds.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min() / 1'000'000;
  if (ms > kMax || ms < kMin) return std::nullopt;
  return platform::FromUnixNanos(ms * 1'000'000);
}

// A missing key and a null both read as empty text; only a value of another type is an error,
// which then names the field.
platform::Result<std::string> StringField(const boost::json::object& o, std::string_view key) {
  const auto* v = platform::FindField(o, key);
  if (v == nullptr || v->is_null()) return std::string();
  auto s = platform::GetString(*v);
  if (!s) return platform::Fail(platform::Wrapf(s.error(), "field {}", key));
  return s;
}

// Follows the same rule as StringField, with 0 for a missing or null value.
platform::Result<int64_t> IntField(const boost::json::object& o, std::string_view key) {
  const auto* v = platform::FindField(o, key);
  if (v == nullptr || v->is_null()) return int64_t{0};
  auto n = platform::GetStrictInt(*v);
  if (!n) return platform::Fail(platform::Wrapf(n.error(), "field {}", key));
  return n;
}

}  // namespace

pluginsdk::PluginInfo Info() { return {"vembrio-agent-cloudwatch", "cloudwatch", std::string(kTitle)}; }

// The set receives the addresses of the fields, so opts has to stay in place until the command
// line has been parsed.
void DefineOptions(platform::OptionSet& set, Options& opts) {
  set.String("log-groups", &opts.log_groups, "Comma-separated CloudWatch log group names");
  set.String("region", &opts.region, "AWS region (default: from AWS_REGION env)");
  set.Duration("poll-interval", &opts.poll_interval, "Poll interval for new events");
  set.Duration("lookback", &opts.lookback, "How far before the newest event each poll looks again for late events");
}

std::string HelpText(const pluginsdk::Frame& frame) {
  return frame.HelpHeader() +
         "\nDESCRIPTION:\n"
         "    Polls AWS CloudWatch Logs for new events of the given log groups and\n"
         "    forwards each event to the Vembrio agent as a log entry. Credentials are\n"
         "    read from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN.\n"
         "    Each poll reads every page and looks again over the -lookback window\n"
         "    (plugin key \"lookback\", default 2m) before the newest event, sending\n"
         "    only events not sent before; events that reach the service later than\n"
         "    that after their time are not fetched.\n"
         "\nEXAMPLES:\n"
         "    vembrio-agent-cloudwatch -region eu-west-1 -log-groups /app/web,/app/worker\n";
}

// Zero and empty stand for "not set" and are left out. With only a group and a start of 1000 the
// result is {"logGroupName":"/app/web","startTime":1000}.
std::string MarshalInput(const filterLogEventsInput& in) {
  std::string out;
  platform::JsonWriter w(out);
  w.BeginObject();
  w.Field("logGroupName", in.LogGroupName);
  if (in.StartTime != 0) w.Field("startTime", in.StartTime);
  if (in.Limit != 0) w.Field("limit", in.Limit);
  if (!in.NextToken.empty()) w.Field("nextToken", in.NextToken);
  w.EndObject();
  return out;
}

// One malformed event fails the whole page. The poller then keeps its position and asks for the
// same window again in the next pass, instead of moving past an event it could not read.
platform::Result<filterLogEventsOutput> ParseOutput(std::string_view body) {
  auto doc = platform::ParseJson(body);
  if (!doc) return platform::Fail(doc.error());
  if (!doc->is_object()) return platform::Fail("reply is not a JSON object");
  const auto& root = doc->get_object();
  filterLogEventsOutput out;
  auto token = StringField(root, "nextToken");
  if (!token) return platform::Fail(token.error());
  out.NextToken = std::move(*token);
  const auto* events = platform::FindField(root, "events");
  // The token is already stored at this point, so a page without events can still lead on to the
  // next one.
  if (events == nullptr || events->is_null()) return out;
  if (!events->is_array()) return platform::Fail("field events: expected an array");
  for (const auto& item : events->get_array()) {
    if (!item.is_object()) return platform::Fail("field events: expected objects");
    const auto& o = item.get_object();
    logEvent ev;
    auto id = StringField(o, "eventId");
    if (!id) return platform::Fail(id.error());
    auto stream = StringField(o, "logStreamName");
    if (!stream) return platform::Fail(stream.error());
    auto message = StringField(o, "message");
    if (!message) return platform::Fail(message.error());
    auto ts = IntField(o, "timestamp");
    if (!ts) return platform::Fail(ts.error());
    auto ingested = IntField(o, "ingestionTime");
    if (!ingested) return platform::Fail(ingested.error());
    ev.EventID = std::move(*id);
    ev.LogStreamName = std::move(*stream);
    ev.Message = std::move(*message);
    // A missing timestamp arrives as 0, which the poller skips as too old whenever its pass starts
    // after the epoch.
    ev.Timestamp = *ts;
    ev.IngestionTime = *ingested;
    out.Events.push_back(std::move(ev));
  }
  return out;
}

// Address, Host header and signing region all come from this one place and must agree, because the
// signature covers the host and the region.
Service RegionalService(std::string_view region) {
  std::string host = fmt::format("logs.{}.{}", region, kServiceDomain);
  return {fmt::format("https://{}/", host), host, std::string(region)};
}

// The sources rank differently by setting. For the region the option wins, then AWS_REGION, then
// AWS_DEFAULT_REGION, then the plugin map. For the two durations a readable value in the plugin
// map replaces the option. Log groups are added together, those of the map first.
platform::Result<Settings> ResolveSettings(const Options& opts, const pluginsdk::PluginConfig& config,
                                           const EnvFn& env) {
  Settings s;
  s.Region = opts.region;
  if (s.Region.empty()) s.Region = env("AWS_REGION");
  if (s.Region.empty()) s.Region = env("AWS_DEFAULT_REGION");
  if (s.Region.empty()) {
    if (const auto* r = TextKey(config, "region")) s.Region = std::string(*r);
  }
  if (s.Region.empty()) {
    return platform::Fail("AWS region is required. Set -region flag, AWS_REGION, or AWS_DEFAULT_REGION env var.");
  }

  s.PollInterval = opts.poll_interval;
  if (const auto* text = TextKey(config, "poll_interval")) {
    // Text that does not parse as a duration is passed over and the option's value stays.
    if (auto d = platform::ParseDuration(*text)) s.PollInterval = *d;
  }
  // Checked after the plugin map had its say, so the rule holds for either source.
  if (s.PollInterval <= Duration{}) {
    return platform::Fail(fmt::format("Poll interval must be positive, got {}", s.PollInterval));
  }
  s.Lookback = opts.lookback;
  if (const auto* text = TextKey(config, "lookback")) {
    if (auto d = platform::ParseDuration(*text)) s.Lookback = *d;
  }
  // Zero is allowed and means that a pass starts at the newest event's own millisecond. PassStart
  // relies on the value not being negative.
  if (s.Lookback < Duration{}) return platform::Fail(fmt::format("Lookback must not be negative, got {}", s.Lookback));

  if (auto it = config.Plugin.find("log_groups"); it != config.Plugin.end() && it->value().is_array()) {
    for (const auto& v : it->value().get_array()) {
      if (v.is_string()) s.Groups.emplace_back(v.get_string());
    }
  }
  // Empty parts are dropped: "/app/web, ,/app/worker," yields two groups.
  std::string_view rest = opts.log_groups;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string part = Trim(rest.substr(0, comma));
    if (!part.empty()) s.Groups.push_back(std::move(part));
    // Must come before the prefix is removed: npos + 1 wraps to 0, so the last part would be
    // removed by nothing and the loop would never end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (s.Groups.empty()) return platform::Fail("No log groups configured. Use -log-groups flag or config file.");
  return s;
}

pluginsdk::LogEntry BuildEntry(const logEvent& ev, std::string_view group, const pluginsdk::PluginConfig& config) {
  auto e = pluginsdk::NewLogEntry(ev.Message)
               .WithSource(config.Source)
               .WithType(pluginsdk::TypeLog)
               .WithPayloadType("generic_json");
  // A time beyond what the entry can hold keeps the time of reading.
  if (auto t = FromUnixMillis(ev.Timestamp)) e = e.WithTimestamp(*t);
  // Group, stream and event id travel with the entry so that it can be traced back to its event.
  e = e.WithMetadata("log_group", std::string(group))
          .WithMetadata("log_stream", ev.LogStreamName)
          .WithMetadata("event_id", ev.EventID);
  e = e.WithLabels(config.Logging.Labels);
  return e;
}

// First millisecond a pass asks for, used both for the request and for deciding which keys to
// forget. With LastEventTime 500000 and a lookback of 120000 the window opens at 380000, but a
// Floor of 450000 raises that to 450001. Events at or before the floor are therefore never asked
// for, however long the lookback.
int64_t cloudwatchLogGroup::PassStart(Duration lookback) const {
  const int64_t window = lookback.Milliseconds();
  // Compares before subtracting, so a position near the lowest value stops there instead of
  // overflowing.
  const int64_t back = LastEventTime < std::numeric_limits<int64_t>::min() + window ? std::numeric_limits<int64_t>::min()
                                                                                   : LastEventTime - window;
  const int64_t after_floor = Floor == std::numeric_limits<int64_t>::max() ? Floor : Floor + 1;
  return std::max(back, after_floor);
}

// Events without an id are told apart by stream, time and text. Two equal messages in one stream
// within the same millisecond then count as one.
std::string EventKey(const logEvent& ev) {
  if (!ev.EventID.empty()) return ev.EventID;
  return fmt::format("{}\n{}\n{}", ev.LogStreamName, ev.Timestamp, ev.Message);
}

// Fetches a single page and turns every failure, from signing to parsing, into an error with its
// stage named. Following the token is left to pollGroup.
platform::Result<filterLogEventsOutput> FetchPage(platform::HttpClient& client, const Service& service,
                                                  const filterLogEventsInput& in, const EnvFn& env) {
  const std::string body = MarshalInput(in);
  platform::HttpRequest req;
  req.method = "POST";
  req.url = service.URL;
  req.headers = {{"Content-Type", "application/x-amz-json-1.1"},
                 {"X-Amz-Target", "Logs_20140328.FilterLogEvents"},
                 {"Host", service.Host}};
  req.body = body;
  req.max_response_bytes = kMaxReplyBytes;
  // Signing comes after URL, headers and body are set, because the signature is computed over them
  // and a later change would make it invalid.
  if (auto st = signRequest(req, body, service.Region, env); !st) {
    return platform::Fail(platform::Wrap("failed to sign request", st.error()));
  }
  // The request is not tied to the poller's context, so a stop does not break it off; pollGroup
  // looks at the context between pages.
  auto resp = client.Do(req, platform::Context::Background());
  if (!resp) return platform::Fail(platform::Wrap("HTTP request failed", resp.error()));
  // Checked before status and parsing, so a cut reply is reported by its size and not as broken
  // JSON.
  if (resp->truncated) {
    return platform::Fail(
        platform::Wrap("failed to read response", platform::Errorf("reply larger than {} bytes", kMaxReplyBytes)));
  }
  if (resp->status != 200) return platform::Fail(fmt::format("AWS API error (HTTP {}): {}", resp->status, resp->body));
  auto out = ParseOutput(resp->body);
  if (!out) return platform::Fail(platform::Wrap("failed to parse response", out.error()));
  return out;
}

platform::HttpClientOptions ServiceClientOptions() {
  platform::HttpClientOptions o;
  o.timeout = kRequestTimeout;
  return o;
}

Poller::Poller(const Settings& settings, Service service, const pluginsdk::PluginConfig& config,
               pluginsdk::LogClient& agent, platform::HttpClient& http, EnvFn env, LineFn log, LineFn out)
    : interval_(settings.PollInterval),
      lookback_(settings.Lookback),
      service_(std::move(service)),
      config_(config),
      agent_(agent),
      http_(http),
      env_(std::move(env)),
      log_(pluginsdk::LogSinkOr(std::move(log))),
      out_(pluginsdk::PrintSinkOr(std::move(out))) {
  // Only the names are filled in here; the positions wait for StartPositions.
  for (const auto& name : settings.Groups) {
    cloudwatchLogGroup g;
    g.Name = name;
    groups_.push_back(std::move(g));
  }
}

// Puts every group at the current time less the start lookback, in milliseconds. Position and
// floor begin equal, but only the position moves later, so the lookback can never reach behind
// this start. A second call also forgets which events were sent.
void Poller::StartPositions(platform::Time now) {
  const int64_t start = (platform::UnixNanos(now) / 1'000'000) - kStartLookback.Milliseconds();
  for (auto& g : groups_) {
    g.LastEventTime = start;
    g.Floor = start;
    g.Handled.clear();
  }
}

// Groups are independent: a failure is logged inside pollGroup and the next group still gets its
// turn. A stop takes effect between groups.
void Poller::PollPass(const platform::Context& ctx) {
  for (auto& group : groups_) {
    if (ctx.Done()) return;
    pollGroup(ctx, group);
  }
}

// Works so that a pass can be broken off at any point. The new position is held in a local until
// all pages are seen, while keys are stored as soon as an event is dealt with. If the third of
// five events cannot be sent, the next pass asks for the same window, skips the first two and goes
// on from the third.
void Poller::pollGroup(const platform::Context& ctx, cloudwatchLogGroup& group) {
  filterLogEventsInput in;
  in.LogGroupName = group.Name;
  // Fixed for the whole pass, since the following pages continue this same query.
  in.StartTime = group.PassStart(lookback_);
  in.Limit = kEventsPerRequest;
  int64_t newest = group.LastEventTime;
  size_t polled = 0;
  bool complete = false;
  while (true) {
    auto page = FetchPage(http_, service_, in, env_);
    if (!page) {
      log_(fmt::format("Failed to poll {}: {}", group.Name, page.error()));
      return;
    }
    // Counts what the service returned, including events already sent in an earlier pass.
    polled += page->Events.size();
    for (const auto& ev : page->Events) {
      // Older than the pass asked for: outside the window this poller
      // remembers, so it cannot tell whether it was sent.
      if (ev.Timestamp < in.StartTime) continue;
      newest = std::max(newest, ev.Timestamp);
      std::string key = EventKey(ev);
      if (group.Handled.contains(key)) continue;
      if (auto st = agent_.SendLogEntry(BuildEntry(ev, group.Name, config_)); !st) {
        log_(fmt::format("Failed to send event: {}", st.error()));
        // The agent cannot be reached: keep the position so the next pass
        // asks again. A refusal would only repeat, so that event is done.
        if (!st.error().Is(pluginsdk::ErrServerRejected())) return;
      }
      // Stored for rejected events too. The timestamp is kept beside the key because the clean-up
      // below goes by age.
      group.Handled.emplace(std::move(key), ev.Timestamp);
    }
    // An empty token is the only sign of the last page; a page without events is not one.
    if (page->NextToken.empty()) {
      complete = true;
      break;
    }
    // A pass cut short by a stop has not seen every page; it keeps the
    // position like a failed one.
    if (ctx.Done()) break;
    in.NextToken = std::move(page->NextToken);
  }
  if (config_.Logging.Verbose) out_(fmt::format("Polled {} events from {}\n", polled, group.Name));
  if (!complete) return;
  // Newest started at the old position, so the position never moves back, even if no event came.
  group.LastEventTime = newest;
  // With the position already moved, this is where the next pass will start. For a position of
  // 560000 and a lookback of 120000 it is 440000: a key at 439999 goes, one at 440000 stays.
  // Forgotten keys cannot cause a repeat, because the loop above skips events older than the
  // start.
  const int64_t keep_from = group.PassStart(lookback_);
  std::erase_if(group.Handled, [keep_from](const auto& kv) { return kv.second < keep_from; });
}

// The first pass runs at once and not after one interval. Passes follow each other in this one
// loop and never overlap, so the group state is used without a lock.
void Poller::Run(const platform::Context& ctx) {
  platform::Ticker ticker(interval_);
  PollPass(ctx);
  while (ticker.Wait(ctx)) PollPass(ctx);
}

}  // namespace vembrio::plugins::cloudwatch
