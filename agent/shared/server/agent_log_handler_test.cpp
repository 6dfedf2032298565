#include "agent/shared/server/agent_log_handler.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/shared/crypto/encryptor.hpp"
#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/time.hpp"

namespace vembrio::server {
namespace {

using models::LogEntry;
using models::LogEnvelope;

// Keeps envelopes in memory and refuses the calls whose 1-based number is in
// `refuse`, so a test can make the queue turn down chosen envelopes.
class FakeQueue final : public queue::Queue {
 public:
  std::set<int> refuse;
  bool refuseAll = false;

  platform::Status Enqueue(const LogEnvelope& env) override {
    std::lock_guard lk(mu_);
    ++calls_;
    if (refuseAll || refuse.contains(calls_)) return platform::Fail("queue is full (size: 3, limit: 3)");
    stored_.push_back(env);
    return platform::Ok();
  }
  // All or nothing, as the real store: a refused call stores none of it.
  platform::Status EnqueueBatch(std::span<const LogEnvelope> envs) override {
    std::lock_guard lk(mu_);
    const int first = calls_ + 1;
    calls_ += static_cast<int>(envs.size());
    for (int n = first; n <= calls_; ++n) {
      if (refuseAll || refuse.contains(n)) return platform::Fail("queue is full (size: 3, limit: 3)");
    }
    stored_.insert(stored_.end(), envs.begin(), envs.end());
    return platform::Ok();
  }
  std::vector<LogEnvelope> Stored() {
    std::lock_guard lk(mu_);
    return stored_;
  }

  platform::Status Clear() override { return platform::Ok(); }
  platform::Status Close() override { return platform::Ok(); }
  platform::Result<std::vector<LogEnvelope>> Dequeue(int) override { return std::vector<LogEnvelope>{}; }
  platform::Result<std::vector<LogEnvelope>> DequeueWithContext(const platform::Context&, int) override {
    return std::vector<LogEnvelope>{};
  }
  platform::Status Ack(std::span<const int64_t>) override { return platform::Ok(); }
  platform::Status Release(std::span<const LogEnvelope>, platform::Time) override { return platform::Ok(); }
  queue::QueueStats GetStats() override { return {}; }
  bool IsFull() override { return false; }
  int64_t Size() override {
    std::lock_guard lk(mu_);
    return static_cast<int64_t>(stored_.size());
  }

 private:
  std::mutex mu_;
  int calls_ = 0;
  std::vector<LogEnvelope> stored_;
};

std::shared_ptr<const crypto::LogEncryptor> GoodEncryptor() {
  return crypto::NewLogEncryptor(std::vector<uint8_t>(32, 0x42), "key-1");
}
// Sealing refuses a 5-byte key, which stands for any sealing failure.
std::shared_ptr<const crypto::LogEncryptor> BrokenEncryptor() {
  return crypto::NewLogEncryptor(std::vector<uint8_t>(5, 0x42), "key-1");
}

LogEntry Entry(std::string payload) {
  LogEntry e;
  e.Payload = std::move(payload);
  e.EntryType = 1;
  e.Source = "test";
  e.LogLevel = 7;
  e.PayloadType = "generic";
  return e;
}

struct Fixture {
  std::shared_ptr<FakeQueue> queue = std::make_shared<FakeQueue>();
  std::shared_ptr<AgentLogHandler> handler;
  explicit Fixture(std::shared_ptr<const crypto::LogEncryptor> enc,
                   std::map<std::string, std::string> tags = {}) {
    handler = NewAgentLogHandler(queue, std::move(enc), "host-a", std::move(tags), logger::NewNoopLogger());
  }
};

TEST(AgentLogHandler, RefusesUntilAnEncryptorIsSetThenQueues) {
  Fixture f(nullptr);
  LogEntry e = Entry("one");
  std::vector<LogEntry> batch{Entry("a"), Entry("b")};

  auto single = f.handler->HandleLog(e, "peer");
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().Message(), "encryption not available: handshake not completed");
  EXPECT_TRUE(single.error().Is(ErrEncryptionNotAvailable()));
  auto many = f.handler->HandleBatch(batch, "peer");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), "encryption not available: handshake not completed");
  EXPECT_TRUE(f.queue->Stored().empty());

  f.handler->SetEncryptor(GoodEncryptor());
  EXPECT_TRUE(f.handler->HandleLog(e, "peer"));
  EXPECT_TRUE(f.handler->HandleBatch(batch, "peer"));
  auto stored = f.queue->Stored();
  ASSERT_EQ(stored.size(), 3u);
  for (const auto& env : stored) {
    EXPECT_EQ(env.KeyID, "key-1");
    EXPECT_EQ(env.Nonce.size(), 12u);
    EXPECT_EQ(env.EntryType, 1);
  }
}

