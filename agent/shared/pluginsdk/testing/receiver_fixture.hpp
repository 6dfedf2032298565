// A test fixture for the HTTP receivers: the receiver's sender on a fake
// agent, the receiver itself and its server on a free loopback port, its
// outage lines captured, and one request at a time to it. Everything belongs
// to the test thread.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/shared/platform/http.hpp"
#include "agent/shared/pluginsdk/agent_sender.hpp"
#include "agent/shared/pluginsdk/plugin_config.hpp"
#include "agent/shared/pluginsdk/testing/captured_log.hpp"
#include "agent/shared/pluginsdk/testing/fake_agent.hpp"

namespace vembrio::pluginsdk::testing {

// The default configuration with the entries' source and the labels.
inline PluginConfig LabelledConfig(std::string source, std::map<std::string, std::string> labels = {}) {
  auto c = DefaultPluginConfig();
  c.Source = std::move(source);
  c.Logging.Labels = std::move(labels);
  return c;
}

// The receivers' reply while the agent cannot take a batch: 503, "try again
// in 2 s", and `why` in the body. A failure names what differed.
inline ::testing::AssertionResult Unavailable(const platform::HttpResponse& r, std::string_view why) {
  const std::string body = "Agent unavailable: " + std::string(why) + "\n";
  if (r.status == 503 && r.Header("Retry-After") == "2" && r.body == body) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "status " << r.status << ", Retry-After \"" << r.Header("Retry-After")
                                       << "\", body \"" << r.body << "\"; want 503, \"2\", \"" << body << "\"";
}

// Receiver: an HttpReceiver made from (AgentSender&, PluginConfig).
template <class Receiver>
class ReceiverFixture : public ::testing::Test {
 protected:
  void Start(FakeAgent& agent, PluginConfig config) {
    sender_ = NewSender(agent);
    receiver_ = std::make_unique<Receiver>(*sender_, std::move(config));
    // An outage ends with the first request taken after it.
    receiver_->LogOutagesTo(outages_.Logger(), Duration());
    server_ = receiver_->NewServer("127.0.0.1:0");
    ASSERT_TRUE(server_->Start());
  }
  // The receiver on the fixture's own agent, which must be ready.
  void Start(PluginConfig config) {
    ASSERT_TRUE(agent_.Ready());
    Start(agent_, std::move(config));
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
  }
  platform::HttpResponse Send(const std::string& method, const std::string& path, std::string body) {
    return Request(http_, method, server_->Port(), path, std::move(body));
  }

  // One request and the reply it must get. Only the status of a 413 reply is
  // checked, not its text.
  struct Exchange {
    std::string method, path, body;
    int status;
    std::string answer;
  };
  // Sends each request in turn and checks its reply.
  void ExpectAnswers(std::span<const Exchange> exchanges) {
    for (const auto& e : exchanges) {
      auto r = Send(e.method, e.path, e.body);
      EXPECT_EQ(r.status, e.status) << e.method << " " << e.path << " " << e.body.substr(0, 40);
      if (e.status != 413) {
        EXPECT_EQ(r.body, e.answer) << e.method << " " << e.path;
      }
    }
  }

  // The receiver's outage lines ("Agent refusing: ...", "Agent taking again ...").
  std::vector<std::string> OutageLines() const { return outages_.With("Agent "); }

  // First, so that it outlives the receiver and the server that send to it.
  FakeAgent agent_{ReceiverAgentOptions()};
  CapturedLog outages_;
  platform::HttpClient http_;
  std::unique_ptr<AgentSender> sender_;
  std::unique_ptr<Receiver> receiver_;
  std::unique_ptr<platform::HttpServer> server_;
};

}  // namespace vembrio::pluginsdk::testing
