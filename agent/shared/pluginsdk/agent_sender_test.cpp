#include "agent/shared/pluginsdk/agent_sender.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/shared/pluginsdk/batch_client.hpp"
#include "agent/shared/pluginsdk/testing/fake_agent.hpp"

namespace vembrio::pluginsdk {
namespace {

std::vector<LogEntry> Items(size_t n, std::string_view prefix = "item") {
  std::vector<LogEntry> out;
  for (size_t i = 0; i < n; ++i) out.push_back(NewLogEntry(fmt::format("{}-{}", prefix, i)).WithSource("test"));
  return out;
}

class AgentSenderTest : public ::testing::Test {
 protected:
  testing::FakeAgent agent_{{.connect_client = false, .max_message_size = DefaultMaxBatchBytes}};
  AgentSender sender_{{.socket_path = agent_.SocketPath(), .connections = 3}};
};

TEST_F(AgentSenderTest, SplitsIntoBatchesOfAtMostHundredInOrder) {
  ASSERT_TRUE(agent_.Ready());
  auto items = Items(250);
  auto report = sender_.Send(items);
  EXPECT_TRUE(report.AllDelivered());
  EXPECT_EQ(report.delivered, 250u);
  const auto batches = agent_.Handler().Batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 100u);
  EXPECT_EQ(batches[2].size(), 50u);
  EXPECT_TRUE(agent_.Handler().Singles().empty());
  const auto got = agent_.Entries();
  ASSERT_EQ(got.size(), 250u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].Payload, fmt::format("item-{}", i));
}

TEST_F(AgentSenderTest, ItemsRefusedAloneLeaveTheOthersGoing) {
  ASSERT_TRUE(agent_.Ready());
  auto items = Items(10);
  items[2].Payload = std::string(DefaultMaxBatchBytes, 'x');  // can never fit one request
  items[5].Source.clear();                                     // invalid
  auto report = sender_.Send(items);
  EXPECT_FALSE(report.unavailable);
  EXPECT_EQ(report.delivered, 8u);
  ASSERT_EQ(report.refused.size(), 2u);
  EXPECT_EQ(report.refused[0].first, 2u);
  EXPECT_NE(report.refused[0].second.find("too large"), std::string::npos) << report.refused[0].second;
  EXPECT_EQ(report.refused[1].first, 5u);
  EXPECT_EQ(agent_.Entries().size(), 8u);
  EXPECT_EQ(agent_.Handler().Batches().size(), 1u) << "one client request, one agent request";
}

TEST_F(AgentSenderTest, BatchesStayUnderTheAgentRequestLimit) {
  ASSERT_TRUE(agent_.Ready());
  std::vector<LogEntry> items;
  for (int i = 0; i < 5; ++i) items.push_back(NewLogEntry(std::string(400 << 10, 'a' + i)).WithSource("test"));
  auto report = sender_.Send(items);
  EXPECT_TRUE(report.AllDelivered()) << (report.unavailable ? report.unavailable->Message() : "");
  EXPECT_EQ(agent_.Entries().size(), 5u);
  EXPECT_EQ(agent_.Handler().Batches().size(), 3u);  // 2 + 2 + 1 entries of 400 KiB under 1 MiB
}

TEST_F(AgentSenderTest, AgentAwayOrRefusingIsUnavailableAndNothingHalfSent) {
  ASSERT_TRUE(agent_.Ready());
  agent_.Handler().RefuseWith("failed to enqueue batch: queue is full");
  auto items = Items(3);
  auto report = sender_.Send(items);
  ASSERT_TRUE(report.unavailable);
  EXPECT_EQ(report.Unsent(3), 3u);
  agent_.Handler().RefuseWith("");

  agent_.Stop();
  items = Items(3);
  report = sender_.Send(items);
  ASSERT_TRUE(report.unavailable);
  EXPECT_EQ(report.delivered, 0u);

  ASSERT_TRUE(agent_.Start());
  report = sender_.Send(items);
  EXPECT_TRUE(report.AllDelivered()) << (report.unavailable ? report.unavailable->Message() : "");
  EXPECT_EQ(agent_.Entries().size(), 3u) << "what was refused never arrived, the resend arrived once";
}

TEST_F(AgentSenderTest, ConcurrentSendsAllArrive) {
  ASSERT_TRUE(agent_.Ready());
  std::vector<std::jthread> senders;
  for (int t = 0; t < 6; ++t) {
    senders.emplace_back([this, t] {
      for (int r = 0; r < 20; ++r) {
        auto items = Items(30, fmt::format("t{}-r{}", t, r));
        EXPECT_TRUE(sender_.Send(items).AllDelivered());
      }
    });
  }
  senders.clear();
  EXPECT_EQ(agent_.Entries().size(), 6u * 20u * 30u);
  EXPECT_EQ(agent_.Handler().Batches().size(), 6u * 20u);
}

}  // namespace
}  // namespace vembrio::pluginsdk
