#include "agent/plugins/kubernetes/kubernetes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/shared/models/models.hpp"
#include "agent/shared/platform/http.hpp"
#include "agent/shared/platform/sync.hpp"
#include "agent/shared/pluginsdk/testing/fake_agent.hpp"

namespace vembrio::plugins::kubernetes {
namespace {

using namespace std::chrono_literals;
using pluginsdk::testing::WaitUntil;

pluginsdk::PluginConfig Config(std::string_view yaml) {
  auto c = pluginsdk::ParsePluginConfig(yaml);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? *c : pluginsdk::DefaultPluginConfig();
}

TEST(PodOptions, Namespaces) {
  struct Case {
    const char* name;
    const char* option;
    const char* yaml;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing: all namespaces", "", "name: x\n", {""}},
      {"the option's parts, trimmed, empty ones dropped", " a , ,b ", "plugin: {namespaces: [x]}\n", {"a", "b"}},
      {"the key when the option names none", " , ", "plugin: {namespaces: [x, '', 7, y]}\n", {"x", "y"}},
      {"a key of another kind", "", "plugin: {namespaces: x}\n", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseNamespaces(c.option, Config(c.yaml)), c.want) << c.name;

  struct Interval {
    const char* yaml;
    platform::Duration want;
  };
  const Interval intervals[] = {
      {"plugin: {poll_interval: 1m}\n", 60s},
      {"plugin: {poll_interval: later}\n", 10s},
      {"plugin: {poll_interval: 5}\n", 10s},
      {"name: x\n", 10s},
  };
  for (const auto& c : intervals) {
    platform::Duration d = 10s;
    ApplyPollInterval(Config(c.yaml), d);
    EXPECT_EQ(d, c.want) << c.yaml;
  }
  EXPECT_FALSE(CheckPollInterval(platform::Duration()));
  EXPECT_FALSE(CheckPollInterval(-1s));
  EXPECT_EQ(BannerLines("https://h:1", {""}, 30s), "API server: https://h:1\nNamespaces: []\nPoll interval: 30s\n");
  EXPECT_EQ(BannerLines("x", {"a", "b"}, 90s), "API server: x\nNamespaces: [a b]\nPoll interval: 1m30s\n");
}

TEST(PodOptions, HelpMentionsTheServiceAccount) {
  pluginsdk::Frame frame(Info());
  Options o;
  DefineOptions(frame.Options(), o);
  auto out = frame.Parse({"-help"}, [&] { return HelpText(frame); });
  ASSERT_TRUE(out.exit_status);
  EXPECT_TRUE(out.out.starts_with("Vembrio Agent - Kubernetes Plugin v1.0.0\n"));
  EXPECT_NE(out.out.find("Comma-separated list of namespaces to watch"), std::string::npos);
  EXPECT_NE(out.out.find("/var/run/secrets/kubernetes.io/serviceaccount/"), std::string::npos);
}

TEST(PodList, DecodeAndUrls) {
  auto pods = DecodePodList(
      R"({"kind":"PodList","items":[{"metadata":{"name":"p","namespace":"a","uid":"1"},)"
      R"("spec":{"nodeName":"n1","containers":[{"name":"c1","image":"i"},{"name":"c2"}]},)"
      R"("status":{"phase":"Running"}},{"metadata":{"name":"q"}}]})");
  ASSERT_TRUE(pods) << pods.error().Message();
  ASSERT_EQ(pods->size(), 2u);
  EXPECT_EQ((*pods)[0].NodeName, "n1");
  ASSERT_EQ((*pods)[0].Containers.size(), 2u);
  EXPECT_EQ((*pods)[0].Containers[1].Name, "c2");
  EXPECT_EQ((*pods)[1].Phase, "");
  for (const char* bad : {"[]", R"({"items":{}})", R"({"items":[1]})", R"({"items":[{"spec":{"containers":5}}]})",
                          R"({"items":[{"metadata":{"name":3}}]})"}) {
    EXPECT_FALSE(DecodePodList(bad)) << bad;
  }

  EXPECT_EQ(PodsURL("https://h:6443", ""), "https://h:6443/api/v1/pods?fieldSelector=status.phase=Running");
  EXPECT_EQ(PodsURL("https://h", "kube-system"),
            "https://h/api/v1/namespaces/kube-system/pods?fieldSelector=status.phase=Running");
  EXPECT_EQ(LogURL("https://h", "a", "web-0", "app"),
            "https://h/api/v1/namespaces/a/pods/web-0/log?follow=true&container=app&sinceSeconds=1&timestamps=true");
  EXPECT_EQ(LogURL("https://h", "../x", "p?y", "c&follow=false"),
            "https://h/api/v1/namespaces/..%2Fx/pods/p%3Fy/log?follow=true&container=c%26follow%3Dfalse"
            "&sinceSeconds=1&timestamps=true")
      << "a name never reaches another path or adds parameters";
}

TEST(PodEntry, Vocabulary) {
  auto e = BuildEntry(Config("logging: {labels: {node: relabelled, env: prod, gone: ''}}\n"), PodKey{"a", "p", "c"},
                      "n1", "2024-01-01T00:00:00Z line");
  EXPECT_EQ(e.Payload, "2024-01-01T00:00:00Z line");
  EXPECT_EQ(e.Source, "kubernetes");
  EXPECT_EQ(e.PayloadType, "container");
  EXPECT_EQ(e.EntryType, pluginsdk::TypeLog);
  EXPECT_EQ(e.LogLevel, pluginsdk::LevelInfo);
  EXPECT_EQ(e.Metadata, (std::map<std::string, std::string>{{"source_type", "plugin"},
                                                            {"source_name", "kubernetes"},
                                                            {"pod", "p"},
                                                            {"namespace", "a"},
                                                            {"container", "c"},
                                                            {"node", "relabelled"},
                                                            {"env", "prod"}}));
  auto no_node = BuildEntry(Config("name: x\n"), PodKey{"a", "p", "c"}, "", "x");
  EXPECT_FALSE(no_node.Metadata.contains("node"));
}

// ------------------------------------------------------------ end to end

std::string PodJson(const std::string& ns, const std::string& name, const std::string& phase,
                    const std::vector<std::string>& containers) {
  std::string cs;
  for (const auto& c : containers) cs += (cs.empty() ? "" : ",") + std::string(R"({"name":")") + c + "\"}";
  return R"({"metadata":{"name":")" + name + R"(","namespace":")" + ns + R"("},"spec":{"nodeName":"node-1",)" +
         R"("containers":[)" + cs + R"(]},"status":{"phase":")" + phase + "\"}}";
}

// A fake agent, the reconnecting client to it, and an API server stand-in
// whose pod lists and log replies the test sets.
class KubernetesCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent_.Ready());
    dir_ = agent_.Dir();
    client_ = std::make_unique<SdkClient>(agent_.Client());

