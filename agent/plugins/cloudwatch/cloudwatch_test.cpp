#include "agent/plugins/cloudwatch/cloudwatch.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "agent/shared/platform/json.hpp"
#include "agent/shared/pluginsdk/testing/fake_agent.hpp"

namespace vembrio::plugins::cloudwatch {
namespace {

using namespace std::chrono_literals;
using pluginsdk::PluginConfig;

EnvFn FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* n) {
    auto it = vars.find(n);
    return it == vars.end() ? std::string() : it->second;
  };
}
const EnvFn kCreds = FakeEnv({{"AWS_ACCESS_KEY_ID", "AKTEST"}, {"AWS_SECRET_ACCESS_KEY", "SKTEST"}});

PluginConfig ConfigFromYaml(std::string_view yaml) {
  auto c = pluginsdk::ParsePluginConfig(yaml);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? *c : pluginsdk::DefaultPluginConfig();
}

TEST(MarshalInput, WritesKeysInOrderAndLeavesOutZeroes) {
  struct Case {
    filterLogEventsInput in;
    std::string want;
  } cases[] = {
      {{"/app/web", 1006, 100, ""}, R"({"logGroupName":"/app/web","startTime":1006,"limit":100})"},
      {{"", 0, 0, ""}, R"({"logGroupName":""})"},
      {{"g<&>", 5, 0, "tok"}, R"({"logGroupName":"g\u003c\u0026\u003e","startTime":5,"nextToken":"tok"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(MarshalInput(c.in), c.want);
}

TEST(ResolveSettings, RegionIntervalAndGroupsFollowTheirSources) {
  struct Case {
    const char* name;
    Options opts;
    std::map<std::string, std::string> env;
    std::string yaml;
    std::string region;  // "" = expect the error below
    Duration interval;
    std::vector<std::string> groups;
    std::string error;
  } cases[] = {
      {"option wins", {"a", "opt-1", 30s}, {{"AWS_REGION", "env-1"}}, "name: x\nplugin: {region: cfg-1}\n",
       "opt-1", 30s, {"a"}, ""},
      {"AWS_REGION next", {"a", "", 30s}, {{"AWS_REGION", "env-1"}, {"AWS_DEFAULT_REGION", "def-1"}}, "name: x\n",
       "env-1", 30s, {"a"}, ""},
      {"AWS_DEFAULT_REGION next", {"a", "", 30s}, {{"AWS_DEFAULT_REGION", "def-1"}}, "name: x\nplugin: {region: cfg-1}\n",
       "def-1", 30s, {"a"}, ""},
      {"config key last", {"a", "", 30s}, {}, "name: x\nplugin: {region: cfg-1}\n", "cfg-1", 30s, {"a"}, ""},
      {"no region", {"a", "", 30s}, {}, "name: x\nplugin: {region: 5}\n", "", {}, {},
       "AWS region is required. Set -region flag, AWS_REGION, or AWS_DEFAULT_REGION env var."},
      {"interval key wins when it parses", {"a", "r", 30s}, {}, "name: x\nplugin: {poll_interval: 2m}\n", "r", 2min,
       {"a"}, ""},
      {"interval key that does not parse is ignored", {"a", "r", 45s}, {}, "name: x\nplugin: {poll_interval: soon}\n",
       "r", 45s, {"a"}, ""},
      {"config groups first, repeats kept, empty text kept, non-text skipped", {" b , ,a,, b", "r", 30s}, {},
       "name: x\nplugin:\n  log_groups: [a, '', 7, [x]]\n", "r", 30s, {"a", "", "b", "a", "b"}, ""},
      {"no groups", {" , ", "r", 30s}, {}, "name: x\nplugin: {log_groups: some-text}\n", "", {}, {},
       "No log groups configured. Use -log-groups flag or config file."},
      {"zero interval refused", {"a", "r", 0s}, {}, "name: x\n", "", {}, {}, "Poll interval must be positive, got 0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ResolveSettings(c.opts, ConfigFromYaml(c.yaml), FakeEnv(c.env));
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->Region, c.region);
    EXPECT_EQ(s->PollInterval, c.interval);
    EXPECT_EQ(s->Groups, c.groups);
  }
}

TEST(BuildEntry, CarriesTheEventAndSkipsEmptyValues) {
  auto config = ConfigFromYaml("name: x\nsource: cw-src\nlogging:\n  labels: {env: prod, empty: '', event_id: mine}\n");
  struct Case {
    logEvent ev;
    std::map<std::string, std::string> meta;
  } cases[] = {
      {{"e1", "stream-1", "hello", 1500, 9}, {{"log_group", "/g"}, {"log_stream", "stream-1"}, {"event_id", "mine"}, {"env", "prod"}}},
      {{"", "", "x", 1500, 0}, {{"log_group", "/g"}, {"event_id", "mine"}, {"env", "prod"}}},
  };
  for (const auto& c : cases) {
    auto e = BuildEntry(c.ev, "/g", config);
    EXPECT_EQ(e.Payload, c.ev.Message);
    EXPECT_EQ(e.Source, "cw-src");
    EXPECT_EQ(e.EntryType, pluginsdk::TypeLog);
    EXPECT_EQ(e.LogLevel, pluginsdk::LevelInfo);
    EXPECT_EQ(e.PayloadType, "generic_json");
    ASSERT_TRUE(e.Timestamp);
    EXPECT_EQ(platform::FormatRFC3339Nano(*e.Timestamp), "1970-01-01T00:00:01.5Z");
    EXPECT_EQ(e.Metadata, c.meta);
  }
}

// A CloudWatch Logs stand-in: records each request and answers from a script.
class FakeLogs {
 public:
  struct Seen {
    std::string body, target, content_type, host, date, auth, token;
  };
  using Reply = std::pair<int, std::string>;

  FakeLogs() {
    server_.Post("/", [this](const platform::HttpServerRequest& r, platform::HttpServerResponse& w) {
      std::lock_guard g(mu_);
      seen_.push_back({r.body, std::string(r.Header("X-Amz-Target")), std::string(r.Header("Content-Type")),
                       std::string(r.Header("Host")), std::string(r.Header("X-Amz-Date")),
                       std::string(r.Header("Authorization")), std::string(r.Header("X-Amz-Security-Token"))});
      Reply reply = replies_.empty() ? Reply{200, R"({"events":[]})"} : replies_.front();
      if (!replies_.empty()) replies_.erase(replies_.begin());
      w.status = reply.first;
      w.SetBody(reply.second, "application/x-amz-json-1.1");
    });
    EXPECT_TRUE(server_.Start());
  }
  ~FakeLogs() { server_.Shutdown(); }

  Service Svc() const {
    const std::string host = fmt::format("127.0.0.1:{}", server_.Port());
    return {fmt::format("http://{}/", host), host, "eu-west-1"};
  }
  void Push(int status, std::string body) {
    std::lock_guard g(mu_);
    replies_.emplace_back(status, std::move(body));
  }
  std::vector<Seen> Requests() {
    std::lock_guard g(mu_);
    return seen_;
  }

 private:
  platform::HttpServer server_;
  std::mutex mu_;
  std::vector<Reply> replies_;
  std::vector<Seen> seen_;
};

platform::HttpClient TestClient() {
  platform::HttpClientOptions o = ServiceClientOptions();
  o.timeout = 5s;
  return platform::HttpClient(o);
}

TEST(PollLogGroup, MovesThePositionOnlyAfterAReplyThatDecodes) {
  FakeLogs fake;
  auto http = TestClient();
  fake.Push(200, R"({"events":[{"eventId":"1","logStreamName":"s","message":"a","timestamp":1000,"ingestionTime":1},
                               {"eventId":"2","logStreamName":"s","message":"b","timestamp":1005}],"nextToken":"more"})");
  fake.Push(400, R"({"__type":"InvalidParameterException","message":"bad"})");
  fake.Push(200, "not json");
  fake.Push(200, R"({"events":[]})");
  cloudwatchLogGroup g{"/app/web", 900};

  auto first = pollLogGroup(http, fake.Svc(), g, kCreds);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[1].Message, "b");
  EXPECT_EQ(g.LastEventTime, 1005);

  auto bad = pollLogGroup(http, fake.Svc(), g, kCreds);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(AWS API error (HTTP 400): {"__type":"InvalidParameterException","message":"bad"})");
  EXPECT_EQ(g.LastEventTime, 1005);

  auto garbled = pollLogGroup(http, fake.Svc(), g, kCreds);
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().Message().starts_with("failed to parse response: ")) << garbled.error().Message();
  EXPECT_EQ(g.LastEventTime, 1005);

  ASSERT_TRUE(pollLogGroup(http, fake.Svc(), g, kCreds));
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].body, R"({"logGroupName":"/app/web","startTime":901,"limit":100})");
  for (size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].body, R"({"logGroupName":"/app/web","startTime":1006,"limit":100})") << "no nextToken, ever";
  }
  const auto& r = reqs[0];
  EXPECT_EQ(r.target, "Logs_20140328.FilterLogEvents");
  EXPECT_EQ(r.content_type, "application/x-amz-json-1.1");
  EXPECT_EQ(r.host, fake.Svc().Host) << "the signed host is the one sent";
  EXPECT_EQ(r.date.size(), 16u);
  EXPECT_TRUE(r.token.empty());
  EXPECT_TRUE(r.auth.starts_with(fmt::format("AWS4-HMAC-SHA256 Credential=AKTEST/{}/eu-west-1/logs/aws4_request, "
                                             "SignedHeaders=content-type;host;x-amz-date;x-amz-target, Signature=",
                                             r.date.substr(0, 8))))
      << r.auth;
}

