#include "agent/plugins/elasticsearch/elasticsearch.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "agent/shared/platform/json.hpp"
#include "agent/shared/pluginsdk/testing/fake_agent.hpp"

namespace vembrio::plugins::elasticsearch {
namespace {

using namespace std::chrono_literals;
using Meta = std::map<std::string, std::string>;

EnvFn FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* n) {
    auto it = vars.find(n);
    return it == vars.end() ? std::string() : it->second;
  };
}

pluginsdk::PluginConfig ConfigFromYaml(std::string_view yaml) {
  auto c = pluginsdk::ParsePluginConfig(yaml);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? *c : pluginsdk::DefaultPluginConfig();
}

Options With(void (*edit)(Options&)) {
  Options o;
  edit(o);
  return o;
}

TEST(ResolveSettings, KeysWinThenTheEnvironmentFillsCredentials) {
  struct Case {
    const char* name;
    Options opts;
    std::string yaml;
    std::map<std::string, std::string> env;
    Options want;
    std::string error;
  } cases[] = {
      {"defaults", {}, "name: x\n", {}, {}, ""},
      {"keys win over given options",
       {"http://opt:9200", "opt-*", "{}", 10s, 5, "optuser", "optpass"},
       "name: x\nplugin: {url: 'https://k:9243/', index: 'k-*', query: '{\"term\":{}}', poll_interval: 1m,"
       " batch_size: 50, username: ku, password: kp}\n",
       {{"ES_USERNAME", "envu"}, {"ES_PASSWORD", "envp"}},
       {"https://k:9243/", "k-*", "{\"term\":{}}", 1min, 50, "ku", "kp"}, ""},
      {"keys of another kind are ignored", {}, "name: x\nplugin: {url: 9, batch_size: '7', poll_interval: soon}\n", {},
       {}, ""},
      {"environment fills only what is empty", With([](Options& o) { o.username = "optuser"; }), "name: x\n",
       {{"ES_USERNAME", "envu"}, {"ES_PASSWORD", "envp"}},
       With([](Options& o) { o.username = "optuser"; o.password = "envp"; }), ""},
      {"zero interval", {}, "name: x\nplugin: {poll_interval: 0s}\n", {}, {}, "Poll interval must be positive, got 0s"},
      {"zero batch", With([](Options& o) { o.batch_size = 0; }), "name: x\n", {}, {}, "Batch size must be positive, got 0"},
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
    EXPECT_EQ(std::tie(s->url, s->index, s->query, s->poll_interval, s->batch_size, s->username, s->password),
              std::tie(c.want.url, c.want.index, c.want.query, c.want.poll_interval, c.want.batch_size,
                       c.want.username, c.want.password));
  }
}

TEST(BuildSearchBody, SortedKeysRawQueryAndPositionOnlyWhenSet) {
  struct Case {
    std::string query;
    std::string position;  // JSON array text
    std::string want;      // or "!" + error prefix
  } cases[] = {
      {R"({"match_all":{}})", "[]", R"({"query":{"match_all":{}},"size":100,"sort":[{"_doc":{"order":"asc"}}]})"},
      {R"({"match_all":{}})", "[5]",
       R"({"query":{"match_all":{}},"search_after":[5],"size":100,"sort":[{"_doc":{"order":"asc"}}]})"},
      {R"( { "z": 1, "a": [true] } )", R"([1700000000000,"id-2"])",
       R"({"query":{"z":1,"a":[true]},"search_after":[1700000000000,"id-2"],"size":100,"sort":[{"_doc":{"order":"asc"}}]})"},
      {"not json", "[]", "!failed to marshal request: "},
  };
  for (const auto& c : cases) {
    auto pos = platform::ParseJson(c.position);
    ASSERT_TRUE(pos);
    auto body = BuildSearchBody(c.query, pos->get_array(), 100);
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(body);
      EXPECT_TRUE(body.error().Message().starts_with(c.want.substr(1))) << body.error().Message();
    } else {
      ASSERT_TRUE(body);
      EXPECT_EQ(*body, c.want);
    }
  }
}