    api_ = std::make_unique<platform::HttpServer>(platform::HttpServerOptions{.address = "127.0.0.1:0"});
    api_->Get("/api/", [this](const platform::HttpServerRequest& r, platform::HttpServerResponse& w) {
      Serve(r, w);
    });
    ASSERT_TRUE(api_->Start());
  }

  void TearDown() override {
    release_.Fire();
    collector_.reset();
    api_->Shutdown(1s);
  }

  // A kubeconfig naming the stand-in; `token` empty gives a user without one.
  K8sConnection Connect(const std::string& token) {
    const std::string path = dir_ + "/kubeconfig.json";
    std::ofstream(path) << R"({"current-context":"t","contexts":[{"name":"t","context":{"cluster":"c","user":"u"}}],)"
                        << R"("clusters":[{"name":"c","cluster":{"server":"http://)" << api_->Address()
                        << R"("}}],"users":[{"name":"u","user":{"token":")" << token << R"("}}]})";
    auto c = setupFromKubeconfig(path);
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
  }

  KubernetesCollector& Collector(K8sConnection conn, std::vector<std::string> namespaces) {
    CollectorSettings s;
    s.namespaces = std::move(namespaces);
    s.poll_interval = 20ms;
    s.print = [this](std::string_view l) {
      std::lock_guard g(mu_);
      printed_ += l;
    };
    s.log = [this](std::string_view l) {
      std::lock_guard g(mu_);
      logged_.emplace_back(l);
    };
    collector_ = std::make_unique<KubernetesCollector>(Config("logging: {verbose: true, labels: {env: test}}\n"),
                                                       *client_, std::move(conn), std::move(s));
    return *collector_;
  }

  void SetPods(const std::string& path, int status, std::string body) {
    std::lock_guard g(mu_);
    lists_[path] = {status, std::move(body)};
  }
  std::vector<std::string> Logged() {
    std::lock_guard g(mu_);
    return logged_;
  }
  std::string Printed() {
    std::lock_guard g(mu_);
    return printed_;
  }
  std::vector<std::pair<std::string, std::string>> Requests() {
    std::lock_guard g(mu_);
    return requests_;
  }

  void Serve(const platform::HttpServerRequest& r, platform::HttpServerResponse& w) {
    {
      std::lock_guard g(mu_);
      requests_.emplace_back(r.path + "?" + r.query, std::string(r.Header("Authorization")));
      if (auto it = lists_.find(r.path); it != lists_.end()) {
        w.status = it->second.first;
        w.SetBody(it->second.second, "application/json");
        return;
      }
    }
    const auto container = r.QueryParam("container").value_or("");
    if (r.path == "/api/v1/namespaces/a/pods/p1/log" && container == "c1") {
      w.SetBody("2024-01-01T00:00:00Z one\r\n\n2024-01-01T00:00:01Z two\nlast", "text/plain");
    } else if (r.path == "/api/v1/namespaces/a/pods/p1/log" && container == "c2") {
      w.status = 400;
      w.SetBody("container c2 is waiting", "text/plain");
    } else if (container == "held") {
      // Holds the request until the test ends or the client gives up.
      (void)release_.WaitFor(5s);
      w.SetBody("late\n", "text/plain");
    } else {
      w.status = 404;
      w.SetBody("unexpected", "text/plain");
    }
  }

  pluginsdk::testing::FakeAgent agent_;  // first in, last out: the others use it
  std::string dir_;
  std::unique_ptr<SdkClient> client_;
  std::unique_ptr<platform::HttpServer> api_;
  std::unique_ptr<KubernetesCollector> collector_;
  platform::Signal release_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> lists_;
  std::vector<std::pair<std::string, std::string>> requests_;
  std::string printed_;
  std::vector<std::string> logged_;
};

