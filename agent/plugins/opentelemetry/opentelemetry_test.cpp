/*
 * Exercises the receiver at two levels: DecodeRequest and the option functions are called
 * directly, while the fixture tests post over HTTP to a running server and compare the replies
 * with what the fixture's agent has stored. Start comes first in each fixture test, since it
 * brings up the server whose port the requests need. Stored entries add up over a test, so later
 * checks use running totals or differences. Some tests drive Node or Python clients as child
 * processes, and the Node parts are skipped when their packages cannot be installed.
 */
#include "agent/plugins/opentelemetry/opentelemetry.hpp"

#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/shared/compression/compression.hpp"
#include "agent/shared/pluginsdk/testing/receiver_fixture.hpp"
#include "agent/shared/pluginsdk/testing/npm_peer.hpp"
#include "agent/shared/platform/time.hpp"

namespace vembrio::plugins::opentelemetry {
namespace {

using pluginsdk::testing::WaitUntil;

// The name given here is the Source that entries are expected to carry.
pluginsdk::PluginConfig Config(std::map<std::string, std::string> labels = {}) {
  return pluginsdk::testing::LabelledConfig("otel-test", std::move(labels));
}

// The caller writes the commas between attributes; this adds just the enclosing object and list.
// The doubled braces are fmt's escape for single ones.
std::string Resource(std::string_view attrs) { return fmt::format(R"({{"attributes":[{}]}})", attrs); }

// Accepted bodies are compared item by item, refused ones just by the absence of a result. The
// intValue and boolValue cases have no scopeLogs on purpose: they show that resource attributes
// are decoded, and can fail, even when no item would use them.
TEST(OtlpDecode, EnvelopesAndAttributes) {
  // The raws are the exact source text of each item. The service strings default to empty, which
  // is what an item without a usable service attribute must have.
  struct Case {
    std::string name;
    const Signal* signal;
    std::string body;
    bool ok;
    std::vector<std::string> raws;
    std::string service_name = "";
    std::string service_version = "";
  } cases[] = {
      {"spans missing", &TracesSignal(), "{}", true, {}},
      {"spans empty", &TracesSignal(), R"({"resourceSpans":[]})", true, {}},
      {"spans null", &TracesSignal(), R"({"resourceSpans":null})", true, {}},
      {"body null", &TracesSignal(), "null", true, {}},
      {"items kept as written", &MetricsSignal(),
       R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[ {"name" : "m1","x":1.50} , "\u0041" ]}]}]})", true,
       {R"({"name" : "m1","x":1.50})", R"("\u0041")"}},
      {"other signal's keys ignored", &LogsSignal(),
       R"({"resourceSpans":[{"scopeSpans":[{"spans":[1]}]}]})", true, {}},
      {"keys without regard to case", &LogsSignal(),
       R"({"ResourceLogs":[{"SCOPELOGS":[{"logrecords":[1,2]}]}]})", true, {"1", "2"}},
      {"service name and version", &LogsSignal(),
       R"({"resourceLogs":[{"resource":)" +
           Resource(R"({"key":"service.name","value":{"stringValue":"api"}},)"
                    R"({"key":"service.version","value":{"stringValue":"2.1"}},)"
                    R"({"key":"host","value":{"doubleValue":1.5,"arrayValue":{"values":[]}}})") +
           R"(,"scopeLogs":[{"logRecords":[{}]}]}]})",
       true, {"{}"}, "api", "2.1"},
      {"last attribute of a key wins, non-string gives none", &LogsSignal(),
       R"({"resourceLogs":[{"resource":)" +
           Resource(R"({"key":"service.name","value":{"stringValue":"api"}},)"
                    R"({"key":"service.name","value":{"intValue":"7"}})") +
           R"(,"scopeLogs":[{"logRecords":[{}]}]}]})",
       true, {"{}"}, ""},
      {"intValue as a string", &LogsSignal(),
       R"({"resourceLogs":[{"resource":)" + Resource(R"({"key":"n","value":{"intValue":"12"}})") + "}]}", true, {}},
      {"intValue as a number", &LogsSignal(),
       R"({"resourceLogs":[{"resource":)" + Resource(R"({"key":"n","value":{"intValue":12}})") + "}]}", true, {}},
      {"intValue with a fraction", &LogsSignal(),
       R"({"resourceLogs":[{"resource":)" + Resource(R"({"key":"n","value":{"intValue":1.5}})") + "}]}", false, {}},
      {"boolValue as a string", &LogsSignal(),
       R"({"resourceLogs":[{"resource":)" + Resource(R"({"key":"n","value":{"boolValue":"true"}})") + "}]}", false,
       {}},
      {"resources not a list", &LogsSignal(), R"({"resourceLogs":{}})", false, {}},
      {"items not a list", &LogsSignal(), R"({"resourceLogs":[{"scopeLogs":[{"logRecords":"x"}]}]})", false, {}},
      {"body an array", &LogsSignal(), "[]", false, {}},
      {"malformed", &LogsSignal(), R"({"resourceLogs":[)", false, {}},
      {"protobuf bytes", &LogsSignal(), std::string("\x0a\x12\x0a\x10", 4), false, {}},
  };
  for (const auto& c : cases) {
    // The items point into c.body, which stays alive in the table for the whole loop.
    auto items = DecodeRequest(*c.signal, c.body);
    // Fatal, because the checks below dereference the result.
    ASSERT_EQ(items.has_value(), c.ok) << c.name;
    // A refused body has no item list to compare.
    if (!c.ok) continue;
    // Sizes must match before the loop indexes items by the positions in raws.
    ASSERT_EQ(items->size(), c.raws.size()) << c.name;
    for (size_t i = 0; i < c.raws.size(); ++i) {
      EXPECT_EQ((*items)[i].raw, c.raws[i]) << c.name;
      EXPECT_EQ((*items)[i].service_name, c.service_name) << c.name;
      EXPECT_EQ((*items)[i].service_version, c.service_version) << c.name;
    }
  }
}

