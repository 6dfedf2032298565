/*
 * Checks the pod log plugin in two ways. The first tests feed literal input to its plain
 * functions: options, pod list decoding, URLs and entries. The fixture then runs a real collector
 * between a local HTTP server playing the Kubernetes API and a bench playing the agent: a test
 * sets pod lists and log lines, lets the collector list and follow, then compares the entries that
 * arrived with the requests made and the messages logged. The handler and the test body share
 * their state behind one mutex. The server must be listening before a kubeconfig can name its
 * port, and held requests are released before the collector goes.
 */
#include "agent/plugins/kubernetes/kubernetes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/shared/models/models.hpp"
#include "agent/shared/platform/http.hpp"
#include "agent/shared/platform/sync.hpp"
#include "agent/shared/platform/url.hpp"
#include "agent/shared/logfollow/testing/collector_bench.hpp"
#include "agent/shared/pluginsdk/testing/fake_agent.hpp"
#include "agent/shared/pluginsdk/testing/config.hpp"
#include "tests/support/temp_dir.hpp"

namespace vembrio::plugins::kubernetes {
namespace {

using namespace std::chrono_literals;
using pluginsdk::testing::WaitUntil;

// "2024-01-02T03%3A04%3A05Z" as sent -> "2024-01-02T03:04:05Z".
std::string Colons(std::string s) {
  // The search starts from the front again after each replacement. It ends because every step
  // shortens the text by two characters.
  for (size_t at; (at = s.find("%3A")) != std::string::npos;) s.replace(at, 3, ":");
  return s;
}

pluginsdk::PluginConfig Config(std::string_view yaml) { return pluginsdk::testing::ConfigFromYaml(yaml); }

// The command line option wins over the configuration key, but only if a name is left after
// trimming: " , , " holds none, so the key's list is used, and from that only the non-empty
// strings survive (x and y, not '' or 7).
TEST(PodOptions, Namespaces) {
  struct Case {
    const char* name;
    const char* option;
    const char* yaml;
    std::vector<std::string> want;
  };
  // The result is never empty here: with nothing named it holds one empty string, which PodsURL
  // turns into the listing across all namespaces.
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
  // A value that is not a duration with a unit leaves the interval as it was, so "later" and a
  // bare 5 both keep the 10s set before the call.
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
  // The range is checked apart from the parsing: zero and negative intervals are refused here.
  EXPECT_FALSE(CheckPollInterval(platform::Duration()));
  EXPECT_FALSE(CheckPollInterval(-1s));
  // A lone empty namespace prints as empty brackets, several are parted by a space, and the
  // interval is written in units, so 90s reads 1m30s.
  EXPECT_EQ(BannerLines("https://h:1", {""}, 30s), "API server: https://h:1\nNamespaces: []\nPoll interval: 30s\n");
  EXPECT_EQ(BannerLines("x", {"a", "b"}, 90s), "API server: x\nNamespaces: [a b]\nPoll interval: 1m30s\n");
}

TEST(PodOptions, HelpMentionsTheServiceAccount) {
  pluginsdk::Frame frame(Info());
  Options o;
  DefineOptions(frame.Options(), o);
  // Asking for help sets an exit status and hands the text back in the result, so the test can
  // look at it without capturing standard output.
  auto out = frame.Parse({"-help"}, [&] { return HelpText(frame); });
  ASSERT_TRUE(out.exit_status);
  EXPECT_TRUE(out.out.starts_with("Vembrio Agent - Kubernetes Plugin v1.0.0\n"));
  EXPECT_NE(out.out.find("Comma-separated list of namespaces to watch"), std::string::npos);
  EXPECT_NE(out.out.find("/var/run/secrets/kubernetes.io/serviceaccount/"), std::string::npos);
}

// Decoding is lenient about what is absent and strict about what is present: pod q has only a name
// and still decodes, while a field of the wrong kind fails the whole list.
TEST(PodList, DecodeAndUrls) {
  auto pods = DecodePodList(
      R"({"kind":"PodList","items":[{"metadata":{"name":"p","namespace":"a","uid":"1"},)"
      R"("spec":{"nodeName":"n1","containers":[{"name":"c1","image":"i"},{"name":"c2"}]},)"
      R"("status":{"phase":"Running","startTime":"2024-01-02T03:04:05Z"}},{"metadata":{"name":"q"}}]})");
  ASSERT_TRUE(pods) << pods.error().Message();
  ASSERT_EQ(pods->size(), 2u);
  EXPECT_EQ((*pods)[0].NodeName, "n1");
  ASSERT_EQ((*pods)[0].Containers.size(), 2u);
  EXPECT_EQ((*pods)[0].Containers[1].Name, "c2");
  EXPECT_EQ((*pods)[1].Phase, "");
  EXPECT_EQ((*pods)[0].StartTime, platform::ParseRFC3339("2024-01-02T03:04:05Z").value());
  EXPECT_FALSE((*pods)[1].StartTime);
  // From a wrong top level down to a start time that is no timestamp: one bad pod gives an error
  // for the list, not a shorter list.
  for (const char* bad : {"[]", R"({"items":{}})", R"({"items":[1]})", R"({"items":[{"spec":{"containers":5}}]})",
                          R"({"items":[{"metadata":{"name":3}}]})", R"({"items":[{"status":{"startTime":"soon"}}]})"}) {
    EXPECT_FALSE(DecodePodList(bad)) << bad;
  }

  // An empty namespace selects the cluster-wide path, a name selects the path below that
  // namespace. Both ask for running pods only.
  EXPECT_EQ(PodsURL("https://h:6443", ""), "https://h:6443/api/v1/pods?fieldSelector=status.phase=Running");
  EXPECT_EQ(PodsURL("https://h", "kube-system"),
            "https://h/api/v1/namespaces/kube-system/pods?fieldSelector=status.phase=Running");
  // One nanosecond short of the next second, the worst case for rounding: asking from :06 would
  // lose the lines stamped between this time and :06.
  const platform::Time since = *platform::ParseRFC3339("2024-01-02T03:04:05.999999999Z");
  EXPECT_EQ(LogURL("https://h", "a", "web-0", "app", since),
            "https://h/api/v1/namespaces/a/pods/web-0/log?follow=true&container=app"
            "&sinceTime=2024-01-02T03%3A04%3A05Z&timestamps=true")
      << "the server keeps whole seconds of it: cut down, never up";
  // Each name is percent-encoded as one piece: "/" becomes %2F, "?" %3F, "&" %26 and "=" %3D, so
  // the path keeps its segments and the query its parameters.
  EXPECT_EQ(LogURL("https://h", "../x", "p?y", "c&follow=false", since),
            "https://h/api/v1/namespaces/..%2Fx/pods/p%3Fy/log?follow=true&container=c%26follow%3Dfalse"
            "&sinceTime=2024-01-02T03%3A04%3A05Z&timestamps=true")
      << "a name never reaches another path or adds parameters";
}

TEST(PodEntry, Vocabulary) {
  // Configured labels are laid over the built-in metadata: "node" replaces the pod's own n1, "env"
  // is added, and "gone", being empty, adds no key.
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
  // Without a node name the key is left out, not stored with an empty value.
  auto no_node = BuildEntry(Config("name: x\n"), PodKey{"a", "p", "c"}, "", "x");
  EXPECT_FALSE(no_node.Metadata.contains("node"));
}

// ------------------------------------------------------------ end to end

std::string PodJson(const std::string& ns, const std::string& name, const std::string& phase,
                    const std::vector<std::string>& containers, const std::string& start_time = "") {
  // Names go into the JSON unescaped, so callers pass plain ones. An empty start time leaves the
  // field out, as for a pod that reports none.
  std::string cs;
  for (const auto& c : containers) cs += (cs.empty() ? "" : ",") + std::string(R"({"name":")") + c + "\"}";
  const std::string start = start_time.empty() ? "" : R"(,"startTime":")" + start_time + "\"";
  return R"({"metadata":{"name":")" + name + R"(","namespace":")" + ns + R"("},"spec":{"nodeName":"node-1",)" +
         R"("containers":[)" + cs + R"(]},"status":{"phase":")" + phase + "\"" + start + "}}";
}