TEST(SearchURL, OneSlashBeforeTheIndex) {
  struct Case {
    std::string url, index, want;
  } cases[] = {
      {"http://localhost:9200", "*", "http://localhost:9200/*/_search"},
      {"http://localhost:9200///", "logs-*", "http://localhost:9200/logs-*/_search"},
      {"https://es.example/prefix/", "a,b", "https://es.example/prefix/a,b/_search"},
  };
  for (const auto& c : cases) EXPECT_EQ(SearchURL(c.url, c.index), c.want);
}

TEST(RedactURL, MasksOnlyThePassword) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://localhost:9200", "http://localhost:9200"},
      {"https://user:s3cret@es:9243/x", "https://user:xxxxx@es:9243/x"},
      {"https://user@es:9243", "https://user@es:9243"},
      {"http://es:9200/p@th", "http://es:9200/p@th"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want);
}

TEST(ParseSearchResponse, KeepsTheDocumentBytesAndReadsSortValues) {
  const std::string body = R"({"took":1,"hits":{"total":{"value":3},"hits":[
    {"_index":"logs-1","_id":"a","_source":{"b": 1.0, "a":"x\"}"},"sort":[5]},
    {"_INDEX":"logs-1","_id":"b","_source":[1,2]},
    {"_index":"","_id":"c","_source":"text","sort":[7,"k"]}]}})";
  auto hits = ParseSearchResponse(body);
  ASSERT_TRUE(hits) << hits.error().Message();
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].Source, R"({"b": 1.0, "a":"x\"}"})");
  EXPECT_EQ(platform::SerializeJson((*hits)[0].Sort), "[5]");
  EXPECT_EQ((*hits)[1].Index, "logs-1") << "keys match without regard to case";
  EXPECT_TRUE((*hits)[1].Sort.empty());
  EXPECT_EQ((*hits)[2].Source, R"("text")");
  EXPECT_EQ(platform::SerializeJson((*hits)[2].Sort), R"([7,"k"])");

  struct Bad {
    std::string body;
  } bad[] = {{"{"}, {"[]"}, {R"({"hits":[]})"}, {R"({"hits":{"hits":{}}})"}, {R"({"hits":{"hits":[{"_id":5}]}})"},
             {R"({"hits":{"hits":[{"_id":"x","sort":3}]}})"}};
  for (const auto& b : bad) EXPECT_FALSE(ParseSearchResponse(b.body)) << b.body;
  auto none = ParseSearchResponse(R"({"hits":{"total":{"value":0}}})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// An Elasticsearch stand-in: records each search and answers from a script.
class FakeSearch {
 public:
  struct Seen {
    std::string path, body, auth, content_type;
  };
  FakeSearch() {
    server_.Post("/", [this](const platform::HttpServerRequest& r, platform::HttpServerResponse& w) {
      std::lock_guard g(mu_);
      seen_.push_back({r.path, r.body, std::string(r.Header("Authorization")), std::string(r.Header("Content-Type"))});
      auto reply = replies_.empty() ? std::pair<int, std::string>{200, R"({"hits":{"hits":[]}})"} : replies_.front();
      if (!replies_.empty()) replies_.erase(replies_.begin());
      w.status = reply.first;
      w.SetBody(reply.second, "application/json");
    });
    EXPECT_TRUE(server_.Start());
  }
  ~FakeSearch() { server_.Shutdown(); }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/", server_.Port()); }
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
  std::vector<std::pair<int, std::string>> replies_;
  std::vector<Seen> seen_;
};

constexpr std::string_view kPage = R"({"hits":{"hits":[
  {"_index":"logs-1","_id":"d1","_source":{"msg":"one","n":1.50},"sort":[3]},
  {"_index":"logs-1","_id":"d2","_source":{"msg":"two"},"sort":[5]},
  {"_index":"logs-2","_id":"d3","_source":{"msg":"three"}}]}})";

