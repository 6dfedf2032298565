#include "agent/plugins/opentelemetry/opentelemetry.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/shared/pluginsdk/testing/fake_agent.hpp"
#include "agent/shared/platform/time.hpp"

namespace vembrio::plugins::opentelemetry {
namespace {

using pluginsdk::testing::FakeAgent;
using pluginsdk::testing::Request;
using pluginsdk::testing::WaitUntil;

pluginsdk::PluginConfig Config(std::map<std::string, std::string> labels = {}) {
  auto c = pluginsdk::DefaultPluginConfig();
  c.Source = "otel-test";
  c.Logging.Labels = std::move(labels);
  return c;
}

std::string Resource(std::string_view attrs) { return fmt::format(R"({{"attributes":[{}]}})", attrs); }

TEST(OtlpDecode, EnvelopesAndAttributes) {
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
       R"({"resourceLogs":[{"resource":)" + Resource(R"({"key":"n","value":{"intValue":12}})") + "}]}", false, {}},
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
    auto items = DecodeRequest(*c.signal, c.body);
    ASSERT_EQ(items.has_value(), c.ok) << c.name;
    if (!c.ok) continue;
    ASSERT_EQ(items->size(), c.raws.size()) << c.name;
    for (size_t i = 0; i < c.raws.size(); ++i) {
      EXPECT_EQ((*items)[i].raw, c.raws[i]) << c.name;
      EXPECT_EQ((*items)[i].service_name, c.service_name) << c.name;
      EXPECT_EQ((*items)[i].service_version, c.service_version) << c.name;
    }
  }
}

TEST(OtlpOptions, HttpPortKeyWinsOnlyAsWholeNumber) {
  struct Case {
    std::string yaml;
    int64_t want;
  } cases[] = {{"plugin:\n  http_port: 5000\n", 5000}, {"plugin:\n  http_port: \"5000\"\n", 4317}, {"", 4317}};
  for (const auto& c : cases) {
    auto cfg = pluginsdk::ParsePluginConfig(c.yaml);
    ASSERT_TRUE(cfg) << c.yaml;
    Options o{4317};
    ApplyPluginKeys(*cfg, o);
    EXPECT_EQ(o.http_port, c.want) << c.yaml;
  }
}

class OtlpServerTest : public ::testing::Test {
 protected:
  void Start(pluginsdk::LogClient& client, pluginsdk::PluginConfig config) {
    receiver_ = std::make_unique<otlpReceiver>(client, std::move(config));
    server_ = NewServer("127.0.0.1:0", *receiver_);
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
  }
  platform::HttpResponse Post(const std::string& path, std::string body, const std::string& method = "POST") {
    return Request(http_, method, server_->Port(), path, std::move(body));
  }

  platform::HttpClient http_;
  std::unique_ptr<otlpReceiver> receiver_;
  std::unique_ptr<platform::HttpServer> server_;
};

TEST_F(OtlpServerTest, EverySignalReachesTheAgentAsOneEntryPerItem) {
  FakeAgent agent;
  ASSERT_TRUE(agent.Ready());
  Start(agent.Client(), Config({{"env", "prod"}, {"blank", ""}}));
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
  const platform::Time before = platform::Now();
  for (const auto& c : cases) {
    auto r = Post(c.path, c.body);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, "{}") << c.path;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.path;
  }
  ASSERT_TRUE(WaitUntil([&] { return agent.Entries().size() == 3; }));
  auto got = agent.Entries();
  for (size_t i = 0; i < 3; ++i) {
    const auto& e = got[i];
    EXPECT_EQ(e.EntryType, cases[i].type);
    EXPECT_EQ(e.Source, "otel-test");
    EXPECT_EQ(e.PayloadType, "generic_json");
    EXPECT_EQ(e.LogLevel, 7);
    ASSERT_TRUE(e.Timestamp.has_value());
    EXPECT_GE(*e.Timestamp, before);
    std::map<std::string, std::string> want_meta = {{"otlp_signal", cases[i].signal}, {"env", "prod"}};
    EXPECT_EQ(e.Metadata, want_meta);
  }
  EXPECT_EQ(got[0].Payload, R"({"body":{"stringValue":"l"}})");
}

TEST_F(OtlpServerTest, LogsArriveInRequestOrderWithTheirService) {
  FakeAgent agent;
  ASSERT_TRUE(agent.Ready());
  Start(agent.Client(), Config({{"otlp_signal", "custom"}}));
  std::string body = R"({"resourceLogs":[)";
  std::vector<std::string> want;
  for (int r = 0; r < 2; ++r) {
    body += fmt::format(R"({}{{"resource":{},"scopeLogs":[)", r ? "," : "",
                        Resource(fmt::format(R"({{"key":"service.name","value":{{"stringValue":"svc{}"}}}})", r)));
    for (int s = 0; s < 2; ++s) {
      body += fmt::format(R"({}{{"logRecords":[)", s ? "," : "");
      for (int i = 0; i < 3; ++i) {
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
  ASSERT_TRUE(WaitUntil([&] { return agent.Entries().size() == 12; }));
  auto got = agent.Entries();
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(got[i].Payload, want[i]);
    EXPECT_EQ(got[i].EntryType, 1);
    std::map<std::string, std::string> meta = {{"otlp_signal", "custom"},
                                               {"service.name", i < 6 ? "svc0" : "svc1"}};
    EXPECT_EQ(got[i].Metadata, meta);
  }
}

TEST_F(OtlpServerTest, RefusedRequestsSendNothing) {
  FakeAgent agent;
  ASSERT_TRUE(agent.Ready());
  Start(agent.Client(), Config());
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/v1/metrics", "", 405, "Method not allowed\n"},
      {"PUT", "/v1/logs", "{}", 405, "Method not allowed\n"},
      {"POST", "/v1/logs", "{not json", 400, "Invalid JSON\n"},
      {"POST", "/v1/traces",
       R"({"resourceSpans":[{"resource":{"attributes":[{"key":"k","value":{"intValue":5}}]},)"
       R"("scopeSpans":[{"spans":[{}]}]}]})",
       400, "Invalid JSON\n"},
      {"POST", "/v1/traces", R"({"resourceSpans":[]})", 200, "{}"},
      {"POST", "/v1/other", "{}", 404, "404 page not found\n"},
      // Refused whole rather than cut to a prefix that might parse.
      {"POST", "/v1/logs", std::string(kMaxBodyBytes + 1, ' '), 413, ""},
  };
  for (const auto& c : cases) {
    auto r = Post(c.path, c.body, c.method);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.method << " " << c.path;
    }
  }
  EXPECT_TRUE(agent.Entries().empty());
}

TEST_F(OtlpServerTest, UnreachableAgentStillAnswers200) {
  auto client = pluginsdk::testing::UnreachableClient();
  (void)client->Connect(platform::Context::Background());
  Start(*client, Config());
  auto r = Post("/v1/traces", R"({"resourceSpans":[{"scopeSpans":[{"spans":[{},{}]}]}]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  server_->Shutdown();
  (void)client->Close();
}

}  // namespace
}  // namespace vembrio::plugins::opentelemetry
