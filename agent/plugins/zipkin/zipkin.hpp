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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/platform/time.hpp"
#include "agent/shared/pluginsdk/receiver.hpp"

namespace vembrio::plugins::zipkin {

// The largest request body taken; larger ones are refused, not cut.
inline constexpr size_t kMaxBodyBytes = 10485760;
extern const pluginsdk::ReceiverProgram kProgram;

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

// The span routes ("/api/v2/spans", "/api/v1/spans") on the receivers'
// shared request path, with "/health" and the counters.
class zipkinHandler : public pluginsdk::HttpReceiver {
 public:
  // `sender` is not owned and must outlive the handler and its server.
  zipkinHandler(pluginsdk::AgentSender& sender, pluginsdk::PluginConfig config);

  // The span's entry.
  pluginsdk::LogEntry buildEntry(const zipkinSpan& span) const;
};

}  // namespace vembrio::plugins::zipkin
