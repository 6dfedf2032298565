// The collector against a real container engine started for the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "agent/plugins/docker/docker.hpp"
#include "agent/plugins/docker/real_engine.hpp"
#include "agent/shared/pluginsdk/testing/fake_agent.hpp"

namespace vembrio::plugins::docker {
namespace {

using namespace std::chrono_literals;
using pluginsdk::testing::WaitUntil;

class RealEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    engine_ = testing::RealEngine::Start(why);
    if (!engine_) GTEST_SKIP() << "no container engine here: " << why;
    ASSERT_TRUE(agent_.Ready());
    // Quick flushes, so entries reach the agent as they are made.
    pluginsdk::BatchConfig batching = pluginsdk::DefaultBatchConfig();
    batching.FlushInterval = std::chrono::milliseconds(5);
    client_ = pluginsdk::NewBatchUnixClient(agent_.SocketPath(), batching);
    sink_ = std::make_unique<logfollow::BatchSink>(*client_);
  }
  void TearDown() override {
    StopCollector();
    engine_.reset();
  }

  void StartCollector(platform::Duration poll = 100ms) {
    CollectorSettings s;
    s.docker_socket = engine_->Socket();
    s.poll_interval = poll;
    s.print = [](std::string_view) {};
    s.log = [this](std::string_view l) {
      std::lock_guard g(mu_);
      logged_.emplace_back(l);
    };
    auto cfg = pluginsdk::ParsePluginConfig("name: t\n");
    ASSERT_TRUE(cfg);
    collector_ = std::make_unique<DockerCollector>(*cfg, *sink_, std::move(s));
    auto [stop, cancel] = platform::Context::WithCancel(platform::Context::Background());
    cancel_ = cancel;
    runner_ = std::jthread([this, stop] { (void)collector_->Run(stop); });
  }
  void StopCollector() {
    if (!collector_) return;
    cancel_();
    runner_.join();
    collector_.reset();
  }

  // How many times each text (the line after its time stamp) arrived from
  // the container named `name`.
  std::map<std::string, int> Texts(const std::string& name) {
    std::map<std::string, int> out;
    for (const auto& e : agent_.Entries()) {
      if (e.Metadata.at("container_name") != name) continue;
      const auto blank = e.Payload.find(' ');
      ++out[blank == std::string::npos ? e.Payload : e.Payload.substr(blank + 1)];
    }
    return out;
  }
  size_t Count(const std::string& name) {
    size_t n = 0;
    for (const auto& [text, times] : Texts(name)) n += times;
    return n;
  }

  std::unique_ptr<testing::RealEngine> engine_;
  // As the agent is by default: requests of up to 1 MiB.
  pluginsdk::testing::FakeAgent agent_{{.max_message_size = pluginsdk::DefaultMaxBatchBytes}};
  std::unique_ptr<pluginsdk::BatchClient> client_;
  std::unique_ptr<logfollow::BatchSink> sink_;
  std::unique_ptr<DockerCollector> collector_;
  platform::CancelFunc cancel_;
  std::jthread runner_;
  std::mutex mu_;
  std::vector<std::string> logged_;
};

// A container writes its lines the moment it starts, before any poll could
// have found it; one with a terminal writes an unframed stream; a restart
// writes the same lines again, as new lines.
TEST_F(RealEngineTest, NewContainersAreReadFromTheirFirstLineAndARestartRepeatsNothing) {
  StartCollector();
  constexpr int kLines = 20;
  const std::string script = "i=1; while [ $i -le " + std::to_string(kLines) +
                             " ]; do echo line $i; i=$((i+1)); done; exec /bin/busybox sleep 600";
  auto plain = engine_->Run("plain", false, script);
  ASSERT_TRUE(plain) << plain.error().Message();
  auto tty = engine_->Run("tty", true, script);
  ASSERT_TRUE(tty) << tty.error().Message();

  ASSERT_TRUE(WaitUntil([&] { return Count("plain") >= kLines && Count("tty") >= kLines; }, 20s))
      << "plain " << Count("plain") << ", tty " << Count("tty");
  ASSERT_TRUE(engine_->Restart(*plain));
  ASSERT_TRUE(WaitUntil([&] { return Count("plain") >= 2 * kLines; }, 20s)) << Count("plain");
  StopCollector();
  ASSERT_TRUE(client_->Flush());

  const auto plain_texts = Texts("plain");
  const auto tty_texts = Texts("tty");
  for (int i = 1; i <= kLines; ++i) {
    const std::string text = "line " + std::to_string(i);
    EXPECT_EQ(plain_texts.count(text) ? plain_texts.at(text) : 0, 2) << text << ": once per run";
    EXPECT_EQ(tty_texts.count(text) ? tty_texts.at(text) : 0, 1) << text;
  }
  EXPECT_EQ(Count("plain"), 2u * kLines);
  EXPECT_EQ(Count("tty"), 1u * kLines);
  for (const auto& e : agent_.Entries()) {
    if (e.Metadata.at("container_name") == "tty") {
      EXPECT_EQ(e.Metadata.at("stream"), "stdout");
    }
  }
  std::lock_guard g(mu_);
  EXPECT_TRUE(logged_.empty()) << logged_.front();
}