TEST(AgentLogHandler, PayloadRecordFromEntry) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> entryMeta;
    std::map<std::string, std::string> tags;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"tag beside same-named metadata", {{"env", "a"}}, {{"env", "b"}}, {{"env", "a"}, {"tag_env", "b"}}},
      {"tag replaces tag_ metadata", {{"tag_env", "a"}}, {{"env", "b"}}, {{"tag_env", "b"}}},
      {"no metadata, no tags", {}, {}, {}},
      {"tags only", {}, {{"dc", "x"}, {"team", "y"}}, {{"tag_dc", "x"}, {"tag_team", "y"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(GoodEncryptor(), c.tags);
    LogEntry e = Entry("hello");
    e.Metadata = c.entryMeta;
    const auto p = f.handler->convertToLogPayload(e, "peer");
    EXPECT_EQ(p.Metadata, c.want);
    EXPECT_EQ(p.Version, "1.0");
    EXPECT_EQ(p.Hostname, "host-a");
    EXPECT_EQ(p.Payload, "hello");
    EXPECT_EQ(p.Source, "test");
    EXPECT_EQ(p.LogLevel, 7);
    EXPECT_EQ(p.EntryType, 1);
  }
}

TEST(AgentLogHandler, TimeBecomesUtcAndMissingFieldsAreFilled) {
  Fixture f(GoodEncryptor());
  auto parsed = platform::ParseJson(
      R"({"payload":"x","entryType":1,"source":"s","logLevel":7,"timestamp":"2024-01-02T10:00:00+02:00"})");
  ASSERT_TRUE(parsed);
  auto entry = models::LogEntryFromJson(*parsed);
  ASSERT_TRUE(entry) << entry.error().Message();
  auto p = f.handler->convertToLogPayload(*entry, "peer");
  EXPECT_EQ(platform::FormatRFC3339(p.Timestamp), "2024-01-02T08:00:00Z");
  EXPECT_EQ(p.PayloadType, "generic");

  entry->Timestamp.reset();
  const auto before = platform::Now();
  p = f.handler->convertToLogPayload(*entry, "peer");
  EXPECT_GE(p.Timestamp, before);
  EXPECT_LE(p.Timestamp, platform::Now());
}

TEST(AgentLogHandler, QueueRefusals) {
  struct Case {
    const char* name;
    std::set<int> refuse;
    bool refuseAll;
    size_t wantStored;
    std::string wantError;
  };
  const Case cases[] = {
      // Nothing of a refused batch stays queued, so sending it again cannot
      // queue its other entries twice.
      {"second refused", {2}, false, 0,
       "batch partially failed: 0/3 enqueued: queue is full (size: 3, limit: 3)"},
      {"all refused", {}, true, 0, "batch partially failed: 0/3 enqueued: queue is full (size: 3, limit: 3)"},
      {"none refused", {}, false, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(GoodEncryptor());
    f.queue->refuse = c.refuse;
    f.queue->refuseAll = c.refuseAll;
    std::vector<LogEntry> batch{Entry("a"), Entry("b"), Entry("c")};
    auto got = f.handler->HandleBatch(batch, "peer");
    EXPECT_EQ(f.queue->Stored().size(), c.wantStored);
    if (c.wantError.empty()) {
      EXPECT_TRUE(got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantError);
    }
  }

  // A single entry's refusal is the queue's own text, unchanged.
  Fixture f(GoodEncryptor());
  f.queue->refuseAll = true;
  LogEntry e = Entry("a");
  auto got = f.handler->HandleLog(e, "peer");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "queue is full (size: 3, limit: 3)");
}

TEST(AgentLogHandler, SealingFailureQueuesNothing) {
  Fixture f(BrokenEncryptor());
  LogEntry e = Entry("a");
  std::vector<LogEntry> batch{Entry("a"), Entry("b")};
  auto single = f.handler->HandleLog(e, "peer");
  ASSERT_FALSE(single);
  EXPECT_TRUE(single.error().Message().starts_with("failed to encrypt log payload: ")) << single.error().Message();
  auto many = f.handler->HandleBatch(batch, "peer");
  ASSERT_FALSE(many);
  EXPECT_TRUE(many.error().Message().starts_with("failed to encrypt log payload batch: ")) << many.error().Message();
  EXPECT_TRUE(f.queue->Stored().empty());
}

TEST(AgentLogHandler, EncryptorSwapDuringTrafficIsClean) {
  Fixture f(nullptr);
  std::atomic<int> accepted{0};
  std::vector<std::jthread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        LogEntry e = Entry("x");
        auto ok = f.handler->HandleLog(e, "peer");
        if (ok) {
          accepted.fetch_add(1);
        } else {
          EXPECT_TRUE(ok.error().Is(ErrEncryptionNotAvailable())) << ok.error().Message();
        }
      }
    });
  }
  f.handler->SetEncryptor(GoodEncryptor());
  senders.clear();
  EXPECT_EQ(static_cast<int>(f.queue->Stored().size()), accepted.load());
  for (const auto& env : f.queue->Stored()) EXPECT_EQ(env.KeyID, "key-1");
}

}  // namespace
}  // namespace vembrio::server
