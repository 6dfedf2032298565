#include "agent/plugins/docker/docker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/plugins/docker/engine_stub.hpp"
#include "agent/shared/models/models.hpp"
#include "agent/shared/pluginsdk/testing/fake_agent.hpp"

namespace vembrio::plugins::docker {
namespace {

using namespace std::chrono_literals;
using testing::EngineStub;
using pluginsdk::testing::WaitUntil;

std::string Frame(unsigned char stream, std::string_view payload) {
  std::string f(8, '\0');
  f[0] = static_cast<char>(stream);
  const size_t n = payload.size();
  f[4] = static_cast<char>((n >> 24) & 0xFF);
  f[5] = static_cast<char>((n >> 16) & 0xFF);
  f[6] = static_cast<char>((n >> 8) & 0xFF);
  f[7] = static_cast<char>(n & 0xFF);
  return f.append(payload);
}

pluginsdk::PluginConfig Config(std::string_view yaml) {
  auto c = pluginsdk::ParsePluginConfig(yaml);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? *c : pluginsdk::DefaultPluginConfig();
}

TEST(DockerOptions, PluginKeys) {
  struct Case {
    const char* name;
    const char* yaml;
    Options given;
    std::string socket;
    platform::Duration interval;
  };
  const Options defaults;
  Options custom;
  custom.docker_socket = "/run/other.sock";
  custom.poll_interval = 10s;
  const Case cases[] = {
      {"no keys", "name: x\n", defaults, "/var/run/docker.sock", 30s},
      {"socket key while the option is at its default", "plugin: {docker_socket: /run/d.sock}\n", defaults,
       "/run/d.sock", 30s},
      {"the option wins over the socket key", "plugin: {docker_socket: /run/d.sock}\n", custom, "/run/other.sock",
       10s},
      {"an empty socket key is ignored", "plugin: {docker_socket: ''}\n", defaults, "/var/run/docker.sock", 30s},
      {"a socket key of another kind is ignored", "plugin: {docker_socket: 7}\n", defaults, "/var/run/docker.sock",
       30s},
      {"the interval key wins over the option", "plugin: {poll_interval: 1m}\n", custom, "/run/other.sock", 60s},
      {"an interval that does not parse is ignored", "plugin: {poll_interval: soon}\n", custom, "/run/other.sock",
       10s},
      {"a bare number is no duration", "plugin: {poll_interval: 5}\n", custom, "/run/other.sock", 10s},
  };
  for (const auto& c : cases) {
    Options o = c.given;
    ApplyPluginKeys(Config(c.yaml), o);
    EXPECT_EQ(o.docker_socket, c.socket) << c.name;
    EXPECT_EQ(o.poll_interval, platform::Duration(c.interval)) << c.name;
  }
  Options zero;
  zero.poll_interval = platform::Duration();
  EXPECT_FALSE(CheckOptions(zero));
  EXPECT_TRUE(CheckOptions(defaults));
}

TEST(DockerOptions, HelpAndBanner) {
  pluginsdk::Frame frame(Info());
  Options o;
  DefineOptions(frame.Options(), o);
  auto out = frame.Parse({"-poll-interval", "45s", "-help"}, [&] { return HelpText(frame); });
  ASSERT_TRUE(out.exit_status);
  EXPECT_EQ(*out.exit_status, 0);
  EXPECT_TRUE(out.out.starts_with("Vembrio Agent - Docker Plugin v1.0.0\n")) << out.out;
  EXPECT_NE(out.out.find("Docker daemon socket path"), std::string::npos);
  EXPECT_NE(out.out.find("CONFIGURATION:"), std::string::npos);
  EXPECT_EQ(BannerLines(o), "Docker socket: /var/run/docker.sock\nPoll interval: 45s\n");
}

TEST(DockerList, DecodeNamesAndIds) {
  auto list = DecodeContainerList(
      R"([{"Id":"0123456789abcdef","Names":["/web","/alias"],"Image":"nginx:1","State":"running","Extra":1},)"
      R"({"id":"abc","Names":null}])");
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "0123456789abcdef");
  EXPECT_EQ(ContainerName((*list)[0]), "web");
  EXPECT_EQ((*list)[0].Image, "nginx:1");
  EXPECT_EQ(ContainerName((*list)[1]), "");
  EXPECT_EQ(ShortID((*list)[0].ID), "0123456789ab");
  EXPECT_EQ(ShortID("abc"), "abc");
  for (const char* bad : {"{}", "[1]", R"([{"Id":5}])", R"([{"Names":"web"}])", "[{"}) {
    EXPECT_FALSE(DecodeContainerList(bad)) << bad;
  }
}

TEST(DockerList, Urls) {
  EXPECT_EQ(ListURL("http://localhost"),
            "http://localhost/v1.43/containers/json?filters=%7B%22status%22%3A%5B%22running%22%5D%7D");
  EXPECT_EQ(FollowURL("http://localhost", "abc123", 1700000000),
            "http://localhost/v1.43/containers/abc123/logs?follow=true&stdout=true&stderr=true&since=1700000000"
            "&timestamps=true");
  EXPECT_EQ(FollowURL("http://h", "../x?y=1#", 5),
            "http://h/v1.43/containers/..%2Fx%3Fy%3D1%23/logs?follow=true&stdout=true&stderr=true&since=5"
            "&timestamps=true")
      << "an ID from the engine never reaches another path";
}

TEST(DockerEntry, Vocabulary) {
  struct Case {
    const char* name;
    const char* yaml;
    FollowTarget target;
    StreamKind stream;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"all keys",
       "name: x\n",
       {"0123456789abcdef0", "web", "nginx"},
       StreamKind::kStderr,
       {{"source_type", "plugin"}, {"source_name", "docker"}, {"container_id", "0123456789abcdef0"},
        {"container_name", "web"}, {"image", "nginx"}, {"stream", "stderr"}}},
      {"empty values are left out; labels replace and empty labels are skipped",
       "logging: {labels: {stream: relabelled, env: prod, gone: ''}}\n",
       {"abc", "", ""},
       StreamKind::kStdout,
       {{"source_type", "plugin"}, {"source_name", "docker"}, {"container_id", "abc"}, {"stream", "relabelled"},
        {"env", "prod"}}},
  };
  for (const auto& c : cases) {
    auto e = BuildEntry(Config(c.yaml), c.target, c.stream, "text");
    EXPECT_EQ(e.Metadata, c.want) << c.name;
    EXPECT_EQ(e.Source, "docker");
    EXPECT_EQ(e.PayloadType, "container");
    EXPECT_EQ(e.EntryType, pluginsdk::TypeLog);
    EXPECT_EQ(e.LogLevel, pluginsdk::LevelInfo);
    EXPECT_TRUE(e.Validate());
  }
}

