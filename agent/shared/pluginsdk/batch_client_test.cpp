#include "agent/shared/pluginsdk/batch_client.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/shared/platform/json.hpp"
#include "agent/shared/pluginsdk/test_peer.hpp"

namespace vembrio::pluginsdk {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedPeer;
using testing::WaitUntil;

LogEntry Entry(std::string payload) { return NewLogEntry(std::move(payload)).WithSource("test"); }

// Entries per request line, in arrival order.
std::vector<size_t> Sizes(const std::vector<std::string>& lines) {
  std::vector<size_t> out;
  for (const auto& l : lines) {
    auto v = platform::ParseJson(l);
    const auto* o = v ? v->if_object() : nullptr;
    if (o && o->contains("entries")) {
      out.push_back(o->at("entries").as_array().size());
    } else {
      out.push_back(0);  // a single-entry request
    }
  }
  return out;
}

class BatchClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = testing::TempDir() + "/agent.sock";
    peer_ = std::make_unique<ScriptedPeer>(path_, [this](const std::string&, int) -> std::optional<std::string> {
      if (refuse_) return std::string(R"({"error":"nope","status":"error"})");
      return std::string(R"({"status":"ok"})");
    });
    ASSERT_TRUE(peer_->Start());
  }
  std::unique_ptr<BatchClient> Make(BatchConfig bc) {
    Config c = DefaultConfig();
    c.Address = path_;
    c.RetryDelay = 10ms;
    return NewBatchClient(std::make_unique<Client>(c), bc);
  }
  static BatchConfig Manual(int64_t size) {
    BatchConfig bc = DefaultBatchConfig();
    bc.MaxBatchSize = size;
    bc.AutoFlush = false;
    return bc;
  }
  std::string path_;
  std::atomic<bool> refuse_{false};
  std::unique_ptr<ScriptedPeer> peer_;
};

TEST_F(BatchClientTest, FullBatchGoesOutInTheCallersTask) {
  auto client = Make(DefaultBatchConfig());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(client->SendLogEntry(Entry("e" + std::to_string(i))));
  EXPECT_EQ(Sizes(peer_->Lines()), (std::vector<size_t>{10})) << "sent before the tenth call returned";
}

TEST_F(BatchClientTest, SizeIsClampedToWhatTheAgentAccepts) {
  struct Case {
    int64_t configured;
    int entries;
    std::vector<size_t> requests;  // after a final Flush
  };
  const Case cases[] = {
      {500, 250, {100, 100, 50}},
      {0, 3, {1, 1, 1}},
      {-4, 2, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    const size_t before = peer_->Lines().size();
    auto client = Make(Manual(c.configured));
    for (int i = 0; i < c.entries; ++i) ASSERT_TRUE(client->SendLogEntry(Entry("x")));
    ASSERT_TRUE(client->Flush());
    auto lines = peer_->Lines();
    EXPECT_EQ(Sizes({lines.begin() + static_cast<long>(before), lines.end()}), c.requests);
  }
}

TEST_F(BatchClientTest, RequestsStayWithinTheByteLimit) {
  BatchConfig bc = Manual(100);
  bc.MaxBatchBytes = 4096;
  auto client = Make(bc);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(client->SendLogEntry(Entry(std::string(300, 'a' + i % 26))));
  ASSERT_TRUE(client->Flush());
  size_t total = 0;
  for (const auto& l : peer_->Lines()) {
    EXPECT_LE(l.size(), 4096u);
    total += Sizes({l})[0];
  }
  EXPECT_EQ(total, 40u);
  EXPECT_GT(peer_->Lines().size(), 1u);
}

TEST_F(BatchClientTest, InvalidEntryIsRefusedAloneAtAdd) {
  auto client = Make(Manual(3));
  ASSERT_TRUE(client->SendLogEntry(Entry("a")));
  auto st = client->SendLogEntry(NewLogEntry("no source"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid log entry: source field is required and cannot be empty");
  ASSERT_TRUE(client->SendLogEntry(Entry("b")));
  ASSERT_TRUE(client->SendLogEntry(Entry("c")));
  EXPECT_EQ(Sizes(peer_->Lines()), (std::vector<size_t>{3}));
}

TEST_F(BatchClientTest, TimerSendsALoneEntryAgainAfterAQuietPeriod) {
  BatchConfig bc = DefaultBatchConfig();
  bc.FlushInterval = 50ms;
  auto client = Make(bc);
  ASSERT_TRUE(client->SendLogEntry(Entry("first")));
  ASSERT_TRUE(WaitUntil([&] { return peer_->Lines().size() == 1; }));
  std::this_thread::sleep_for(120ms);  // quiet: the timer re-arms with nothing to send
  ASSERT_TRUE(client->SendLogEntry(Entry("second")));
  ASSERT_TRUE(WaitUntil([&] { return peer_->Lines().size() == 2; }));
  EXPECT_EQ(Sizes(peer_->Lines()), (std::vector<size_t>{1, 1}));
}

TEST_F(BatchClientTest, FailedBatchIsDroppedAndReported) {
  auto client = Make(Manual(2));
  refuse_ = true;
  ASSERT_TRUE(client->SendLogEntry(Entry("a")));
  auto st = client->SendLogEntry(Entry("b"));
  ASSERT_FALSE(st) << "the caller that completed the batch learns of the failure";
  EXPECT_EQ(st.error().Message(), "server rejected: nope");
  refuse_ = false;
  ASSERT_TRUE(client->SendLogEntry(Entry("c")));
  ASSERT_TRUE(client->Flush());
  auto lines = peer_->Lines();
  ASSERT_EQ(lines.size(), 2u) << "a refused batch is not sent again";
  EXPECT_NE(lines[1].find("\"c\""), std::string::npos);
  EXPECT_EQ(lines[1].find("\"a\""), std::string::npos) << "the next batch holds only newer entries";
}

TEST_F(BatchClientTest, CloseSendsPendingThenEntriesGoAlone) {
  auto client = Make(DefaultBatchConfig());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->SendLogEntry(Entry("p")));
  ASSERT_TRUE(client->Close());
  ASSERT_TRUE(client->SendLogEntry(Entry("after")));
  EXPECT_EQ(Sizes(peer_->Lines()), (std::vector<size_t>{3, 0}));
}

}  // namespace
}  // namespace vembrio::pluginsdk
