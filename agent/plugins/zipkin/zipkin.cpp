/*
 * Turns arrays of Zipkin spans posted over HTTP into agent trace entries, one per span. ParseSpans
 * and DecodeSpan read the body into structs, buildEntry copies the identifying fields into
 * metadata and stores the span, written again by MarshalSpan, as payload, and the send report then
 * decides the HTTP answer. Decoding is all or nothing: the first value of a wrong kind refuses the
 * request before an entry is built. The payload is rebuilt from the decoded fields, so fields this
 * code does not read are not forwarded.
 */
#include "agent/plugins/zipkin/zipkin.hpp"

#include <cstdio>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/log.hpp"
#include "agent/shared/pluginsdk/entry.hpp"

namespace vembrio::plugins::zipkin {

using platform::Fail;
using platform::HttpServerRequest;
using platform::HttpServerResponse;
using platform::Result;
using platform::Status;

namespace {

// Field readers in the way record decoding treats values: absent or null
// leaves the field at its zero value, another wrong kind fails.
Status ReadString(const boost::json::object& o, std::string_view key, std::string& into) {
  const auto* v = platform::FindField(o, key);
  if (v == nullptr || v->is_null()) return platform::Ok();
  auto s = platform::GetString(*v);
  // Wrapping with the key lets the error text, which ends up in the HTTP answer, tell which field
  // was wrong.
  if (!s) return Fail(platform::Wrap(key, s.error()));
  into = std::move(*s);
  return platform::Ok();
}

Status ReadInt(const boost::json::object& o, std::string_view key, int64_t& into) {
  const auto* v = platform::FindField(o, key);
  if (v == nullptr || v->is_null()) return platform::Ok();
  auto n = platform::GetStrictInt(*v);
  if (!n) return Fail(platform::Wrap(key, n.error()));
  into = *n;
  return platform::Ok();
}

Status ReadBool(const boost::json::object& o, std::string_view key, bool& into) {
  const auto* v = platform::FindField(o, key);
  if (v == nullptr || v->is_null()) return platform::Ok();
  auto b = platform::GetBool(*v);
  if (!b) return Fail(platform::Wrap(key, b.error()));
  into = *b;
  return platform::Ok();
}

// Gives v's object, or nullptr with *err set when v is another kind. A null counts as an empty
// object, so its fields all read as absent. The result points into v or at the static object, so
// it must not be used after v is gone.
const boost::json::object* AsRecord(const boost::json::value& v, std::string_view what, platform::Error* err) {
  // Static because its address is returned and has to stay valid after the call.
  static const boost::json::object kEmpty;
  if (v.is_null()) return &kEmpty;
  if (!v.is_object()) {
    *err = platform::Errorf("{}: expected an object", what);
    return nullptr;
  }
  return &v.get_object();
}

// Fills `into` only after all four fields were read, so a failure leaves it untouched. An absent
// or null endpoint stays unset, while an empty object gives an endpoint that is present with empty
// fields; MarshalSpan keeps that difference and writes "{}" for the second.
Status ReadEndpoint(const boost::json::object& o, std::string_view key, std::optional<zipkinEndpoint>& into) {
  const auto* v = platform::FindField(o, key);
  // Null has to be caught before AsRecord, which would turn it into an empty but present endpoint.
  if (v == nullptr || v->is_null()) return platform::Ok();
  platform::Error err("");
  const auto* e = AsRecord(*v, key, &err);
  if (e == nullptr) return Fail(err);
  zipkinEndpoint ep;
  if (auto st = ReadString(*e, "serviceName", ep.ServiceName); !st) return st;
  if (auto st = ReadString(*e, "ipv4", ep.IPv4); !st) return st;
  if (auto st = ReadString(*e, "ipv6", ep.IPv6); !st) return st;
  if (auto st = ReadInt(*e, "port", ep.Port); !st) return st;
  into = std::move(ep);
  return platform::Ok();
}

// Reads one span and stops at the first field that fails, so the error names one problem even when
// there are several. A null element is not an error: [null] gives one span with every field at its
// zero value.
Result<zipkinSpan> DecodeSpan(const boost::json::value& v) {
  platform::Error err("");
  const auto* o = AsRecord(v, "span", &err);
  if (o == nullptr) return Fail(err);
  zipkinSpan s;
  // The pointers lead into s, so s must stay where it is until the loop is done.
  const std::pair<std::string_view, std::string*> texts[] = {
      {"traceId", &s.TraceID}, {"id", &s.ID}, {"parentId", &s.ParentID}, {"name", &s.Name}, {"kind", &s.Kind}};
  for (const auto& [key, into] : texts) {
    if (auto st = ReadString(*o, key, *into); !st) return Fail(st.error());
  }
  if (auto st = ReadInt(*o, "timestamp", s.Timestamp); !st) return Fail(st.error());
  if (auto st = ReadInt(*o, "duration", s.Duration); !st) return Fail(st.error());
  if (auto st = ReadEndpoint(*o, "localEndpoint", s.LocalEndpoint); !st) return Fail(st.error());
  if (auto st = ReadEndpoint(*o, "remoteEndpoint", s.RemoteEndpoint); !st) return Fail(st.error());
  if (const auto* a = platform::FindField(*o, "annotations"); a != nullptr && !a->is_null()) {
    if (!a->is_array()) return Fail("annotations: expected an array");
    for (const auto& item : a->get_array()) {
      // As with spans, a null annotation is kept as one with zero fields rather than refused.
      const auto* ao = AsRecord(item, "annotation", &err);
      if (ao == nullptr) return Fail(err);
      zipkinAnnotation ann;
      if (auto st = ReadInt(*ao, "timestamp", ann.Timestamp); !st) return Fail(st.error());
      if (auto st = ReadString(*ao, "value", ann.Value); !st) return Fail(st.error());
      s.Annotations.push_back(std::move(ann));
    }
  }
  // Unlike for annotations, null is not filtered out here but handed to GetStringMap.
  if (const auto* t = platform::FindField(*o, "tags"); t != nullptr) {
    auto tags = platform::GetStringMap(*t);
    if (!tags) return Fail(platform::Wrap("tags", tags.error()));
    s.Tags = std::move(*tags);
  }
  if (auto st = ReadBool(*o, "debug", s.Debug); !st) return Fail(st.error());
  if (auto st = ReadBool(*o, "shared", s.Shared); !st) return Fail(st.error());
  return s;
}

// Leaves out empty texts and a port of 0, but writes the braces in any case, so an endpoint
// without values still appears as "{}".
void WriteEndpoint(platform::JsonWriter& w, std::string_view key, const zipkinEndpoint& e) {
  w.Key(key);
  w.BeginObject();
  if (!e.ServiceName.empty()) w.Field("serviceName", e.ServiceName);
  if (!e.IPv4.empty()) w.Field("ipv4", e.IPv4);
  if (!e.IPv6.empty()) w.Field("ipv6", e.IPv6);
  if (e.Port != 0) w.Field("port", e.Port);
  w.EndObject();
}

}  // namespace

// Start-up data that main hands to RunListenReceiver. The paths in the help text repeat those of
// the route in zipkinHandler's constructor, and the port in the example repeats .listen; change
// them together.
const pluginsdk::ReceiverProgram kProgram{
    .program = "vembrio-agent-zipkin",
    .plugin_name = "zipkin",
    .title = "Vembrio Agent - Zipkin Plugin",
    .help = "\nDESCRIPTION:\n"
            "    Receives Zipkin v2 spans as JSON arrays on /api/v2/spans (and\n"
            "    /api/v1/spans) and forwards each span to the agent as one trace\n"
            "    entry. /health reports how many spans were received and forwarded.\n"
            "\nEXAMPLES:\n"
            "    vembrio-agent-zipkin -listen :9411\n"
            "    vembrio-agent-zipkin -config /etc/vembrio-agent/plugins/zipkin.yaml -verbose\n",
    .stopping = "\nShutting down Zipkin receiver...\n",
    .listen = ":9411",
};

// Decodes the whole body or fails with the first error; spans read before the bad one are thrown
// away with it. A body of null succeeds with no spans, just like an empty array.
Result<std::vector<zipkinSpan>> ParseSpans(std::string_view body) {
  auto doc = platform::ParseJson(body);
  if (!doc) return Fail(doc.error());
  std::vector<zipkinSpan> spans;
  if (doc->is_null()) return spans;
  if (!doc->is_array()) return Fail("expected an array of spans");
  for (const auto& v : doc->get_array()) {
    auto s = DecodeSpan(v);
    if (!s) return Fail(s.error());
    spans.push_back(std::move(*s));
  }
  return spans;
}

// Writes traceId, id and name even when empty, and other fields only when they hold something. A
// sender's "duration": 0 or "debug": false is therefore left out, the same as if it had not been
// sent.
std::string MarshalSpan(const zipkinSpan& s) {
  std::string out;
  platform::JsonWriter w(out);
  w.BeginObject();
  w.Field("traceId", s.TraceID);
  w.Field("id", s.ID);
  if (!s.ParentID.empty()) w.Field("parentId", s.ParentID);
  w.Field("name", s.Name);
  if (!s.Kind.empty()) w.Field("kind", s.Kind);
  if (s.Timestamp != 0) w.Field("timestamp", s.Timestamp);
  if (s.Duration != 0) w.Field("duration", s.Duration);
  if (s.LocalEndpoint) WriteEndpoint(w, "localEndpoint", *s.LocalEndpoint);
  if (s.RemoteEndpoint) WriteEndpoint(w, "remoteEndpoint", *s.RemoteEndpoint);
  if (!s.Annotations.empty()) {
    w.Key("annotations");
    w.BeginArray();
    // Inside an annotation both fields are written, even a timestamp of 0.
    for (const auto& a : s.Annotations) {
      w.BeginObject();
      w.Field("timestamp", a.Timestamp);
      w.Field("value", a.Value);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!s.Tags.empty()) {
    w.Key("tags");
    w.StringMap(s.Tags);
  }
  if (s.Debug) w.Field("debug", true);
  if (s.Shared) w.Field("shared", true);
  w.EndObject();
  return out;
}

platform::Time SpanTime(const zipkinSpan& span, platform::Time now) {
  // The second argument is the number of units in a second: 1700000000500000 microseconds are
  // 1700000000.5 seconds.
  return pluginsdk::ItemTimeOr(span.Timestamp, 1'000'000, now);  // microseconds
}

// Registers one route for both paths, so the v1 path is decoded by the same rules as v2. The
// decode step captures this, which ties the route to this object. It returns nullopt only after it
// has written the refusal itself; otherwise the answer step sets the status from the send report.
zipkinHandler::zipkinHandler(pluginsdk::AgentSender& sender, pluginsdk::PluginConfig config)
    : HttpReceiver(sender, std::move(config), kMaxBodyBytes, /*reports_counters=*/true) {
  Add({
      .paths = {"/api/v2/spans", "/api/v1/spans"},
      .decode = [this](std::string_view body,
                       HttpServerResponse& resp) -> std::optional<pluginsdk::HttpReceiver::Decoded> {
        auto spans = ParseSpans(body);
        if (!spans) {
          // The short fixed text and the detailed one with the parse error are passed separately.
          pluginsdk::AnswerRefusal(resp, 400, "Invalid JSON: expected array of spans",
                                   fmt::format("Invalid JSON: {}", spans.error()));
          return std::nullopt;
        }
        pluginsdk::HttpReceiver::Decoded d;
        d.received = spans->size();
        d.entries.reserve(spans->size());
        for (const auto& span : *spans) d.entries.push_back(buildEntry(span));
        return d;
      },
      .answer =
          [](const pluginsdk::HttpReceiver::Decoded& d, const pluginsdk::SendReport& report, HttpServerResponse& resp) {
            // One refused span is enough to turn the answer into a 400, although the rest were
            // forwarded. With 2 of 5 refused the text reads "Refused 2 of 5 spans:" followed by
            // the reason for the first of them.
            if (report.refused.empty()) {
              resp.status = 202;
              return;
            }
            // Zipkin has no partial answer; the others went, and sending
            // these again would not help.
            pluginsdk::AnswerRefusal(resp, 400,
                                     fmt::format("Refused {} of {} spans: {}", report.refused.size(),
                                                 d.entries.size(), report.refused.front().second));
          },
      .refused_line = "Failed to forward span: {}",
      .unsent_line = "Failed to forward {} spans: {}",
      .verbose_line = "Received {} spans, forwarded {}\n",
  });
}

// Builds the entry for one span. The service name comes from the local endpoint and is empty when
// the span has none; the remote endpoint appears only in the payload. The clock is read per span,
// so spans of one request do not share a single fallback time.
pluginsdk::LogEntry zipkinHandler::buildEntry(const zipkinSpan& span) const {
  // Metadata first and the payload last: every builder step copies the record.
  pluginsdk::LogEntry e = pluginsdk::NewLogEntry("")
                              .WithType(pluginsdk::TypeTrace)
                              .WithSource(Config().Source)
                              .WithTimestamp(SpanTime(span, platform::Now()))
                              .WithPayloadType("generic_json")
                              .WithMetadata("trace_id", span.TraceID)
                              .WithMetadata("span_id", span.ID)
                              .WithMetadata("parent_id", span.ParentID)
                              .WithMetadata("service_name", span.LocalEndpoint ? span.LocalEndpoint->ServiceName : "")
                              .WithMetadata("operation", span.Name)
                              .WithMetadata("span_kind", span.Kind);
  e = e.WithLabels(Config().Logging.Labels);
  e.Payload = MarshalSpan(span);
  return e;
}

}  // namespace vembrio::plugins::zipkin