// ------------------------------------------------------------ end to end

constexpr const char* kWebID = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A fake agent (the real intake server with a recording handler), the
// reconnecting client to it, and an engine stand-in whose container list the
// test changes between polls.
class DockerCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent_.Ready());
    dir_ = agent_.Dir();
    client_ = std::make_unique<SdkClient>(agent_.Client());

    engine_ = std::make_unique<EngineStub>(dir_ + "/engine.sock", [this](const auto& r, auto& conn, const auto& stop) {
      Serve(r, conn, stop);
    });
    ASSERT_TRUE(engine_->Start());
  }

  void TearDown() override {
    collector_.reset();
    engine_->Stop();
  }

  void SetList(std::string json) {
    std::lock_guard g(mu_);
    list_ = std::move(json);
  }

  DockerCollector& Collector(const char* yaml = "logging: {verbose: true, labels: {env: test}}\n") {
    CollectorSettings s;
    s.docker_socket = dir_ + "/engine.sock";
    s.poll_interval = 20ms;
    s.print = [this](std::string_view l) {
      std::lock_guard g(mu_);
      printed_ += l;
    };
    s.log = [this](std::string_view l) {
      std::lock_guard g(mu_);
      logged_.emplace_back(l);
    };
    collector_ = std::make_unique<DockerCollector>(Config(yaml), *client_, std::move(s));
    return *collector_;
  }

  std::vector<std::string> Logged() {
    std::lock_guard g(mu_);
    return logged_;
  }
  std::string Printed() {
    std::lock_guard g(mu_);
    return printed_;
  }
  int Follows(std::string_view id) {
    int n = 0;
    for (const auto& t : engine_->Targets()) {
      if (t.starts_with("/v1.43/containers/" + std::string(id) + "/logs?")) ++n;
    }
    return n;
  }

  void Serve(const EngineStub::Request& r, platform::Conn& conn, const std::atomic<bool>& stop) {
    auto send = [&](std::string_view s) { (void)conn.WriteAll(s, 2s); };
    if (r.target.starts_with("/v1.43/containers/json?")) {
      std::string list;
      {
        std::lock_guard g(mu_);
        list = list_;
      }
      send(EngineStub::Head(200) + list);
      return;
    }
    if (r.target.starts_with(std::string("/v1.43/containers/") + kWebID + "/logs?")) {
      send(EngineStub::Head(200, "application/vnd.docker.multiplexed-stream"));
      send(Frame(1, "  2024-01-01T00:00:00Z hello\n"));
      send(Frame(0, ""));
      send(Frame(1, " \n\t "));
      send(Frame(2, "2024-01-01T00:00:01Z oops"));
      send(std::string(Frame(1, std::string(1048577, 'z'))));
      send(Frame(1, "after the big one"));
      return;  // the stream ends at a frame boundary
    }
    if (r.target.starts_with("/v1.43/containers/gone/logs?")) {
      send(EngineStub::Head(404) + "{\"message\":\"No such container: gone\"}");
      return;
    }
    if (r.target.starts_with("/v1.43/containers/held/logs?")) {
      send(EngineStub::Head(200));
      send(Frame(1, "held line"));
      EngineStub::HoldOpen(conn, stop);
      return;
    }
    if (r.target.starts_with("/v1.43/containers/cut/logs?")) {
      send(EngineStub::Head(200));
      send(Frame(1, "whole").append(Frame(1, "partial").substr(0, 11)));
      return;
    }
    send(EngineStub::Head(500) + "unexpected");
  }

  pluginsdk::testing::FakeAgent agent_;  // first in, last out: the others use it
  std::string dir_;
  std::unique_ptr<SdkClient> client_;
  std::unique_ptr<EngineStub> engine_;
  std::unique_ptr<DockerCollector> collector_;
  std::mutex mu_;
  std::string list_ = "[]";
  std::string printed_;
  std::vector<std::string> logged_;
};