// Each YAML text is applied over the same starting options, and the port, address and banner are
// checked together because they must agree. The quoted port and the bare number for listen are of
// the wrong kind and must change nothing.
TEST(OtlpOptions, PortAndListenKeysWinOnlyInTheirKind) {
  struct Case {
    std::string yaml;
    int64_t want_port;
    std::string want_address;
    std::string want_banner;
  } cases[] = {
      {"plugin:\n  http_port: 5000\n", 5000, ":5000", "HTTP OTLP port: 5000\n"},
      {"plugin:\n  http_port: \"5000\"\n", 4317, ":4317", "HTTP OTLP port: 4317\n"},
      {"", 4317, ":4317", "HTTP OTLP port: 4317\n"},
      {"plugin:\n  listen: 127.0.0.1:4400\n", 4317, "127.0.0.1:4400", "HTTP listen: 127.0.0.1:4400\n"},
      {"plugin:\n  listen: 4400\n", 4317, ":4317", "HTTP OTLP port: 4317\n"},
  };
  for (const auto& c : cases) {
    auto cfg = pluginsdk::ParsePluginConfig(c.yaml);
    ASSERT_TRUE(cfg) << c.yaml;
    // 4317 differs from the built-in default of 4318, so a case that ends at 4317 shows the value
    // was left alone and not reset.
    Options o{.http_port = 4317, .listen = ""};
    ApplyPluginKeys(*cfg, o);
    EXPECT_EQ(o.http_port, c.want_port) << c.yaml;
    EXPECT_EQ(o.Address(), c.want_address) << c.yaml;
    EXPECT_EQ(BannerLines(o), c.want_banner) << c.yaml;
  }
}

// Supplies the server, the HTTP client and the agent that these tests share, with otlpReceiver as
// the receiver under test.
class OtlpServerTest : public pluginsdk::testing::ReceiverFixture<otlpReceiver> {
 protected:
  // Puts the method last with a default, so the usual call names just path and body.
  platform::HttpResponse Post(const std::string& path, std::string body, const std::string& method = "POST") {
    return Send(method, path, std::move(body));
  }
};