// A fake agent, the reconnecting client to it, and an API server stand-in
// whose pod lists and log replies the test sets.
class KubernetesCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bench_.Start());
    dir_ = bench_.agent.Dir();

    // Port 0 lets the system choose a free port. Address() supplies it to the kubeconfig, which is
    // why the server starts here, before a test calls Connect.
    api_ = std::make_unique<platform::HttpServer>(platform::HttpServerOptions{.address = "127.0.0.1:0"});
    // One route takes everything below /api/, both pod lists and logs. Serve tells them apart by
    // path and container.
    api_->Get("/api/", [this](const platform::HttpServerRequest& r, platform::HttpServerResponse& w) {
      Serve(r, w);
    });
    ASSERT_TRUE(api_->Start());
  }

  void TearDown() override {
    // The order matters: firing the signal frees handlers that would otherwise wait up to 5s,
    // longer than the 1s given to the shutdown. The collector then ends while the server is still
    // there to answer it.
    release_.Fire();
    collector_.reset();
    api_->Shutdown(1s);
  }

  // A kubeconfig naming the stand-in; `token` empty gives a user without one.
  K8sConnection Connect(const std::string& token) {
    const std::string path = dir_ + "/kubeconfig.json";
    // The stream is a temporary, closed at the end of this statement, so the file is complete on
    // disk before it is parsed below.
    std::ofstream(path) << R"({"current-context":"t","contexts":[{"name":"t","context":{"cluster":"c","user":"u"}}],)"
                        << R"("clusters":[{"name":"c","cluster":{"server":"http://)" << api_->Address()
                        << R"("}}],"users":[{"name":"u","user":{"token":")" << token << R"("}}]})";
    auto c = setupFromKubeconfig(path);
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
  }

  // Builds the collector that TearDown destroys; the reference is good until then. Capture has to
  // run before the settings are moved away, since Logged and Printed read what it collects. The
  // 20ms interval lets several passes fit into a short test.
  KubernetesCollector& Collector(K8sConnection conn, std::vector<std::string> namespaces) {
    CollectorSettings s;
    s.namespaces = std::move(namespaces);
    s.poll_interval = 20ms;
    bench_.Capture(s);
    collector_ = std::make_unique<KubernetesCollector>(Config("logging: {verbose: true, labels: {env: test}}\n"),
                                                       *bench_.sink, std::move(conn), std::move(s));
    return *collector_;
  }

  // Sets the reply for one path, query left out, from the next request on. Calling it again
  // replaces the earlier reply, which is how a test makes pods come, go or fail to list between
  // passes.
  void SetPods(const std::string& path, int status, std::string body) {
    std::lock_guard g(mu_);
    lists_[path] = {status, std::move(body)};
  }
  std::vector<std::string> Logged() { return bench_.output.Logged(); }
  std::string Printed() { return bench_.output.Printed(); }
  // Hands out a copy taken under the lock, so a test can walk it while followers keep adding
  // requests.
  std::vector<std::pair<std::string, std::string>> Requests() {
    std::lock_guard g(mu_);
    return requests_;
  }

  // Line stamps after the collector's start (lines before it are not wanted).
  std::string Stamp(int ms) const { return platform::FormatRFC3339Nano(stamp_base_ + std::chrono::milliseconds(ms)); }
  // Lines of the container "grow", served as the API server does: those
  // stamped at or after the requested time (whole seconds), then the end.
  void AppendLog(const std::string& line) {
    std::lock_guard g(mu_);
    grow_log_.push_back(line);
  }
  // Until this is called the token is empty and the server accepts any request, with or without a
  // header.
  void SetValidToken(std::string token) {
    std::lock_guard g(mu_);
    valid_token_ = std::move(token);
  }
  std::vector<std::string> LogRequests(std::string_view container) {
    std::vector<std::string> out;
    for (const auto& [target, auth] : Requests()) {
      // The "&" after the name makes the match exact: asking for "c1" does not also count a
      // container "c10".
      if (target.find("/log?") != std::string::npos &&
          target.find("container=" + std::string(container) + "&") != std::string::npos) {
        out.push_back(target);
      }
    }
    return out;
  }

  // Answers in a fixed order: record the request, check the token, serve "grow" from its lines,
  // then the lists a test has set, then the fixed replies at the end. The lock covers only the
  // shared state and is dropped before "held" starts to wait. Otherwise that wait would stall the
  // other requests and the test's own calls.
  void Serve(const platform::HttpServerRequest& r, platform::HttpServerResponse& w) {
    {
      std::lock_guard g(mu_);
      // Recorded before the token check, so refused requests are in the list too.
      requests_.emplace_back(r.path + "?" + r.query, std::string(r.Header("Authorization")));
      if (!valid_token_.empty() && r.Header("Authorization") != "Bearer " + valid_token_) {
        w.status = 401;
        w.SetBody(R"({"kind":"Status","reason":"Unauthorized","code":401})", "application/json");
        return;
      }
      if (r.QueryParam("container") == "grow") {
        const auto since = platform::ParseRFC3339(r.QueryParam("sinceTime").value_or(""));
        std::string body;
        for (const auto& line : grow_log_) {
          // The requested time has whole seconds, so lines already sent in that second come again:
          // asked from 12:00:05, a line stamped 12:00:05.2 is repeated. Without a readable time
          // the whole log is sent. Lines of "grow" must begin with a timestamp, since it is read
          // here unchecked.
          if (since && *logfollow::LeadingTime(line) < *since) continue;
          body += line + "\n";
        }
        w.SetBody(body, "text/plain");
        return;
      }
      if (auto it = lists_.find(r.path); it != lists_.end()) {
        w.status = it->second.first;
        w.SetBody(it->second.second, "application/json");
        return;
      }
    }
    const auto container = r.QueryParam("container").value_or("");
    if (r.path == "/api/v1/namespaces/a/pods/p1/log" && container == "c1") {
      // Packs the line ending cases into one body: a carriage return, an empty line, and a last
      // line with neither a timestamp nor a newline.
      w.SetBody(Stamp(0) + " one\r\n\n" + Stamp(1) + " two\nlast", "text/plain");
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

  // First in, last out: the others use it. As the agent is by default:
  // requests of up to 1 MiB.
  logfollow::testing::CollectorBench bench_{{.max_message_size = pluginsdk::DefaultMaxBatchBytes}};
  std::string dir_;
  std::unique_ptr<platform::HttpServer> api_;
  std::unique_ptr<KubernetesCollector> collector_;
  // Fired once, in TearDown, to let go of the requests for "held".
  platform::Signal release_;
  // Guards lists_, requests_, grow_log_ and valid_token_, which the handler uses while the test
  // body changes or reads them.
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> lists_;
  // In order of arrival: the target as path and query, then the Authorization header, empty if
  // none was sent.
  std::vector<std::pair<std::string, std::string>> requests_;
  std::vector<std::string> grow_log_;
  std::string valid_token_;
  // Fixed once per test, so the same Stamp(ms) gives the same text in the served line and in the
  // expected payload. The hour ahead keeps these lines later than any time the collector starts
  // from.
  const platform::Time stamp_base_ = platform::Now() + std::chrono::hours(1) + std::chrono::nanoseconds(321);
};

TEST_F(KubernetesCollectorTest, LinesBecomeEntries) {
  SetPods("/api/v1/pods", 200,
          "{\"items\":[" + PodJson("a", "p1", "Running", {"c1", "c2"}) + "," +
              PodJson("a", "p2", "Pending", {"c1"}) + "]}");
  const platform::Time before = platform::Now();
  auto& c = Collector(Connect("tok"), {""});
  // One listing pass, called directly instead of through Run, so exactly one request per container
  // can be expected. The followers it starts work on in the background.
  ASSERT_TRUE(c.refreshPods(platform::Context::Background()));
  // The server sends the pending p2 as well, whatever the field selector says, so the collector
  // has to check the phase itself.
  EXPECT_EQ(c.Tracked(), (std::vector<PodKey>{{"a", "p1", "c1"}, {"a", "p1", "c2"}}))
      << "one follower per container of a running pod";
  // Waits for both outcomes, as the followers of c1 and c2 finish independently of each other.
  ASSERT_TRUE(WaitUntil([&] { return bench_.agent.Entries().size() >= 3 && !Logged().empty(); }));

  auto got = bench_.agent.Entries();
  ASSERT_EQ(got.size(), 3u);
  // The carriage return is gone, the empty line gave no entry, and the unterminated line was
  // handed on when the stream ended.
  const std::string want[] = {Stamp(0) + " one", Stamp(1) + " two", "last"};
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
  // Ends the followers first, so messages and requests no longer change while they are compared.
  c.stopAll();
  EXPECT_EQ(Logged(), std::vector<std::string>{"Log API returned status 400 for a/p1/c2: container c2 is waiting"});
  auto reqs = Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].first, "/api/v1/pods?fieldSelector=status.phase=Running");
  for (const auto& [target, auth] : reqs) EXPECT_EQ(auth, "Bearer tok") << target;
  const auto c1 = LogRequests("c1");
  ASSERT_EQ(c1.size(), 1u);
  const std::string prefix = "/api/v1/namespaces/a/pods/p1/log?follow=true&container=c1&sinceTime=";
  ASSERT_TRUE(c1[0].starts_with(prefix)) << c1[0];
  const auto since = platform::ParseRFC3339(Colons(c1[0].substr(prefix.size(), c1[0].find('&', prefix.size()) - prefix.size())));
  ASSERT_TRUE(since) << c1[0];
  EXPECT_LE(*since, platform::Now());
  // The second of slack covers the cut to whole seconds: a start at 12:00:05.7 is sent as
  // 12:00:05, which lies before the time noted above.
  EXPECT_GE(*since, before - 1s) << "a pod running at the first listing is read from the collector's start";
  EXPECT_NE(Printed().find("Starting log follower for a/p1/c1\n"), std::string::npos);
}