TEST_F(DockerCollectorTest, FramesBecomeEntries) {
  SetList(std::string(R"([{"Id":")") + kWebID + R"(","Names":["/web"],"Image":"nginx:1","State":"running"}])");
  auto& c = Collector();
  const auto before = platform::UnixSeconds(platform::Now());
  ASSERT_TRUE(c.refreshContainers(platform::Context::Background()));
  ASSERT_TRUE(WaitUntil([&] { return agent_.Entries().size() >= 3; }));

  auto got = agent_.Entries();
  ASSERT_EQ(got.size(), 3u);
  const std::string want_payloads[] = {"2024-01-01T00:00:00Z hello", "2024-01-01T00:00:01Z oops",
                                       "after the big one"};
  const std::string want_streams[] = {"stdout", "stderr", "stdout"};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Payload, want_payloads[i]);
    EXPECT_EQ(got[i].Source, "docker");
    EXPECT_EQ(got[i].PayloadType, "container");
    EXPECT_EQ(got[i].EntryType, 1);
    EXPECT_EQ(got[i].LogLevel, 7);
    EXPECT_EQ(got[i].Metadata, (std::map<std::string, std::string>{{"source_type", "plugin"},
                                                                    {"source_name", "docker"},
                                                                    {"container_id", kWebID},
                                                                    {"container_name", "web"},
                                                                    {"image", "nginx:1"},
                                                                    {"stream", want_streams[i]},
                                                                    {"env", "test"}}));
  }
  const auto targets = engine_->Targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], "/v1.43/containers/json?filters=%7B%22status%22%3A%5B%22running%22%5D%7D");
  const std::string prefix = std::string("/v1.43/containers/") + kWebID +
                             "/logs?follow=true&stdout=true&stderr=true&since=";
  ASSERT_TRUE(targets[1].starts_with(prefix)) << targets[1];
  const auto since = std::stoll(targets[1].substr(prefix.size()));
  EXPECT_GE(since, before);
  EXPECT_TRUE(targets[1].ends_with("&timestamps=true"));
  EXPECT_NE(Printed().find("Starting log follower for container 0123456789ab (web)\n"), std::string::npos);
  c.stopAll();
  EXPECT_TRUE(Logged().empty()) << "a stream that ends at a frame boundary is not logged: " << Logged().front();
}