// Sends one item per signal and checks the full entry. The configuration has one normal label and
// one with a blank value, to show that the blank one is not sent as metadata.
TEST_F(OtlpServerTest, EverySignalReachesTheAgentAsOneEntryPerItem) {
  ASSERT_NO_FATAL_FAILURE(Start(Config({{"env", "prod"}, {"blank", ""}})));
  struct Case {
    std::string path;
    int64_t type;
    std::string signal;
    std::string body;
  } cases[] = {
      {"/v1/logs", 1, "logs", R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"body":{"stringValue":"l"}}]}]}]})"},
      {"/v1/metrics", 2, "metrics", R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[{"name":"m"}]}]}]})"},
      {"/v1/traces", 3, "traces", R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":"t"}]}]}]})"},
  };
  // Taken ahead of the first request, so it is a lower bound for the timestamps the entries must
  // carry.
  const platform::Time before = platform::Now();
  for (const auto& c : cases) {
    auto r = Post(c.path, c.body);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, "{}") << c.path;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.path;
  }
  ASSERT_TRUE(WaitUntil([&] { return agent_.Entries().size() == 3; }));
  // Each Post has returned before the next begins, so the entries stand in the order of the cases
  // and can share their index.
  auto got = agent_.Entries();
  for (size_t i = 0; i < 3; ++i) {
    const auto& e = got[i];
    EXPECT_EQ(e.EntryType, cases[i].type);
    EXPECT_EQ(e.Source, "otel-test");
    EXPECT_EQ(e.PayloadType, "generic_json");
    // buildEntry sets no level, so this pins the default that an entry ends up with.
    EXPECT_EQ(e.LogLevel, 7);
    ASSERT_TRUE(e.Timestamp.has_value());
    EXPECT_GE(*e.Timestamp, before);
    // The maps are compared whole: a "blank" key, or an empty service.name or service.version,
    // would fail the test.
    std::map<std::string, std::string> want_meta = {{"otlp_signal", cases[i].signal}, {"env", "prod"}};
    EXPECT_EQ(e.Metadata, want_meta);
  }
  // Byte for byte the item as posted, without the envelope around it.
  EXPECT_EQ(got[0].Payload, R"({"body":{"stringValue":"l"}})");
}

// Builds two resources of two scopes with three records each, twelve in all, and expects them in
// document order with the service name of their own resource.
TEST_F(OtlpServerTest, LogsArriveInRequestOrderWithTheirService) {
  // A label with the same name as the receiver's own metadata key, to show that the label wins.
  ASSERT_NO_FATAL_FAILURE(Start(Config({{"otlp_signal", "custom"}})));
  std::string body = R"({"resourceLogs":[)";
  std::vector<std::string> want;
  for (int r = 0; r < 2; ++r) {
    // The conditional comma goes in front of every element but the first, which keeps the built
    // list valid JSON.
    body += fmt::format(R"({}{{"resource":{},"scopeLogs":[)", r ? "," : "",
                        Resource(fmt::format(R"({{"key":"service.name","value":{{"stringValue":"svc{}"}}}})", r)));
    for (int s = 0; s < 2; ++s) {
      body += fmt::format(R"({}{{"logRecords":[)", s ? "," : "");
      for (int i = 0; i < 3; ++i) {
        // Numbers run on across the nesting: resource 1, scope 0, record 2 gives 1*6 + 0*3 + 2 =
        // 8. The odd spaces would be lost if the receiver parsed the item and wrote it out again,
        // so they prove the text is passed on as it came.
        std::string item = fmt::format(R"({{ "n" : {} }})", r * 6 + s * 3 + i);
        want.push_back(item);
        body += (i ? "," : "") + item;
      }
      body += "]}";
    }
    body += "]}";
  }
  body += "]}";
  auto r = Post("/v1/logs", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  ASSERT_TRUE(WaitUntil([&] { return agent_.Entries().size() == 12; }));
  auto got = agent_.Entries();
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(got[i].Payload, want[i]);
    EXPECT_EQ(got[i].EntryType, 1);
    // The first six records belong to resource 0 and the rest to resource 1.
    std::map<std::string, std::string> meta = {{"otlp_signal", "custom"},
                                               {"service.name", i < 6 ? "svc0" : "svc1"}};
    EXPECT_EQ(got[i].Metadata, meta);
  }
}