TEST_F(KubernetesCollectorTest, FailedNamespaceKeepsItsFollowers) {
  // Both pods use "held", whose requests stay open, so a change in the tracked set comes from the
  // listings and not from a stream that ended.
  SetPods("/api/v1/namespaces/a/pods", 200, "{\"items\":[" + PodJson("a", "pa", "Running", {"held"}) + "]}");
  SetPods("/api/v1/namespaces/b/pods", 200, "{\"items\":[" + PodJson("b", "pb", "Running", {"held"}) + "]}");
  auto& c = Collector(Connect(""), {"a", "b"});
  ASSERT_TRUE(c.refreshPods(platform::Context::Background()));
  const std::vector<PodKey> both{{"a", "pa", "held"}, {"b", "pb", "held"}};
  EXPECT_EQ(c.Tracked(), both);

  // A failed listing of b is logged and b's follower stays.
  SetPods("/api/v1/namespaces/b/pods", 500, "boom");
  // The pass still counts as a success: one namespace failing does not fail the others. Taking its
  // missing list for an empty one would stop a healthy follower.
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

TEST_F(KubernetesCollectorTest, RunResumesEndedFollowersAfterTheLastLineUntilStopped) {
  SetPods("/api/v1/pods", 200, "{\"items\":[" + PodJson("a", "p1", "Running", {"grow"}) + "]}");
  AppendLog(Stamp(0) + " one");
  AppendLog(Stamp(1) + " two");
  auto& c = Collector(Connect("tok"), {""});
  auto [stop, cancel] = platform::Context::WithCancel(platform::Context::Background());
  // Run works on its own thread until the context is cancelled. Its result is checked there, so a
  // failed run shows up in the test.
  std::jthread runner([&c, stop] { EXPECT_TRUE(c.Run(stop)); });
  // Each stream ends after its lines; later passes follow again from the
  // last line handed on, which the server sends again (whole seconds).
  ASSERT_TRUE(WaitUntil([&] { return LogRequests("grow").size() >= 3; }));
  // The stamp is 1499ms after the one before it, so it always falls into a later whole second and
  // the resume time has to move forward.
  AppendLog(Stamp(1500) + " three");
  const size_t asked = LogRequests("grow").size();
  // Two more requests are needed: the first fetches the new line, the second shows from where the
  // follower resumes after it.
  ASSERT_TRUE(WaitUntil([&] { return LogRequests("grow").size() >= asked + 2; }));
  cancel();
  runner.join();
  // Run stops its followers before it returns, so nothing is tracked any more.
  EXPECT_TRUE(c.Tracked().empty());
  EXPECT_TRUE(Printed().ends_with("\nShutting down Kubernetes collector...\n"));

  // The last line may still wait in the client's buffer for its flush.
  ASSERT_TRUE(bench_.client->Flush());
  std::vector<std::string> payloads;
  for (const auto& e : bench_.agent.Entries()) payloads.push_back(e.Payload);
  EXPECT_EQ(payloads, (std::vector<std::string>{Stamp(0) + " one", Stamp(1) + " two", Stamp(1500) + " three"}))
      << "nothing lost, nothing twice";
  const auto last = LogRequests("grow").back();
  // The expected time is the last line's, cut to the second: with a base of 12:00:00.7 the line is
  // stamped 12:00:02.2 and the request must say 12:00:02.
  EXPECT_NE(last.find("&sinceTime=" + platform::PercentEncode(platform::FormatRFC3339(
                                          platform::Time::FromUnix((stamp_base_ + 1500ms).Unix(), 0))) +
                      "&"),
            std::string::npos)
      << last;
}

// Lines that share one stamp (a burst, a long line) are all handed on, and
// each once: every later pass asks again from that stamp and gets them all
// again, and the follower skips exactly the ones it handed on.
TEST_F(KubernetesCollectorTest, LinesSharingAStampAreHandedOnWholeAndOnce) {
  SetPods("/api/v1/pods", 200, "{\"items\":[" + PodJson("a", "p1", "Running", {"grow"}) + "]}");
  const std::string long_text(100000, 'x');
  for (const char* t : {"one", "two", "three"}) AppendLog(Stamp(0) + " " + t);
  AppendLog(Stamp(0) + " " + long_text);
  for (int i = 0; i < 1000; ++i) AppendLog(Stamp(5) + " burst " + std::to_string(i));
  auto& c = Collector(Connect("tok"), {""});
  auto [stop, cancel] = platform::Context::WithCancel(platform::Context::Background());
  std::jthread runner([&c, stop] { EXPECT_TRUE(c.Run(stop)); });
  // 1004 is three short lines, the long one and a burst of 1000. The wait is given 20s because of
  // the amount.
  ASSERT_TRUE(WaitUntil([&] { return bench_.agent.Entries().size() >= 1004; }, 20s)) << bench_.agent.Entries().size();
  const size_t asked = LogRequests("grow").size();
  ASSERT_TRUE(WaitUntil([&] { return LogRequests("grow").size() >= asked + 3; })) << "passes that replay it all";
  // This line has the same stamp as the burst already handed on. A follower that skipped by time
  // alone would lose it.
  AppendLog(Stamp(5) + " after");
  ASSERT_TRUE(WaitUntil([&] { return bench_.agent.Entries().size() >= 1005; }));
  // Further passes after the new line give a repeated entry the chance to show up in the counts
  // below.
  const size_t again = LogRequests("grow").size();
  ASSERT_TRUE(WaitUntil([&] { return LogRequests("grow").size() >= again + 3; }));
  cancel();
  runner.join();

  std::map<std::string, int> times;
  // Counts by the text behind the stamp, so "<stamp> burst 7" is filed under "burst 7". A lost
  // line makes the map smaller than 1005, a repeated one gives a count above 1.
  for (const auto& e : bench_.agent.Entries()) ++times[e.Payload.substr(e.Payload.find(' ') + 1)];
  EXPECT_EQ(times.size(), 1005u);
  for (const auto& [text, n] : times) EXPECT_EQ(n, 1) << text.substr(0, 40);
  EXPECT_EQ(times.count(long_text), 1u) << "the long line whole";
  EXPECT_EQ(times.count("burst 999"), 1u);
  EXPECT_EQ(times.count("after"), 1u);
  EXPECT_TRUE(Logged().empty()) << Logged().front();
}

TEST_F(KubernetesCollectorTest, PodFirstSeenLaterIsReadFromItsStart) {
  // The old pod has a start time far in the past, so reading it from there would be plain to see
  // in its request.
  SetPods("/api/v1/pods", 200,
          "{\"items\":[" + PodJson("a", "old", "Running", {"held"}, "2020-01-01T00:00:00Z") + "]}");
  const platform::Time before = platform::Now();
  auto& c = Collector(Connect(""), {""});
  ASSERT_TRUE(c.refreshPods(platform::Context::Background()));
  // A pod that started after the first listing: its start is before the
  // next pass, and its first lines with it.
  const std::string started = "2031-05-06T07:08:09Z";
  // The new pod's start is a fixed date that no clock reading would produce, so finding it in the
  // request shows that it came from the pod's status.
  SetPods("/api/v1/pods", 200,
          "{\"items\":[" + PodJson("a", "old", "Running", {"held"}, "2020-01-01T00:00:00Z") + "," +
              PodJson("a", "new", "Running", {"held"}, started) + "]}");
  ASSERT_TRUE(c.refreshPods(platform::Context::Background()));
  ASSERT_TRUE(WaitUntil([&] { return LogRequests("held").size() == 2; }));
  for (const auto& target : LogRequests("held")) {
    if (target.find("/pods/new/") != std::string::npos) {
      EXPECT_NE(target.find("&sinceTime=2031-05-06T07%3A08%3A09Z&"), std::string::npos) << target;
    } else {
      EXPECT_EQ(target.find("2020-01-01"), std::string::npos)
          << "a pod running before the collector started is not read from its start: " << target;
      const std::string key = "&sinceTime=";
      const size_t at = target.find(key) + key.size();
      auto since = platform::ParseRFC3339(Colons(target.substr(at, target.find('&', at) - at)));
      ASSERT_TRUE(since) << target;
      EXPECT_GE(*since, before - 1s) << target;
    }
  }
}

TEST_F(KubernetesCollectorTest, RotatedTokenIsReadAgainAfterARefusal) {
  const std::string path = dir_ + "/token";
  std::ofstream(path) << "token-1\n";
  SetValidToken("token-1");
  K8sConnection conn = Connect("");
  // Replaces the connection's token by one backed by the file, starting with the value the server
  // accepts at first.
  conn.token = std::make_shared<TokenSource>(path, "token-1");
  SetPods("/api/v1/pods", 200, "{\"items\":[" + PodJson("a", "p1", "Running", {"held"}) + "]}");
  auto& c = Collector(std::move(conn), {""});
  ASSERT_TRUE(c.refreshPods(platform::Context::Background()));
  EXPECT_EQ(c.Tracked().size(), 1u);

  // The kubelet writes a new token into the same file; its size and time
  // stamp happen to look unchanged, so only the refusal tells.
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // Opening for input and output writes over the existing file without emptying it. Both tokens
  // are seven characters and a newline, so the size stays 8 bytes, and the saved times are put
  // back below.
  std::ofstream(path, std::ios::in | std::ios::out) << "token-2\n";
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  // From here on the old token gets a 401. The collector must read the file again and repeat the
  // listing within the same pass for p2 to appear.
  SetValidToken("token-2");
  SetPods("/api/v1/pods", 200,
          "{\"items\":[" + PodJson("a", "p1", "Running", {"held"}) + "," + PodJson("a", "p2", "Running", {"held"}) +
              "]}");
  ASSERT_TRUE(c.refreshPods(platform::Context::Background()));
  EXPECT_EQ(c.Tracked().size(), 2u) << "the pass lists with the new token";
  // The follower of p2 starts after the change, so its log request has to carry the new token as
  // well.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& [target, auth] : Requests()) {
      if (target.find("/pods/p2/log?") != std::string::npos && auth == "Bearer token-2") return true;
    }
    return false;
  }));
  EXPECT_TRUE(Logged().empty()) << Logged().front();
}