TEST_F(DockerCollectorTest, FailuresEndOnlyTheirFollower) {
  SetList(R"([{"Id":"gone","Names":[]},{"Id":"cut","Names":["/c"]}])");
  auto& c = Collector();
  ASSERT_TRUE(c.refreshContainers(platform::Context::Background()));
  ASSERT_TRUE(WaitUntil([&] { return Logged().size() >= 2; }));
  ASSERT_TRUE(WaitUntil([&] { return agent_.Entries().size() >= 1; }));
  c.stopAll();
  auto logged = Logged();
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "Error reading log payload for cut: unexpected EOF",
                        "Failed to follow logs for gone: docker API returned status 404: "
                        "{\"message\":\"No such container: gone\"}",
                    }));
  auto got = agent_.Entries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Payload, "whole");
  EXPECT_EQ(got[0].Metadata.at("container_name"), "c");
}

TEST_F(DockerCollectorTest, FollowersTrackTheList) {
  SetList(R"([{"Id":"held","Names":["/h"]}])");
  auto& c = Collector();
  ASSERT_TRUE(c.refreshContainers(platform::Context::Background()));
  ASSERT_TRUE(WaitUntil([&] { return agent_.Entries().size() == 1 && engine_->Open() == 1; }));
  EXPECT_EQ(c.Tracked(), std::vector<std::string>{"held"});

  // Still listed and still streaming: nothing changes.
  ASSERT_TRUE(c.refreshContainers(platform::Context::Background()));
  EXPECT_EQ(Follows("held"), 1);

  // Gone from the list: the follower is cancelled (and joined) at this poll.
  SetList("[]");
  ASSERT_TRUE(c.refreshContainers(platform::Context::Background()));
  EXPECT_TRUE(c.Tracked().empty());
  EXPECT_TRUE(WaitUntil([&] { return engine_->Open() == 0; })) << "the stream's connection is closed";
  EXPECT_NE(Printed().find("Container held stopped, removing log follower\n"), std::string::npos);
  EXPECT_TRUE(Logged().empty()) << "a cancelled follower logs nothing";

  // A listing failure changes nothing.
  SetList(R"([{"Id":"held"}])");
  ASSERT_TRUE(c.refreshContainers(platform::Context::Background()));
  SetList("not json");
  auto st = c.refreshContainers(platform::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to list containers: failed to decode container list: "))
      << st.error().Message();
  EXPECT_EQ(c.Tracked(), std::vector<std::string>{"held"});
}

TEST_F(DockerCollectorTest, EndedFollowerIsStartedAgainWhileListed) {
  SetList(R"([{"Id":"gone"}])");
  auto& c = Collector();
  // The first follower is refused; a later poll that still lists the
  // container asks again instead of leaving it unwatched.
  ASSERT_TRUE(WaitUntil([&] {
    (void)c.refreshContainers(platform::Context::Background());
    return Follows("gone") >= 2;
  }));
}

TEST_F(DockerCollectorTest, RunPollsUntilStopped) {
  auto& c = Collector();
  auto [stop, cancel] = platform::Context::WithCancel(platform::Context::Background());
  std::jthread runner([&c, stop] { EXPECT_TRUE(c.Run(stop)); });
  SetList(R"([{"Id":"held"}])");
  ASSERT_TRUE(WaitUntil([&] { return agent_.Entries().size() == 1; })) << "a later poll finds the container";
  cancel();
  runner.join();
  EXPECT_TRUE(c.Tracked().empty());
  EXPECT_TRUE(Printed().ends_with("\nShutting down Docker collector...\n"));
  EXPECT_TRUE(WaitUntil([&] { return engine_->Open() == 0; }));

  // An engine that cannot be reached only gives warnings.
  engine_->Stop();
  auto [stop2, cancel2] = platform::Context::WithCancel(platform::Context::Background());
  std::jthread again([&c, stop2] { (void)c.Run(stop2); });
  ASSERT_TRUE(WaitUntil([&] { return Logged().size() >= 2; }));
  cancel2();
  again.join();
  auto logged = Logged();
  EXPECT_TRUE(logged[0].starts_with("Warning: Initial container discovery failed: failed to list containers: "
                                    "docker API request failed: "))
      << logged[0];
  EXPECT_TRUE(logged[1].starts_with("Failed to refresh container list: ")) << logged[1];
}

}  // namespace
}  // namespace vembrio::plugins::docker