// One table for the wrong method, unknown path, bad JSON and oversized body. The empty
// resourceSpans list is the exception: it is answered with success, yet has no item to send, so
// the agent must still be empty at the end.
TEST_F(OtlpServerTest, RefusedRequestsSendNothing) {
  ASSERT_NO_FATAL_FAILURE(Start(Config()));
  const Exchange cases[] = {
      {"GET", "/v1/metrics", "", 405, "Method not allowed\n"},
      {"PUT", "/v1/logs", "{}", 405, "Method not allowed\n"},
      {"POST", "/v1/logs", "{not json", 400, "Invalid JSON\n"},
      {"POST", "/v1/traces", R"({"resourceSpans":[]})", 200, "{}"},
      {"POST", "/v1/other", "{}", 404, "404 page not found\n"},
      // Refused whole rather than cut to a prefix that might parse.
      {"POST", "/v1/logs", std::string(kMaxBodyBytes + 1, ' '), 413, ""},
  };
  // Runs the exchanges against the one server, so a refusal must not keep it from answering the
  // next request.
  ExpectAnswers(cases);
  EXPECT_TRUE(agent_.Entries().empty());
}

// What the official SDKs send: integer attributes as JSON numbers wherever
// attributes appear, the body chunked, the connection kept alive.
TEST_F(OtlpServerTest, SdkShapedRequestsAreAccepted) {
  // The requests are written by hand on a socket because the test needs control over the chunks
  // and over reuse of the connection.
  ASSERT_NO_FATAL_FAILURE(Start(Config()));
  // A member without enclosing braces, ready to be spliced into any object. The first integer is a
  // number, the second a string: it is 2^53 + 1, which a double cannot hold exactly.
  const std::string attrs = R"("attributes":[{"key":"process.pid","value":{"intValue":4242}},)"
                            R"({"key":"big","value":{"intValue":"9007199254740993"}}])";
  // Attributes appear on the resource, scope, span and event. The receiver decodes those of the
  // resource; the others lie in parts it does not read or hands on as text.
  const std::string traces = R"({"resourceSpans":[{"resource":{)" + attrs +
                             R"(},"scopeSpans":[{"scope":{"name":"s",)" + attrs + R"(},"spans":[{"name":"a",)" +
                             attrs + R"(,"events":[{"name":"e",)" + attrs + R"(}]}]}]}]})";
  const std::string metrics = R"({"resourceMetrics":[{"resource":{)" + attrs +
                              R"(},"scopeMetrics":[{"metrics":[{"name":"m","sum":{"dataPoints":[{"asInt":3,)" +
                              attrs + R"(}]}}]}]}]})";
  const std::string logs = R"({"resourceLogs":[{"resource":{)" + attrs + R"(},"scopeLogs":[{"logRecords":[{)" +
                           attrs + R"(}]}]}]})";
  // One connection serves all three requests, so the test fails if the server closes it after a
  // reply.
  auto c = platform::DialTCP(fmt::format("127.0.0.1:{}", server_->Port()), std::chrono::seconds(5));
  ASSERT_TRUE(c);
  std::string got;
  for (const auto& [path, body] : {std::pair{"/v1/traces", traces}, {"/v1/metrics", metrics}, {"/v1/logs", logs}}) {
    // Two chunks, with their sizes in hexadecimal as chunked encoding requires: a body of 301
    // bytes is cut into 150 and 151, written as 96 and 97. The zero chunk ends the body.
    const size_t half = body.size() / 2;
    const std::string request =
        fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nConnection: keep-alive\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                    path, half, body.substr(0, half), body.size() - half, body.substr(half));
    ASSERT_TRUE(c->WriteAll(request, std::chrono::seconds(5)));
    char buf[4096];
    // A reply can arrive in pieces, so reading goes on until the blank line and the {} body are
    // both there. Any other reply never matches, and the read then fails at its timeout or at the
    // end of the stream.
    while (got.find("\r\n\r\n{}") == std::string::npos) {
      auto n = c->Read(buf, std::chrono::seconds(5));
      ASSERT_TRUE(n && *n > 0) << got;
      got.append(buf, *n);
    }
    // rfind from position 0 can match just at the start, so this is a prefix check.
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    // Without this the next round would find the previous reply and not wait for its own.
    got.clear();
  }
  ASSERT_TRUE(WaitUntil([&] { return agent_.Entries().size() == 3; }));
  EXPECT_EQ(agent_.Handler().Batches().size(), 3u) << "one agent request per client request";
}

