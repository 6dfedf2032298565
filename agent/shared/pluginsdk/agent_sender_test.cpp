/*
 * Runs AgentSender against a fake agent on a real socket and compares the SendReport with what the
 * agent recorded. The fake can be told to refuse requests with a given text, which drives the
 * sender through its paths for splitting, retrying and giving up. Checking both sides matters: the
 * report alone would not reveal an entry that arrived twice or out of order.
 */
#include "agent/shared/pluginsdk/agent_sender.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/shared/pluginsdk/batch_client.hpp"
#include "agent/shared/pluginsdk/receiver.hpp"
#include "agent/shared/pluginsdk/testing/fake_agent.hpp"

namespace vembrio::pluginsdk {
namespace {

// Payloads carry their position, such as item-0 and item-1, so a test can check order as well as
// count. The prefix tells apart the items of different sends.
std::vector<LogEntry> Items(size_t n, std::string_view prefix = "item") {
  std::vector<LogEntry> out;
  for (size_t i = 0; i < n; ++i) out.push_back(NewLogEntry(fmt::format("{}-{}", prefix, i)).WithSource("test"));
  return out;
}

// The order of the members matters: sender_ takes its socket path from agent_, and is destroyed
// first, while the agent still exists. Three connections are fewer than the six threads of
// ConcurrentSendsAllArrive.
class AgentSenderTest : public ::testing::Test {
 protected:
  testing::FakeAgent agent_{{.connect_client = false, .max_message_size = DefaultMaxBatchBytes}};
  AgentSender sender_{{.socket_path = agent_.SocketPath(), .connections = 3}};
};

// 250 items fill batches of 100, 100 and 50. The order holds because Send waits for the answer to
// one batch before it sends the next.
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
  // The payload alone equals the limit, so the JSON around it takes the request over. Send refuses
  // it before any exchange with the agent.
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
  // Refusing items 2 and 5 must not split the batch around them.
  EXPECT_EQ(agent_.Handler().Batches().size(), 1u) << "one client request, one agent request";
}

TEST_F(AgentSenderTest, BatchesStayUnderTheAgentRequestLimit) {
  ASSERT_TRUE(agent_.Ready());
  std::vector<LogEntry> items;
  // Two entries come to 819,200 payload bytes and a third would make 1,228,800, over the limit of
  // 1,048,576, so the byte limit closes each batch long before the entry limit does.
  for (int i = 0; i < 5; ++i) items.push_back(NewLogEntry(std::string(400 << 10, 'a' + i)).WithSource("test"));
  auto report = sender_.Send(items);
  EXPECT_TRUE(report.AllDelivered()) << (report.unavailable ? report.unavailable->Message() : "");
  EXPECT_EQ(agent_.Entries().size(), 5u);
  EXPECT_EQ(agent_.Handler().Batches().size(), 3u);  // 2 + 2 + 1 entries of 400 KiB under 1 MiB
}

// A receiver's sender keeps to the request limit its configuration gives
// (the agent's own max_message_size), not only to the default one.
TEST(AgentSenderLimit, ReceiverSenderKeepsToTheConfiguredAgentLimit) {
  constexpr int64_t kLimit = 4096;
  testing::FakeAgent agent({.connect_client = false, .max_message_size = kLimit});
  ASSERT_TRUE(agent.Ready());
  PluginConfig config = DefaultPluginConfig();
  config.Agent.SocketPath = agent.SocketPath();
  config.Agent.MaxMessageSize = kLimit;
  auto sender = NewReceiverSender(config);
  auto items = Items(60, std::string(150, 'p'));
  auto report = sender->Send(items);
  EXPECT_TRUE(report.AllDelivered()) << (report.unavailable ? report.unavailable->Message() : "");
  EXPECT_EQ(agent.Entries().size(), 60u);
  // Each payload has at least 152 bytes, so at most 26 entries fit in 4096 and 60 entries need
  // three requests or more. With the default limit, a single request would hold them all.
  EXPECT_GT(agent.Handler().Batches().size(), 2u);
}

TEST_F(AgentSenderTest, AgentAwayOrRefusingIsUnavailableAndNothingHalfSent) {
  ASSERT_TRUE(agent_.Ready());
  // This text names no entry, so it counts against the agent and not the items. Nothing was
  // delivered yet, so Send returns without a retry.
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
  // The same sender and the same list are used again: its connections must recover by themselves
  // after the agent's restart.
  report = sender_.Send(items);
  EXPECT_TRUE(report.AllDelivered()) << (report.unavailable ? report.unavailable->Message() : "");
  EXPECT_EQ(agent_.Entries().size(), 3u) << "what was refused never arrived, the resend arrived once";
}

// A queue that fills part way through a request and frees again: the
// remainder is offered until it is taken, and nothing arrives twice.
TEST_F(AgentSenderTest, RemainderOfAPartlyTakenSendIsTriedUntilTaken) {
  ASSERT_TRUE(agent_.Ready());
  const std::string full = "failed to enqueue batch: queue is full";
  struct Case {
    const char* name;
    int accept, refuse;
    size_t items;
    bool all;
    size_t delivered;
    int refusals;
  } cases[] = {
      // SDK default batch of 512: six agent requests, the third meets a full queue.
      {"frees in time", 2, 4, 512, true, 512, 4},
      // Nothing taken yet: the client's resend doubles nothing, so no waiting.
      {"nothing taken", 0, 1, 150, false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The agent is shared by both cases and its counters keep growing, so each case compares
    // differences.
    const size_t before = agent_.Entries().size();
    const int refused_before = agent_.Handler().Refused();
    // Accepts the first number of requests, then refuses the second number. In the first case the
    // third batch is refused four times, with waits of 20, 40, 80 and 160 ms, which is 300 ms in
    // all and well inside the default 5 s. In the second case the first refusal ends the Send, and
    // the batch of 50 behind it is never offered.
    agent_.Handler().ScriptRefusals(c.accept, c.refuse, full);
    auto items = Items(c.items, c.name);
    auto report = sender_.Send(items);
    EXPECT_EQ(report.AllDelivered(), c.all);
    EXPECT_EQ(report.delivered, c.delivered);
    EXPECT_EQ(agent_.Handler().Refused() - refused_before, c.refusals);
    EXPECT_EQ(agent_.Entries().size() - before, c.delivered);
    agent_.Handler().ScriptRefusals(0, 0, "");
  }
}

// With 200 ms allowed, the waits of 20, 40 and 80 ms fit, but the next one of 160 ms would end
// near 300 ms, so Send gives up before sleeping again. The test asks only for more than one
// refusal, since a slow machine may fit in fewer.
TEST(AgentSenderRetry, RemainderGivesUpAtItsDeadline) {
  testing::FakeAgent agent{{.connect_client = false, .max_message_size = DefaultMaxBatchBytes}};
  ASSERT_TRUE(agent.Ready());
  AgentSender sender{{.socket_path = agent.SocketPath(), .retry_partial_for = std::chrono::milliseconds(200)}};
  // One batch is taken, then far more refusals follow than the time allows tries.
  agent.Handler().ScriptRefusals(1, 1 << 20, "failed to enqueue batch: queue is full");
  auto items = Items(250);
  auto report = sender.Send(items);
  ASSERT_TRUE(report.unavailable);
  EXPECT_EQ(report.delivered, 100u);
  // The first batch took positions 0 to 99, so the unsent ones start at 100.
  EXPECT_EQ(report.UnsentItems(250).front(), 100u);
  EXPECT_GT(agent.Handler().Refused(), 1) << "tried again before giving up";
}

// Refusals are read by the library's classifier: a batch over the agent's
// entry limit goes again in pieces it takes.
TEST_F(AgentSenderTest, BatchOverTheAgentsEntryLimitGoesInPieces) {
  ASSERT_TRUE(agent_.Ready());
  // The limit of 40 is read from this text. The batch of 100 is then cut into 40, 40 and 20, and
  // the single scripted refusal is used up by the time the pieces go.
  agent_.Handler().ScriptRefusals(0, 1, "batch size 100 exceeds maximum allowed size 40");
  auto items = Items(100);
  auto report = sender_.Send(items);
  EXPECT_TRUE(report.AllDelivered()) << (report.unavailable ? report.unavailable->Message() : "");
  const auto batches = agent_.Handler().Batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 40u);
  EXPECT_EQ(batches[2].size(), 20u);
  const auto got = agent_.Entries();
  ASSERT_EQ(got.size(), 100u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].Payload, fmt::format("item-{}", i));
}

// Six threads share three connections, so some must wait in Acquire for a released one. A
// connection that was not given back would in time leave the others waiting until their time-out.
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
  // Destroying a jthread joins it, so the counts below are read only after every Send has
  // returned.
  senders.clear();
  EXPECT_EQ(agent_.Entries().size(), 6u * 20u * 30u);
  // Thirty items fit in one batch, so each Send makes exactly one request and entries of different
  // callers are never merged.
  EXPECT_EQ(agent_.Handler().Batches().size(), 6u * 20u);
}

}  // namespace
}  // namespace vembrio::pluginsdk