TEST_F(KubernetesCollectorTest, LinesBecomeEntries) {
  SetPods("/api/v1/pods", 200,
          "{\"items\":[" + PodJson("a", "p1", "Running", {"c1", "c2"}) + "," +
              PodJson("a", "p2", "Pending", {"c1"}) + "]}");
  auto& c = Collector(Connect("tok"), {""});
  ASSERT_TRUE(c.refreshPods(platform::Context::Background()));
  EXPECT_EQ(c.Tracked(), (std::vector<PodKey>{{"a", "p1", "c1"}, {"a", "p1", "c2"}}))
      << "one follower per container of a running pod";
  ASSERT_TRUE(WaitUntil([&] { return agent_.Entries().size() >= 3 && !Logged().empty(); }));

  auto got = agent_.Entries();
  ASSERT_EQ(got.size(), 3u);
  const std::string want[] = {"2024-01-01T00:00:00Z one", "2024-01-01T00:00:01Z two", "last"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].Payload, want[i]);
    EXPECT_EQ(got[i].Source, "kubernetes");
    EXPECT_EQ(got[i].PayloadType, "container");
    EXPECT_EQ(got[i].Metadata, (std::map<std::string, std::string>{{"source_type", "plugin"},
                                                                    {"source_name", "kubernetes"},
                                                                    {"pod", "p1"},
                                                                    {"namespace", "a"},
                                                                    {"container", "c1"},
                                                                    {"node", "node-1"},
                                                                    {"env", "test"}}));
  }
  c.stopAll();
  EXPECT_EQ(Logged(), std::vector<std::string>{"Log API returned status 400 for a/p1/c2: container c2 is waiting"});
  auto reqs = Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].first, "/api/v1/pods?fieldSelector=status.phase=Running");
  for (const auto& [target, auth] : reqs) EXPECT_EQ(auth, "Bearer tok") << target;
  EXPECT_TRUE(std::any_of(reqs.begin(), reqs.end(), [](const auto& r) {
    return r.first == "/api/v1/namespaces/a/pods/p1/log?follow=true&container=c1&sinceSeconds=1&timestamps=true";
  }));
  EXPECT_NE(Printed().find("Starting log follower for a/p1/c1\n"), std::string::npos);
}

