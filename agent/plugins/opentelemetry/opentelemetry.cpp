/*
 * Turns an OTLP/HTTP JSON request into agent entries and the agent's outcome into an OTLP reply.
 * The constructor binds one route per Signal row to three steps: DecodeRequest walks the envelope
 * by the row's keys, buildEntry makes an entry of each item, and Answer writes the reply from the
 * send report. Items are views into the request body, so the body must stay alive until buildEntry
 * has copied their text. The option functions work before the server exists: DefineOptions, then
 * parsing, then ApplyPluginKeys, so that configuration keys win over the command line.
 */
#include "agent/plugins/opentelemetry/opentelemetry.hpp"
#include "agent/shared/pluginsdk/receiver.hpp"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/raw_json.hpp"
#include "agent/shared/platform/log.hpp"
#include "agent/shared/pluginsdk/entry.hpp"

namespace vembrio::plugins::opentelemetry {

using platform::Fail;
using platform::FindMember;
using platform::HttpServerRequest;
using platform::HttpServerResponse;
using platform::Members;
using platform::ParseRaw;
using platform::RawKind;
using platform::RawMember;
using platform::RawValue;
using platform::ReadField;
using platform::ReadBool;
using platform::ReadList;
using platform::ReadString;
using platform::Result;

namespace {

// Rows are filled by position, and eight of the nine fields are string_views, so two swapped texts
// still compile. Keep the field order of Signal.
const Signal kLogs{"/v1/logs",        pluginsdk::TypeLog,       "logs",
                   "resourceLogs",    "scopeLogs",              "logRecords",
                   "rejectedLogRecords", "Failed to send log entry", "Received {} OTLP log records\n"};
// An item here is a whole metric: one with five data points still becomes one entry.
const Signal kMetrics{"/v1/metrics",   pluginsdk::TypeMetric,    "metrics",
                      "resourceMetrics", "scopeMetrics",         "metrics",
                      "rejectedDataPoints", "Failed to send metric entry", "Received {} OTLP metrics\n"};
const Signal kTraces{"/v1/traces",     pluginsdk::TypeTrace,     "traces",
                     "resourceSpans",  "scopeSpans",             "spans",
                     "rejectedSpans",  "Failed to send trace entry", "Received {} OTLP spans\n"};

// A record field: null reads as an empty record, any other non-object fails.
Result<std::vector<RawMember>> RecordMembers(const RawValue& v, std::string_view what) {
  // This lets a body of just null through as a request without items, since no key is found in an
  // empty record.
  if (v.kind == RawKind::kNull) return std::vector<RawMember>{};
  if (v.kind != RawKind::kObject) return Fail(platform::Errorf("{}: expected an object", what));
  return Members(v);
}

// Reads the key and the string, integer and boolean forms of the value. Another form, such as
// doubleValue, is passed over and leaves the value's fields at their defaults; a wrong kind in a
// form that is read fails the whole request.
Result<otlpKeyValue> DecodeKeyValue(const RawValue& v) {
  otlpKeyValue kv;
  auto m = RecordMembers(v, "attribute");
  if (!m) return Fail(m.error());
  if (auto st = ReadField(*m, "key", kv.Key, ReadString); !st) return Fail(st.error());
  const RawValue* value = FindMember(*m, "value");
  // An attribute without a value still counts under its key, so it can clear an earlier string in
  // LastStringAttribute.
  if (value == nullptr) return kv;
  auto vm = RecordMembers(*value, "value");
  if (!vm) return Fail(vm.error());
  if (auto st = ReadField(*vm, "stringValue", kv.Value.StringValue, ReadString); !st) return Fail(st.error());
  // The OTLP JSON mapping writes 64-bit integers as strings, but the official
  // SDKs send plain JSON numbers (process.pid and the like); both are taken.
  auto read_int = [](const RawValue& v) -> Result<std::string> {
    // The number 4242 becomes the text "4242", the same form a JSON string would give. 1.5 fails
    // in ReadInt and refuses the request.
    if (v.kind == RawKind::kNumber) {
      auto n = platform::ReadInt(v);
      if (!n) return Fail(n.error());
      return std::to_string(*n);
    }
    return ReadString(v);
  };
  if (auto st = ReadField(*vm, "intValue", kv.Value.IntValue, read_int); !st) return Fail(st.error());
  if (auto st = ReadField(*vm, "boolValue", kv.Value.BoolValue, ReadBool); !st) return Fail(st.error());
  return kv;
}

// A null pointer means the resource member is absent; the empty result then gives its items an
// empty service name and version.
Result<otlpResource> DecodeResource(const RawValue* v) {
  otlpResource res;
  if (v == nullptr) return res;
  auto m = RecordMembers(*v, "resource");
  if (!m) return Fail(m.error());
  // FindMember may return null here; ReadList takes that as an empty list, so a resource without
  // attributes is valid.
  auto attrs = ReadList(FindMember(*m, "attributes"), "attributes");
  if (!attrs) return Fail(attrs.error());
  for (const auto& a : *attrs) {
    auto kv = DecodeKeyValue(a);
    if (!kv) return Fail(kv.error());
    res.Attributes.push_back(std::move(*kv));
  }
  return res;
}

// The string value of the last attribute named `key`; a later attribute of
// another kind clears an earlier string.
std::string LastStringAttribute(const otlpResource& res, std::string_view key) {
  std::string out;
  for (const auto& a : res.Attributes) {
    // No break on a match, because the last one decides. With service.name first "api" and then
    // intValue "7", the second match assigns its empty StringValue and the result is empty.
    if (a.Key == key) out = a.Value.StringValue;
  }
  return out;
}

}  // namespace

// The rows are constants of static lifetime, so a reference or pointer to one may be kept, as the
// route lambdas do.
const Signal& LogsSignal() { return kLogs; }
const Signal& MetricsSignal() { return kMetrics; }
const Signal& TracesSignal() { return kTraces; }

// A const object at namespace scope is local to its file by default; the extern declaration in the
// header is what lets main link to this one.
const pluginsdk::ReceiverProgram kProgram{
    .program = "vembrio-agent-opentelemetry",
    .plugin_name = "opentelemetry",
    .title = "Vembrio Agent - OpenTelemetry Plugin",
    .help = "\nDESCRIPTION:\n"
            "    Receives OpenTelemetry logs, metrics and traces pushed over OTLP/HTTP\n"
            "    with JSON bodies on /v1/logs, /v1/metrics and /v1/traces, and forwards\n"
            "    each log record, metric and span to the agent as one entry.\n"
            "\nEXAMPLES:\n"
            "    vembrio-agent-opentelemetry -http-port 4318\n"
            "    vembrio-agent-opentelemetry -listen 127.0.0.1:4318\n"
            "    vembrio-agent-opentelemetry -config /etc/vembrio-agent/plugins/opentelemetry.yaml -verbose\n",
    .stopping = "\nShutting down OpenTelemetry receiver...\n",
    .listen = "",  // no listen default: -http-port gives the address unless -listen is set
};

std::string Options::Address() const { return listen.empty() ? fmt::format(":{}", http_port) : listen; }

// The set is given the address of http_port, so opts must stay in place until parsing is done.
void DefineOptions(platform::OptionSet& set, Options& opts) {
  set.Int("http-port", &opts.http_port, "HTTP port for OTLP/HTTP receiver");
  pluginsdk::DefineListenOption(set, opts.listen, "HTTP listen address (host:port); replaces -http-port when given");
}

// Must follow command-line parsing, or parsing would overwrite these values. The YAML value 5000
// sets the port, while a quoted "5000" is text and leaves it as it was.
void ApplyPluginKeys(const pluginsdk::PluginConfig& config, Options& opts) {
  if (const auto* v = config.Plugin.if_contains("http_port"); v != nullptr && v->is_int64()) {
    opts.http_port = v->get_int64();
  }
  pluginsdk::ApplyListenKey(config, opts.listen);
}

std::string BannerLines(const Options& opts) {
  // The port line stays as operators know it; a listen address replaces it
  // only when one is given, since it may name another port.
  if (opts.listen.empty()) return fmt::format("HTTP OTLP port: {}\n", opts.http_port);
  return pluginsdk::ListenBannerLine(opts.listen);
}

Result<std::vector<otlpItem>> DecodeRequest(const Signal& signal, std::string_view body) {
  auto doc = ParseRaw(body);
  if (!doc) return Fail(doc.error());
  auto top = RecordMembers(*doc, "request");
  if (!top) return Fail(top.error());
  // A missing key gives an empty list, so trace JSON posted to the logs path decodes to no items
  // instead of failing.
  auto resources = ReadList(FindMember(*top, signal.resources_key), signal.resources_key);
  if (!resources) return Fail(resources.error());

  std::vector<otlpItem> items;
  for (const auto& r : *resources) {
    auto rm = RecordMembers(r, signal.resources_key);
    if (!rm) return Fail(rm.error());
    // Decoded ahead of the scopes because the items below need its strings. A bad attribute
    // therefore refuses the request even when the resource holds no items.
    auto resource = DecodeResource(FindMember(*rm, "resource"));
    if (!resource) return Fail(resource.error());
    const std::string name = LastStringAttribute(*resource, "service.name");
    const std::string version = LastStringAttribute(*resource, "service.version");

    auto scopes = ReadList(FindMember(*rm, signal.scopes_key), signal.scopes_key);
    if (!scopes) return Fail(scopes.error());
    for (const auto& s : *scopes) {
      auto sm = RecordMembers(s, signal.scopes_key);
      if (!sm) return Fail(sm.error());
      auto list = ReadList(FindMember(*sm, signal.items_key), signal.items_key);
      if (!list) return Fail(list.error());
      // The item's kind is not checked: a bare 1 is listed just as an object is, with its spacing
      // and escapes untouched.
      for (const auto& item : *list) items.push_back(otlpItem{item.text, name, version});
    }
  }
  return items;
}

otlpReceiver::otlpReceiver(pluginsdk::AgentSender& sender, pluginsdk::PluginConfig config)
    : HttpReceiver(sender, std::move(config), kMaxBodyBytes, /*reports_counters=*/false) {
  // This order fixes the route indexes that handleLogs, handleMetrics and handleTraces use; change
  // them together.
  for (const Signal* signal : {&kLogs, &kMetrics, &kTraces}) {
    // The decode lambda holds this, so the receiver must stay at its address while routes can run.
    // In the log lines fmt turns the doubled braces into single ones, which leaves placeholders to
    // be filled in later.
    Add({
        .paths = {std::string(signal->path)},
        .decode = [this, signal](std::string_view body,
                                 HttpServerResponse& resp) -> std::optional<pluginsdk::HttpReceiver::Decoded> {
          auto items = DecodeRequest(*signal, body);
          if (!items) {
            // Protobuf bodies land here too: only the JSON encoding is served.
            pluginsdk::AnswerRefusal(resp, 400, "Invalid JSON", fmt::format("Invalid JSON: {}", items.error()));
            // The refusal is already written to resp; the empty optional means there is nothing to
            // send.
            return std::nullopt;
          }
          pluginsdk::HttpReceiver::Decoded d;
          d.received = items->size();
          d.entries.reserve(items->size());
          for (const auto& item : *items) d.entries.push_back(buildEntry(*signal, item));
          return d;
        },
        .answer = [signal](const pluginsdk::HttpReceiver::Decoded& d, const pluginsdk::SendReport& report,
                           HttpServerResponse& resp) { Answer(*signal, d.entries.size(), report, resp); },
        .refused_line = fmt::format("{}: {{}}", signal->send_failure),
        .unsent_line = fmt::format("{}: {{}} items not sent: {{}}", signal->send_failure),
        .verbose_line = std::string(signal->verbose_format),
    });
  }
}

// Index 0 is the first route the constructor added.
void otlpReceiver::handleLogs(const HttpServerRequest& req, HttpServerResponse& resp) {
  Serve(Routes()[0], req, resp);
}
void otlpReceiver::handleMetrics(const HttpServerRequest& req, HttpServerResponse& resp) {
  Serve(Routes()[1], req, resp);
}
void otlpReceiver::handleTraces(const HttpServerRequest& req, HttpServerResponse& resp) {
  Serve(Routes()[2], req, resp);
}

pluginsdk::LogEntry otlpReceiver::buildEntry(const Signal& signal, const otlpItem& item) const {
  // Built without the payload: every builder step copies the record, and an
  // item may be large.
  pluginsdk::LogEntry e = pluginsdk::NewLogEntry("")
                              .WithType(signal.entry_type)
                              .WithSource(Config().Source)
                              .WithPayloadType("generic_json")
                              .WithMetadata("service.name", item.service_name)
                              .WithMetadata("service.version", item.service_version)
                              .WithMetadata("otlp_signal", std::string(signal.name));
  // Labels go on after the signal's own metadata, so a configured otlp_signal label of "custom"
  // replaces "logs".
  e = e.WithLabels(Config().Logging.Labels);
  // Copies the text out of the request body, so the entry no longer depends on it.
  e.Payload = std::string(item.raw);
  return e;
}

void otlpReceiver::Answer(const Signal& signal, size_t items, const pluginsdk::SendReport& report,
                          HttpServerResponse& resp) {
  resp.status = 200;
  if (report.refused.empty()) {
    resp.SetBody("{}", "application/json");
    return;
  }
  // Items refused on their own are reported the way OTLP clients read it;
  // sending them again would not help, so the answer is still a success.
  std::string body = fmt::format(R"({{"partialSuccess":{{"{}":"{}","errorMessage":)", signal.rejected_key,
                                 report.refused.size());
  // Adds the quotes and escapes the text, which may hold quotes of its own. Just the first
  // refusal's reason is given, so one refusal among eleven items reads "1 of 11 items refused: "
  // and that reason.
  platform::AppendJsonString(body, fmt::format("{} of {} items refused: {}", report.refused.size(), items,
                                               report.refused.front().second));
  // Not a format string, so both braces are literal: one closes partialSuccess, the other the
  // reply.
  body += "}}";
  resp.SetBody(std::move(body), "application/json");
}

}  // namespace vembrio::plugins::opentelemetry