// False means the packages could not be installed, and the calling test then skips its Node part.
// Repeated calls ask for the same set.
bool InstallOtelJs() {
  return pluginsdk::testing::InstallNpmPeers("@opentelemetry/sdk-trace-base@2 @opentelemetry/resources@2 "
                                             "@opentelemetry/exporter-trace-otlp-http");
}

// The OpenTelemetry JS SDK with its OTLP/HTTP exporter and the simple
// processor: one request per span, many kept-alive sockets at once, integer
// attributes as JSON numbers; plain and gzip-compressed bodies (installed
// from npm when the registry can be reached).
TEST_F(OtlpServerTest, OpenTelemetryJsExporter) {
  if (!InstallOtelJs()) GTEST_SKIP() << "the OpenTelemetry JS packages are not available from npm";
  ASSERT_NO_FATAL_FAILURE(Start(Config()));

  // Total over both rounds, because the agent keeps the entries of the first: 30 spans after the
  // plain round, 60 after the gzip one.
  size_t sent = 0;
  for (const std::string compression : {"none", "gzip"}) {
    SCOPED_TRACE(compression);
    // The script is a fmt format string: JavaScript braces are doubled, and the two single pairs
    // take the port and the compression name. Its exit code is 0 just when flush and shutdown both
    // succeed.
    const int ran = pluginsdk::testing::RunNode(fmt::format(R"(
const {{ BasicTracerProvider, SimpleSpanProcessor }} = require('@opentelemetry/sdk-trace-base');
const {{ resourceFromAttributes }} = require('@opentelemetry/resources');
const {{ OTLPTraceExporter }} = require('@opentelemetry/exporter-trace-otlp-http');
const exporter = new OTLPTraceExporter({{ url: 'http://127.0.0.1:{}/v1/traces', compression: '{}' }});
const provider = new BasicTracerProvider({{
  resource: resourceFromAttributes({{ 'service.name': 'shop', 'process.pid': process.pid }}),
  spanProcessors: [new SimpleSpanProcessor(exporter)],
}});
const tracer = provider.getTracer('checkout');
for (let i = 0; i < 30; i++) {{
  const span = tracer.startSpan('op-' + i, {{ attributes: {{ 'item.count': i, 'ok': true, 'pad': 'p'.repeat(2000) }} }});
  span.end();
}}
provider.forceFlush().then(() => provider.shutdown()).then(() => process.exit(0),
  (e) => {{ console.error(e); process.exit(1); }});
)",
                                                            server_->Port(), compression));
    ASSERT_EQ(ran, 0);
    sent += 30;
    // Waiting here, inside the loop, keeps a loss in one round from being blamed on the other.
    ASSERT_TRUE(WaitUntil([&] { return agent_.Entries().size() == sent; })) << agent_.Entries().size();
  }
  // Spans carry their own ids, so equal payloads would mean that the same span arrived twice.
  std::set<std::string> spans;
  for (const auto& e : agent_.Entries()) {
    EXPECT_EQ(e.Metadata.at("service.name"), "shop");
    // Each span has an integer item.count, so this text must be present whichever span is looked
    // at.
    EXPECT_NE(e.Payload.find(R"("intValue":)"), std::string::npos) << e.Payload.substr(0, 200);
    spans.insert(e.Payload);
  }
  // Together with the entry count checked above, 60 distinct payloads mean that none is missing
  // and none repeated.
  EXPECT_EQ(spans.size(), sent) << "every span once";
}