TEST_F(KubernetesCollectorTest, FailedNamespaceKeepsItsFollowers) {
  SetPods("/api/v1/namespaces/a/pods", 200, "{\"items\":[" + PodJson("a", "pa", "Running", {"held"}) + "]}");
  SetPods("/api/v1/namespaces/b/pods", 200, "{\"items\":[" + PodJson("b", "pb", "Running", {"held"}) + "]}");
  auto& c = Collector(Connect(""), {"a", "b"});
  ASSERT_TRUE(c.refreshPods(platform::Context::Background()));
  const std::vector<PodKey> both{{"a", "pa", "held"}, {"b", "pb", "held"}};
  EXPECT_EQ(c.Tracked(), both);

  // A failed listing of b is logged and b's follower stays.
  SetPods("/api/v1/namespaces/b/pods", 500, "boom");
  ASSERT_TRUE(c.refreshPods(platform::Context::Background()));
  EXPECT_EQ(c.Tracked(), both);
  EXPECT_EQ(Logged(), std::vector<std::string>{"Failed to list pods in namespace \"b\": API returned status 500: boom"});

  // A successful listing without the pod stops its follower.
  SetPods("/api/v1/namespaces/b/pods", 200, "{\"items\":[]}");
  ASSERT_TRUE(c.refreshPods(platform::Context::Background()));
  EXPECT_EQ(c.Tracked(), (std::vector<PodKey>{{"a", "pa", "held"}}));
  EXPECT_NE(Printed().find("Pod b/pb/held stopped, removing log follower\n"), std::string::npos);
  EXPECT_EQ(Logged().size(), 1u) << "a cancelled follower logs nothing";

  for (const auto& [target, auth] : Requests()) EXPECT_EQ(auth, "") << "no token, no header: " << target;
}

TEST_F(KubernetesCollectorTest, RunRestartsEndedFollowersUntilStopped) {
  SetPods("/api/v1/pods", 200, "{\"items\":[" + PodJson("a", "p1", "Running", {"c1"}) + "]}");
  auto& c = Collector(Connect("tok"), {""});
  auto [stop, cancel] = platform::Context::WithCancel(platform::Context::Background());
  std::jthread runner([&c, stop] { EXPECT_TRUE(c.Run(stop)); });
  // The stream ends after its lines; a later pass that still lists the
  // container follows it again.
  ASSERT_TRUE(WaitUntil([&] { return agent_.Entries().size() >= 6; }));
  cancel();
  runner.join();
  EXPECT_TRUE(c.Tracked().empty());
  EXPECT_TRUE(Printed().ends_with("\nShutting down Kubernetes collector...\n"));
}

}  // namespace
}  // namespace vembrio::plugins::kubernetes
