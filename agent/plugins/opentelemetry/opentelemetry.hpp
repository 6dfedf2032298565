// vembrio-agent-opentelemetry: an OTLP/HTTP receiver for JSON bodies. Every
// log record, metric and span posted to /v1/logs, /v1/metrics or /v1/traces
// becomes one entry whose payload is the item's own JSON text, exactly as it
// stood in the body; the receiver reads nothing of an item, only the service
// name and version of the resource around it.
//
// Guarantees:
// - A body that is not valid JSON, or whose envelope holds a value of the
//   wrong kind, is refused whole (400) and nothing of it is sent.
// - Bodies over 10 MiB are refused whole (413), never cut and
//   half-processed; a client still writing one reads the refusal. A gzip
//   body (Content-Encoding) is inflated first, within the same 10 MiB
//   measured after inflating; another encoding is refused (415).
// - Every refusal is logged with its reason (rate-limited).
// - The items of one request go to the agent as one batch request (split at
//   100 items), and the answer follows the outcome: 200 "{}" only when the
//   agent took every item; 503 with Retry-After while the agent is away or
//   cannot take them (the exporter sends the request again). A request the
//   agent took in part offers it the rest for a while first, so that the
//   resend does not copy the part already taken. Items refused
//   on their own (invalid, or too large for one agent request) are counted
//   in a partial-success reply while the others still go.
// - Integer attribute values are taken as JSON strings or numbers.
//
// Thread-safety: the server runs each request on a worker thread; all of
// them share one otlpReceiver, whose state (sender, configuration) is only
// read after construction; the sender is safe for concurrent sends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/platform/http.hpp"
#include "agent/shared/platform/options.hpp"
#include "agent/shared/pluginsdk/receiver.hpp"

namespace vembrio::plugins::opentelemetry {

// The largest request body taken; larger ones are refused, not cut.
inline constexpr size_t kMaxBodyBytes = 10485760;

extern const pluginsdk::ReceiverProgram kProgram;

struct Options {
  int64_t http_port = 4318;
  // "host:port"; empty = every interface on http_port.
  std::string listen;

  // Where the server listens: `listen` when given, else ":" and the port.
  std::string Address() const;
};

void DefineOptions(platform::OptionSet& set, Options& opts);
// The plugin map's "http_port", when it is a whole number, and "listen",
// when it is text, win over the options.
void ApplyPluginKeys(const pluginsdk::PluginConfig& config, Options& opts);
// The program's banner lines after the frame's two.
std::string BannerLines(const Options& opts);

// One row of the signal table: a path and how its envelope nests its items.
struct Signal {
  std::string_view path;
  int64_t entry_type;
  std::string_view name;            // "otlp_signal"
  std::string_view resources_key;   // "resourceLogs"
  std::string_view scopes_key;      // "scopeLogs"
  std::string_view items_key;       // "logRecords"
  std::string_view rejected_key;    // "rejectedLogRecords", in a partial-success reply
  std::string_view send_failure;    // process-log text before the cause
  std::string_view verbose_format;  // one {} for the count
};

const Signal& LogsSignal();
const Signal& MetricsSignal();
const Signal& TracesSignal();

// One attribute value; the other OTLP value kinds are not read.
struct otlpValue {
  std::string StringValue;
  std::string IntValue;  // decimal text, whether sent as a JSON string or number
  bool BoolValue = false;
};

struct otlpKeyValue {
  std::string Key;
  otlpValue Value;
};

struct otlpResource {
  std::vector<otlpKeyValue> Attributes;
};

// An item of a request with the service of the resource it came under.
struct otlpItem {
  std::string_view raw;  // points into the request body
  std::string service_name;
  std::string service_version;
};

// Decodes a request body as the signal's envelope and lists its items in
// request order. Any parse failure (malformed JSON, a wrong kind anywhere in
// the envelope or the resource attributes) is an error.
platform::Result<std::vector<otlpItem>> DecodeRequest(const Signal& signal, std::string_view body);

// The three signal routes on the receivers' shared request path; no
// counters.
class otlpReceiver : public pluginsdk::HttpReceiver {
 public:
  // `sender` is not owned and must outlive the receiver and its server.
  otlpReceiver(pluginsdk::AgentSender& sender, pluginsdk::PluginConfig config);

  void handleLogs(const platform::HttpServerRequest& req, platform::HttpServerResponse& resp);
  void handleMetrics(const platform::HttpServerRequest& req, platform::HttpServerResponse& resp);
  void handleTraces(const platform::HttpServerRequest& req, platform::HttpServerResponse& resp);

 private:
  pluginsdk::LogEntry buildEntry(const Signal& signal, const otlpItem& item) const;
  // 200 "{}", or a partial success naming the items refused on their own.
  static void Answer(const Signal& signal, size_t items, const pluginsdk::SendReport& report,
                     platform::HttpServerResponse& resp);
};

}  // namespace vembrio::plugins::opentelemetry
