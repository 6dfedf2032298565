// vembrio-agent-zipkin: receives Zipkin v2 spans as JSON arrays over HTTP
// (/api/v2/spans, and /api/v1/spans taking the same form) and forwards each
// span to the agent as one trace entry whose payload is the span written
// again as JSON, with only the keys the span record knows.
//
// Guarantees:
// - A body that is not a JSON array of spans, or a span with a value of the
//   wrong kind, is refused whole (400) and nothing of it is sent.
// - Bodies over 10 MiB are refused whole (413), and a client still writing
//   one reads the refusal; a gzip body (Content-Encoding) is inflated first
//   within the same limit.
// - The spans of one request go to the agent as one batch request (split at
//   100 spans), and the answer follows the outcome: 202 only when the agent
//   took every span; 503 with Retry-After while the agent is away or full
//   (the client sends again); 400 naming the spans the agent refused on
//   their own (too large for one request), the others having gone.
// - Every span of an accepted request is counted once, as forwarded or as
//   an error.
//
// Thread-safety: requests run on the server's worker threads and share one
// zipkinHandler; the counters are guarded by their own lock, the sender and
// configuration are only read; the sender is safe for concurrent sends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/platform/http.hpp"
#include "agent/shared/platform/options.hpp"
#include "agent/shared/platform/time.hpp"
#include "agent/shared/pluginsdk/agent_sender.hpp"
#include "agent/shared/pluginsdk/frame.hpp"
#include "agent/shared/pluginsdk/plugin_config.hpp"
#include "agent/shared/pluginsdk/receiver.hpp"

namespace vembrio::plugins::zipkin {

inline constexpr std::string_view kProgram = "vembrio-agent-zipkin";
inline constexpr std::string_view kPluginName = "zipkin";
inline constexpr std::string_view kTitle = "Vembrio Agent - Zipkin Plugin";
inline constexpr size_t kMaxBodyBytes = 10485760;

pluginsdk::PluginInfo Info();

struct Options {
  std::string listen = ":9411";
};

void DefineOptions(platform::OptionSet& set, Options& opts);
// The plugin map's "listen", when it is text, wins over the option.
void ApplyPluginKeys(const pluginsdk::PluginConfig& config, Options& opts);
std::string HelpText(const pluginsdk::Frame& frame);
std::string BannerLines(const Options& opts);

struct zipkinEndpoint {
  std::string ServiceName;
  std::string IPv4;
  std::string IPv6;
  int64_t Port = 0;
};

struct zipkinAnnotation {
  int64_t Timestamp = 0;
  std::string Value;
};

struct zipkinSpan {
  std::string TraceID;
  std::string ID;
  std::string ParentID;
  std::string Name;
  std::string Kind;
  int64_t Timestamp = 0;  // microseconds since 1970
  int64_t Duration = 0;   // microseconds
  std::optional<zipkinEndpoint> LocalEndpoint;
  std::optional<zipkinEndpoint> RemoteEndpoint;
  std::vector<zipkinAnnotation> Annotations;
  std::map<std::string, std::string> Tags;
  bool Debug = false;
  bool Shared = false;
};

// A JSON array of spans (null reads as none); keys matched without regard
// to case, unknown keys dropped, numbers must be whole and texts strings.
platform::Result<std::vector<zipkinSpan>> ParseSpans(std::string_view body);
// The span as JSON: keys in record order, empty and zero values left out
// (but for traceId, id and name), tags with sorted keys.
std::string MarshalSpan(const zipkinSpan& span);
// The span's timestamp when positive and representable, else `now`.
platform::Time SpanTime(const zipkinSpan& span, platform::Time now);

using StatsSnapshot = pluginsdk::ReceiverStatsSnapshot;

// The span routes on the receivers' shared request path.
class zipkinHandler {
 public:
  // `sender` is not owned and must outlive the handler and its server.
  zipkinHandler(pluginsdk::AgentSender& sender, pluginsdk::PluginConfig config);
  zipkinHandler(const zipkinHandler&) = delete;
  zipkinHandler& operator=(const zipkinHandler&) = delete;

  // The span's entry.
  pluginsdk::LogEntry buildEntry(const zipkinSpan& span) const;

  // "/api/v2/spans", "/api/v1/spans" and "/health"; not started.
  std::unique_ptr<platform::HttpServer> NewServer(std::string address) {
    return frame_.NewServer(std::move(address), true);
  }
  StatsSnapshot Stats() const { return frame_.Stats().Snapshot(); }
  // "Stats: received=.. forwarded=.. errors=..\n", printed at shutdown.
  std::string StatsLine() const;

 private:
  pluginsdk::HttpReceiver frame_;
};

// 30 s read and write, 60 s idle, 10 MiB bodies.
platform::HttpServerOptions ServerOptions(std::string address);
std::unique_ptr<platform::HttpServer> NewServer(std::string address, zipkinHandler& handler);

}  // namespace vembrio::plugins::zipkin