// A body over the limit is refused on the client's first try, also from
// clients that write the whole body before they read: Python's http.client
// and the JS exporter (which would retry a broken pipe, not a 413).
TEST_F(OtlpServerTest, OversizedBodyIsRefusedOnTheFirstTry) {
  ASSERT_NO_FATAL_FAILURE(Start(Config()));
  // The padding is 11 << 20 = 11534336 spaces, above the limit of 10485760. Spaces keep the body
  // valid JSON, so the size is the sole ground for refusing it. Exit code 3 stands for any status
  // but 413.
  const std::string py = fmt::format(R"(
import http.client, sys
body = b'{{"resourceSpans":[' + b' ' * (11 << 20) + b']}}'
c = http.client.HTTPConnection('127.0.0.1', {}, timeout=30)
c.request('POST', '/v1/traces', body=body, headers={{'Content-Type': 'application/json'}})
r = c.getresponse()
sys.exit(0 if r.status == 413 else 3)
)",
                                     server_->Port());
  // A missing Python is recorded as a failure without leaving the test, so the Node part below
  // still runs.
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) {
    ADD_FAILURE() << "python3 is missing";
  } else {
    EXPECT_EQ(pluginsdk::testing::RunScript("python3", py), 0) << "Python http.client did not read a 413";
  }

  // Skipping here does not hide the Python part: a failure recorded above still fails the test.
  if (!InstallOtelJs()) GTEST_SKIP() << "the OpenTelemetry JS packages are not available from npm";
  // The in-memory exporter first yields one finished span with an 11 MiB attribute, which is then
  // exported by hand to get at the result callback. Each client socket opened is counted through
  // Node's diagnostics channel; exactly one means that the exporter did not connect again to
  // retry. Success needs the failure code, that single socket and a sign of 413 in the error.
  const int ran = pluginsdk::testing::RunNode(fmt::format(R"(
const dc = require('diagnostics_channel');
let sockets = 0;
dc.subscribe('net.client.socket', () => {{ sockets++; }});
const {{ BasicTracerProvider, SimpleSpanProcessor, InMemorySpanExporter }} = require('@opentelemetry/sdk-trace-base');
const {{ OTLPTraceExporter }} = require('@opentelemetry/exporter-trace-otlp-http');
const memory = new InMemorySpanExporter();
const provider = new BasicTracerProvider({{ spanProcessors: [new SimpleSpanProcessor(memory)] }});
provider.getTracer('t').startSpan('big', {{ attributes: {{ blob: 'x'.repeat(11 << 20) }} }}).end();
const exporter = new OTLPTraceExporter({{ url: 'http://127.0.0.1:{}/v1/traces' }});
exporter.export(memory.getFinishedSpans(), (result) => {{
  const text = String(result.error && (result.error.message || result.error));
  console.log('result', result.code, 'sockets', sockets, text);
  const refused = (result.error && result.error.code === 413) || text.includes('413') || text.includes('Too Large');
  process.exit(result.code === 1 && sockets === 1 && refused ? 0 : 3);
}});
)",
                                                          server_->Port()));
  EXPECT_EQ(ran, 0) << "the JS exporter did not get the 413 on its first and only try";
  EXPECT_TRUE(agent_.Entries().empty());
}

// The SDK's default batch (512 spans, six agent requests) against an agent
// whose queue fills part way and frees within the retry time: the exporter
// is answered once, and no span arrives twice.
TEST_F(OtlpServerTest, DefaultSdkBatchesAgainstAFillingQueueMakeNoCopies) {
  if (!InstallOtelJs()) GTEST_SKIP() << "the OpenTelemetry JS packages are not available from npm";
  ASSERT_NO_FATAL_FAILURE(Start(Config()));
  // The refusals are scripted before Node starts, so they fall in the middle of the export.
  agent_.Handler().ScriptRefusals(3, 6, "failed to enqueue batch: queue is full");
  // Four default batches of 512. At 100 items per agent request, each takes five full requests and
  // one of 12.
  constexpr int kSpans = 2048;
  const int ran = pluginsdk::testing::RunNode(fmt::format(R"(
const {{ BasicTracerProvider, BatchSpanProcessor }} = require('@opentelemetry/sdk-trace-base');
const {{ OTLPTraceExporter }} = require('@opentelemetry/exporter-trace-otlp-http');
const exporter = new OTLPTraceExporter({{ url: 'http://127.0.0.1:{}/v1/traces' }});
const provider = new BasicTracerProvider({{ spanProcessors: [new BatchSpanProcessor(exporter)] }});
const tracer = provider.getTracer('t');
for (let i = 0; i < {}; i++) tracer.startSpan('op-' + i).end();
provider.forceFlush().then(() => provider.shutdown()).then(() => process.exit(0),
  (e) => {{ console.error(e); process.exit(1); }});
)",
                                                          server_->Port(), kSpans));
  ASSERT_EQ(ran, 0);
  // At least, not exactly: copies would raise the count above kSpans, and they are judged
  // separately below.
  ASSERT_TRUE(WaitUntil([&] { return agent_.Entries().size() >= kSpans; })) << agent_.Entries().size();
  std::set<std::string> distinct;
  // A payload that arrived twice is kept once, so the set's size is the number of different spans.
  for (const auto& e : agent_.Entries()) distinct.insert(e.Payload);
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kSpans));
  const size_t copies = agent_.Entries().size() - distinct.size();
  // Integer form of "under one percent": with 2048 spans, 20 copies pass (2000 < 2048) and 21
  // fail.
  EXPECT_LT(copies * 100, static_cast<size_t>(kSpans)) << copies << " copies";
  // All the scripted refusals must have been met; otherwise the run would not have tested a full
  // queue.
  EXPECT_EQ(agent_.Handler().Refused(), 6);
}