TEST(PollLogGroup, MissingCredentialsFailBeforeAnythingIsSent) {
  FakeLogs fake;
  auto http = TestClient();
  cloudwatchLogGroup g{"/g", 10};
  auto r = pollLogGroup(http, fake.Svc(), g, FakeEnv({{"AWS_ACCESS_KEY_ID", "AK"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to sign request: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are required");
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_EQ(g.LastEventTime, 10);
}

TEST(Poller, PassSendsEveryEventToTheAgentAndLogsFailedGroups) {
  pluginsdk::testing::FakeAgent intake({.connect_client = false});
  ASSERT_TRUE(intake.Ready());

  FakeLogs fake;
  fake.Push(200, R"({"events":[{"eventId":"e1","logStreamName":"web-1","message":"{\"msg\":\"hi\"}","timestamp":1700000000123},
                               {"eventId":"e2","logStreamName":"","message":"second","timestamp":1700000000456}]})");
  fake.Push(400, "denied");
  fake.Push(200, R"({"events":[]})");

  auto config = ConfigFromYaml("name: x\nsource: aws\nlogging:\n  verbose: true\n  labels: {team: core, blank: ''}\n");
  Settings settings{"eu-west-1", 1h, {"/app/web", "/denied", "/app/web"}};
  auto agent = pluginsdk::NewUnixClient(intake.SocketPath());
  auto http = TestClient();
  std::vector<std::string> logged, printed;
  Poller poller(settings, fake.Svc(), config, *agent, http, kCreds,
                [&](std::string_view m) { logged.emplace_back(m); }, [&](std::string_view m) { printed.emplace_back(m); });
  const auto start = platform::FromUnixNanos(1'700'000'000'000'000'000);
  poller.StartPositions(start);
  poller.PollPass();

  ASSERT_EQ(intake.Entries().size(), 2u);
  auto got = intake.Entries();
  EXPECT_EQ(got[0].Payload, R"({"msg":"hi"})");
  EXPECT_EQ(got[0].Source, "aws");
  EXPECT_EQ(got[0].EntryType, 1);
  EXPECT_EQ(got[0].LogLevel, 7);
  EXPECT_EQ(got[0].PayloadType, "generic_json");
  EXPECT_EQ(platform::FormatRFC3339Nano(*got[0].Timestamp), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(got[0].Metadata, (std::map<std::string, std::string>{
                                 {"log_group", "/app/web"}, {"log_stream", "web-1"}, {"event_id", "e1"}, {"team", "core"}}));
  EXPECT_EQ(got[1].Metadata.count("log_stream"), 0u);

  const int64_t start_ms = 1'700'000'000'000 - 300'000;
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, fmt::format(R"({{"logGroupName":"/app/web","startTime":{},"limit":100}})", start_ms + 1));
  EXPECT_EQ(reqs[2].body, fmt::format(R"({{"logGroupName":"/app/web","startTime":{},"limit":100}})", start_ms + 1))
      << "a repeated group keeps its own position";
  EXPECT_EQ(poller.Groups()[0].LastEventTime, 1'700'000'000'456);
  EXPECT_EQ(poller.Groups()[1].LastEventTime, start_ms);
  EXPECT_EQ(logged, std::vector<std::string>{"Failed to poll /denied: AWS API error (HTTP 400): denied"});
  EXPECT_EQ(printed, (std::vector<std::string>{"Polled 2 events from /app/web\n", "Polled 0 events from /app/web\n"}));

  (void)agent->Close();
}

TEST(Poller, RunEndsWhenTheContextEnds) {
  FakeLogs fake;
  auto http = TestClient();
  auto config = pluginsdk::DefaultPluginConfig();
  auto agent = pluginsdk::NewUnixClient("/nonexistent/agent.sock");
  Poller poller({"eu-west-1", 10ms, {"/g"}}, fake.Svc(), config, *agent, http, kCreds, [](std::string_view) {},
                [](std::string_view) {});
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  std::jthread runner([&, ctx = ctx] { poller.Run(ctx); });
  ASSERT_TRUE(pluginsdk::testing::WaitUntil([&] { return fake.Requests().size() >= 3; }));
  cancel();
  runner.join();  // returns: the loop saw the context end
}

}  // namespace
}  // namespace vembrio::plugins::cloudwatch