TEST(Reader, PagesWithSearchAfterAndForwardsDocuments) {
  pluginsdk::testing::FakeAgent intake({.connect_client = false});
  ASSERT_TRUE(intake.Ready());

  FakeSearch fake;
  fake.Push(200, std::string(kPage));
  fake.Push(401, R"({"error":"unauthorized"})");
  fake.Push(200, R"({"hits":{"hits":[]}})");

  auto config = ConfigFromYaml("name: x\nsource: es\nlogging:\n  verbose: true\n  labels: {doc_id: forced, env: ''}\n");
  Options opts;
  opts.url = fake.URL();
  opts.index = "logs-*";
  opts.batch_size = 3;
  opts.username = "elastic";
  opts.password = "pw";
  auto settings = ResolveSettings(opts, config, FakeEnv({}));
  ASSERT_TRUE(settings);
  auto agent = pluginsdk::NewUnixClient(intake.SocketPath());
  platform::HttpClient http(ServiceClientOptions());
  std::vector<std::string> logged, printed;
  Reader reader(*settings, config, *agent, http, [&](std::string_view m) { logged.emplace_back(m); },
                [&](std::string_view m) { printed.emplace_back(m); });

  reader.Poll();
  reader.Poll();
  reader.Poll();

  auto got = intake.Entries();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Payload, R"({"msg":"one","n":1.50})");
  EXPECT_EQ(got[0].Source, "es");
  EXPECT_EQ(got[0].EntryType, 1);
  EXPECT_EQ(got[0].LogLevel, 7);
  EXPECT_EQ(got[0].PayloadType, "generic_json");
  EXPECT_EQ(got[0].Metadata, (Meta{{"index", "logs-1"}, {"doc_id", "forced"}}));

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/logs-*/_search");
  EXPECT_EQ(reqs[0].content_type, "application/json");
  EXPECT_EQ(reqs[0].auth, "Basic " + platform::Base64Encode(std::string_view("elastic:pw")));
  EXPECT_EQ(reqs[0].body, R"({"query":{"match_all":{}},"size":3,"sort":[{"_doc":{"order":"asc"}}]})");
  const std::string after = R"({"query":{"match_all":{}},"search_after":[5],"size":3,"sort":[{"_doc":{"order":"asc"}}]})";
  EXPECT_EQ(reqs[1].body, after) << "the last hit without sort values leaves the position at [5]";
  EXPECT_EQ(reqs[2].body, after) << "a failed search asks for the same page again";

  EXPECT_EQ(logged, std::vector<std::string>{R"(Elasticsearch search failed: Elasticsearch error (HTTP 401): {"error":"unauthorized"})"});
  EXPECT_EQ(printed, (std::vector<std::string>{"Retrieved 3 documents from Elasticsearch\n",
                                               "Retrieved 0 documents from Elasticsearch\n"}));
  (void)agent->Close();
}

TEST(Reader, UnreachableAgentDropsDocumentsButMovesOnAndHalfCredentialsSendNoAuth) {
  FakeSearch fake;
  fake.Push(200, std::string(kPage));
  auto config = pluginsdk::DefaultPluginConfig();
  Options opts;
  opts.url = fake.URL();
  opts.username = "only-user";
  auto settings = ResolveSettings(opts, config, FakeEnv({}));
  ASSERT_TRUE(settings);
  pluginsdk::Config cc = pluginsdk::DefaultConfig();
  cc.Address = "/nonexistent/agent.sock";
  cc.MaxRetries = 0;
  pluginsdk::Client agent(cc);
  platform::HttpClient http(ServiceClientOptions());
  std::vector<std::string> logged;
  Reader reader(*settings, config, agent, http, [&](std::string_view m) { logged.emplace_back(m); },
                [](std::string_view) {});
  reader.Poll();
  ASSERT_EQ(logged.size(), 3u);
  for (const auto& l : logged) EXPECT_TRUE(l.starts_with("Failed to send document: ")) << l;
  EXPECT_EQ(platform::SerializeJson(reader.Position()), "[5]");
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_TRUE(fake.Requests()[0].auth.empty());
}

TEST(Reader, RunEndsWhenTheContextEnds) {
  FakeSearch fake;
  auto config = pluginsdk::DefaultPluginConfig();
  Options opts;
  opts.url = fake.URL();
  opts.poll_interval = 10ms;
  auto agent = pluginsdk::NewUnixClient("/nonexistent/agent.sock");
  platform::HttpClient http(ServiceClientOptions());
  Reader reader(opts, config, *agent, http, [](std::string_view) {}, [](std::string_view) {});
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  std::jthread runner([&, ctx = ctx] { reader.Run(ctx); });
  ASSERT_TRUE(pluginsdk::testing::WaitUntil([&] { return fake.Requests().size() >= 3; }));
  cancel();
  runner.join();
}

}  // namespace
}  // namespace vembrio::plugins::elasticsearch