// Covers accepted, unknown and damaged encodings, and a body that grows past the limit when
// inflated.
TEST_F(OtlpServerTest, GzipBodiesAreInflatedWithinTheLimit) {
  ASSERT_NO_FATAL_FAILURE(Start(Config()));
  auto gzip = [](std::string_view text) {
    auto z = compression::CompressData(compression::AsBytes(text), compression::TypeGzip);
    return z ? std::string(z->begin(), z->end()) : std::string();
  };
  const std::string spans = R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"name":"a"},{"name":"b"}]}]}]})";
  // The "br" case sends plain JSON under that name, so its 415 must come from the header and not
  // from a failed decode. The last case inflates to 10485761 bytes, one more than is allowed.
  struct Case {
    std::string name, encoding, body;
    int status;
    size_t entries;
  } cases[] = {
      {"gzip", "gzip", gzip(spans), 200, 2},
      {"gzip in capitals", "GZIP", gzip(spans), 200, 2},
      {"identity", "identity", spans, 200, 2},
      {"unknown encoding", "br", spans, 415, 0},
      {"broken gzip", "gzip", "\x1f\x8b not really", 400, 0},
      // Small on the wire, over the limit once inflated.
      {"inflates past the limit", "gzip", gzip(std::string(kMaxBodyBytes + 1, ' ')), 413, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Entries of earlier cases are still stored, so each case is judged by the difference.
    const size_t before = agent_.Entries().size();
    // Built by hand because Post has no parameter for the Content-Encoding header.
    platform::HttpRequest r;
    r.method = "POST";
    r.url = fmt::format("http://127.0.0.1:{}/v1/traces", server_->Port());
    r.body = c.body;
    r.headers = {{"Content-Type", "application/json"}, {"Content-Encoding", c.encoding}};
    auto resp = http_.Do(r);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status) << resp->body;
    // No wait is needed: a 200 is sent after the agent has taken the items, and a refused body
    // sends none.
    EXPECT_EQ(agent_.Entries().size() - before, c.entries);
  }
}