// A line far longer than the engine's 16 KiB records and a burst of lines
// arrive whole and once each, with a terminal and without.
TEST_F(RealEngineTest, LongLinesAndBurstsArriveWholeAndOnce) {
  StartCollector();
  const std::string script =
      "/bin/busybox head -c 100000 /dev/zero | /bin/busybox tr '\\0' a; echo; echo after-long; "
      "i=0; while [ $i -lt 1000 ]; do echo burst $i; i=$((i+1)); done; exec /bin/busybox sleep 600";
  for (const char* name : {"plain", "tty"}) {
    auto id = engine_->Run(name, std::string_view(name) == "tty", script);
    ASSERT_TRUE(id) << id.error().Message();
  }
  ASSERT_TRUE(WaitUntil([&] { return Count("plain") >= 1002 && Count("tty") >= 1002; }, 60s))
      << "plain " << Count("plain") << ", tty " << Count("tty");
  StopCollector();
  ASSERT_TRUE(client_->Flush());
  const std::string long_text(100000, 'a');
  for (const char* name : {"plain", "tty"}) {
    SCOPED_TRACE(name);
    const auto texts = Texts(name);
    EXPECT_EQ(Count(name), 1002u);
    EXPECT_EQ(texts.count(long_text) ? texts.at(long_text) : 0, 1) << "the long line whole, once";
    EXPECT_EQ(texts.count("after-long") ? texts.at("after-long") : 0, 1);
    for (int i = 0; i < 1000; ++i) {
      const std::string t = "burst " + std::to_string(i);
      ASSERT_EQ(texts.count(t) ? texts.at(t) : 0, 1) << t;
    }
  }
  std::lock_guard g(mu_);
  EXPECT_TRUE(logged_.empty()) << logged_.front();
}

// Containers that live about a second, half of them with a terminal, under
// a poll far longer than their lives: every line of each is read once.
// VEMBRIO_SHORT_CONTAINERS sets how many (6 by default).
TEST_F(RealEngineTest, ShortLivedContainersAreReadWholeUnderALongPoll) {
  int count = 6;
  if (const char* n = std::getenv("VEMBRIO_SHORT_CONTAINERS"); n != nullptr && std::atoi(n) > 0) count = std::atoi(n);
  StartCollector(30s);
  constexpr int kLines = 10;
  const std::string script = "i=1; while [ $i -le " + std::to_string(kLines) +
                             " ]; do echo line $i; i=$((i+1)); done; /bin/busybox sleep 1";
  for (int i = 0; i < count; ++i) {
    auto id = engine_->Run("short" + std::to_string(i), i % 2 == 1, script);
    ASSERT_TRUE(id) << id.error().Message();
  }
  auto all_read = [&] {
    for (int i = 0; i < count; ++i) {
      if (Count("short" + std::to_string(i)) < kLines) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitUntil(all_read, 60s));
  StopCollector();
  ASSERT_TRUE(client_->Flush());
  for (int i = 0; i < count; ++i) {
    const std::string name = "short" + std::to_string(i);
    const auto texts = Texts(name);
    EXPECT_EQ(Count(name), static_cast<size_t>(kLines)) << name;
    for (int l = 1; l <= kLines; ++l) {
      const std::string t = "line " + std::to_string(l);
      EXPECT_EQ(texts.count(t) ? texts.at(t) : 0, 1) << name << ": " << t;
    }
  }
  std::lock_guard g(mu_);
  EXPECT_TRUE(logged_.empty()) << logged_.front();
}

}  // namespace
}  // namespace vembrio::plugins::docker