TEST(Token, ReadAgainWhenTheFileChangesAndAfterARefusal) {
  const testsupport::TempDir folder;
  const std::string dir = folder.Path();
  const std::string path = dir + "/token";
  std::ofstream(path) << "a\n";
  TokenSource tokens(path, "a");
  EXPECT_EQ(tokens.Get(), "a");
  // The kubelet publishes a new token by swapping the file.
  std::ofstream(dir + "/next") << "  bb\n";
  // The rename puts a different file under the same path, and its size differs too, so Get notices
  // without a refusal. The blanks around the token are trimmed.
  ASSERT_EQ(::rename((dir + "/next").c_str(), path.c_str()), 0);
  EXPECT_EQ(tokens.Get(), "bb");
  // Refresh reads the file whatever its state looks like and reports whether the token differs,
  // which tells a caller if trying again is worthwhile.
  EXPECT_FALSE(tokens.Refresh()) << "the same token again is no change";
  ::unlink(path.c_str());
  EXPECT_EQ(tokens.Get(), "bb") << "a file that cannot be read keeps the token in hand";

  // A token given as a value has no file behind it, so there is nothing to refresh.
  TokenSource fixed("k");
  EXPECT_EQ(fixed.Get(), "k");
  EXPECT_FALSE(fixed.Refresh());
}

}  // namespace
}  // namespace vembrio::plugins::kubernetes