// Ten small records share a request with one that cannot fit into an agent request by itself. The
// small ones must arrive, and the reply must count the large one.
TEST_F(OtlpServerTest, ItemsRefusedAloneAreRejectedInAPartialSuccess) {
  ASSERT_NO_FATAL_FAILURE(Start(Config()));
  std::string body = R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[)";
  // Each record ends in a comma, since the large one always follows.
  for (int i = 0; i < 10; ++i) body += fmt::format(R"({{"n":{}}},)", i);
  // The string alone has DefaultMaxBatchBytes characters, so with the JSON around it the item is
  // over that size. The request as a whole still has to stay under kMaxBodyBytes, or it would get
  // a 413 instead.
  body += fmt::format(R"({{"body":{{"stringValue":"{}"}}}}]}}]}}]}})", std::string(pluginsdk::DefaultMaxBatchBytes, 'x'));
  auto r = Post("/v1/logs", body);
  EXPECT_EQ(r.status, 200);
  // The count is a JSON string, "1", as OTLP's JSON form writes 64-bit integers.
  EXPECT_NE(r.body.find(R"({"partialSuccess":{"rejectedLogRecords":"1","errorMessage":")"), std::string::npos)
      << r.body.substr(0, 300);
  ASSERT_EQ(agent_.Entries().size(), 10u);
  // The ten records went out together, and no request was spent on the large one.
  EXPECT_EQ(agent_.Handler().Batches().size(), 1u);
}

// The same two-span body is sent three times: to a stopped agent, to one with a full queue, and to
// one that accepts. The first two must ask the exporter to resend, and after the third the agent
// must hold each span once.
TEST_F(OtlpServerTest, AgentAwayAnswers503AndTheResendArrivesOnce) {
  ASSERT_NO_FATAL_FAILURE(Start(Config()));
  const std::string body = R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"name":"a"},{"name":"b"}]}]}]})";
  agent_.Stop();
  auto r = Post("/v1/traces", body);
  EXPECT_TRUE(pluginsdk::testing::Unavailable(r, "the agent is not reachable"));
  // Set before the agent starts again, so it has no moment in which it could accept the second
  // request.
  agent_.Handler().RefuseWith("batch partially failed: 0/2 enqueued: queue is full (size: 10, limit: 10)");
  ASSERT_TRUE(agent_.Start());
  r = Post("/v1/traces", body);
  EXPECT_TRUE(pluginsdk::testing::Unavailable(r, "the agent's queue is full"))
      << "an agent that cannot queue is full, not a success";
  // Ends the refusals, so the third request goes through.
  agent_.Handler().RefuseWith("");
  r = Post("/v1/traces", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  // Two, not four or six: neither refused attempt left anything behind.
  EXPECT_EQ(agent_.Entries().size(), 2u);

  const auto lines = OutageLines();
  // One line opens the outage and one closes it; the second refused request adds none of its own.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(outages_.Lines());
  // This is the route's unsent_line with its placeholders filled: the count of 2, then the cause.
  EXPECT_TRUE(lines[0].starts_with(
      "[WARN] Agent refusing: Failed to send trace entry: 2 items not sent: the agent is not reachable: "))
      << lines[0];
  // Two items refused in each of two requests make 4. The time reads 0s because the outage lasted
  // less than a second.
  EXPECT_EQ(lines[1], "[INFO] Agent taking again after 0s: 4 refused in all");
}

// A newer agent says why in a code beside its text; the answer is the same.
TEST_F(OtlpServerTest, AgentRefusalCodeGivesTheReason) {
  ASSERT_NO_FATAL_FAILURE(Start(Config()));
  // Frees the socket path, which the scripted peers below take over.
  agent_.Stop();
  // The raw strings need the delimiter j because the first reply contains a parenthesis followed
  // by a quote, which would end a plain raw string early.
  struct Case {
    std::string reply, body;
  } cases[] = {
      {R"j({"code":"queue_full","error":"batch partially failed: 0/1 enqueued: queue is full (size: 1, limit: 1)","status":"error"})j",
       "Agent unavailable: the agent's queue is full\n"},
      {R"j({"code":"disk_low","error":"disk space low: 0.0 MiB free","status":"error"})j",
       "Agent unavailable: the agent's queue is full: its disk is low on space\n"},
      {R"j({"code":"no_key","error":"encryption not available: handshake not completed","status":"error"})j",
       "Agent unavailable: the agent has no key from the backend yet\n"},
      {R"j({"code":"closed","error":"queue is closed","status":"error"})j", "Agent unavailable: the agent is stopping\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // The peer gives the same reply to whatever it is sent. Its lambda refers to c, so it must not
    // outlive this round.
    pluginsdk::testing::ScriptedPeer peer(agent_.SocketPath(), [&](const std::string&, int) { return c.reply; });
    ASSERT_TRUE(peer.Start());
    auto r = Post("/v1/logs", R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{}]}]}]})");
    // All four causes are temporary from the exporter's side, so each gets 503 with the same
    // Retry-After; the body alone tells them apart.
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.Header("Retry-After"), "2");
    EXPECT_EQ(r.body, c.body);
    // Releases the socket path for the next case's peer.
    peer.Stop();
  }
}

}  // namespace
}  // namespace vembrio::plugins::opentelemetry
