// How the worker settles a batch for each answer of its sender: acknowledged
// when taken, waited out when the way to the backend fails, counted and in
// the end dropped when the backend refuses the entries. Driven through a
// fake sender, so each outcome is chosen rather than provoked over HTTP.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/shared/worker/batch_worker.hpp"
#include "agent/shared/worker/testing/fake_sender.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace vembrio::worker {
namespace {

using namespace std::chrono_literals;
using Answer = testing::FakeSender::Answer;
using testsupport::WaitUntil;

constexpr int kEntries = 5;
constexpr int kMaxRetries = 3;

models::LogEnvelope Envelope(int i) {
  models::LogEnvelope env;
  env.Timestamp = platform::Now();
  env.EntryType = 1;
  env.PayloadType = 1;
  const std::string text = "entry-" + std::to_string(i);
  env.Payload.assign(text.begin(), text.end());
  env.Nonce.assign(12, 0x07);
  env.KeyID = "key-1";
  env.CreatedAt = env.Timestamp;
  return env;
}

struct Case {
  const char* name;
  Answer first;   // the sender's answer to the first `times` calls
  int times;
  Answer then;    // its answer afterwards
  bool delivered;  // every entry acknowledged once the run settles
  size_t dropped;  // entries dropped after too many refusals
  size_t left;     // entries still queued after the stop
};

TEST(BatchSettlementTest, EachAnswerSettlesTheBatch) {
  const Case cases[] = {
      {"taken at once", Answer::kTaken, 0, Answer::kTaken, true, 0, 0},
      {"backend away, then back", Answer::kTransient, 6, Answer::kTaken, true, 0, 0},
      {"refused up to the limit, then taken", Answer::kPermanent, kMaxRetries, Answer::kTaken, true, 0, 0},
      {"refused past the limit", Answer::kPermanent, kMaxRetries + 1, Answer::kTaken, false, kEntries, 0},
      {"backend away throughout", Answer::kTransient, 0, Answer::kTransient, false, 0, kEntries},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    queue::Config qc = queue::DefaultConfig();
    qc.QueueSize = 0;
    qc.SQLite->DatabasePath = dir.File("queue.db");
    auto q = queue::NewQueue(qc);
    ASSERT_TRUE(q) << q.error().Message();
    for (int i = 0; i < kEntries; ++i) ASSERT_TRUE((*q)->Enqueue(Envelope(i)));

    auto sender = std::make_shared<testing::FakeSender>();
    sender->AnswerNext(c.first, c.times);
    sender->AnswerAlways(c.then);
    auto log = std::make_shared<testsupport::CaptureLogger>();
    BatchWorkerConfig cfg;
    cfg.BatchSize = 10;
    cfg.FlushInterval = 10ms;
    cfg.MaxBatchWait = 50ms;
    cfg.MaxBatchRetries = kMaxRetries;
    cfg.InitialDelay = 2ms;
    cfg.MaxDelay = 10ms;
    cfg.MonitorInterval = 10ms;
    cfg.DrainTimeout = 200ms;
    cfg.Logger = log;
    auto w = NewBatchWorker(cfg, **q, sender);
    ASSERT_TRUE(w);

    auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
    std::jthread run([&w, ctx] { (*w)->Run(ctx); });
    if (c.delivered) {
      EXPECT_TRUE(WaitUntil([&] { return (*w)->Stats().LogsSent >= kEntries; }));
    } else if (c.dropped > 0) {
      EXPECT_TRUE(log->WaitFor("Dropping entry after", c.dropped));
    } else {
      EXPECT_TRUE(WaitUntil([&] { return sender->Calls() >= 4; }));
    }
    cancel();
    auto [stopCtx, stopCancel] = platform::Context::WithTimeout(platform::Context::Background(), 5s);
    (*w)->Stop(stopCtx);
    stopCancel();
    run.join();

    EXPECT_EQ((*w)->Stats().LogsSent, c.delivered ? static_cast<uint64_t>(kEntries) : 0u);
    EXPECT_EQ(log->Count("Dropping entry after"), c.dropped);
    // Every call carried the whole batch: the worker never splits or loses
    // entries between tries.
    for (const auto& batch : sender->Batches()) EXPECT_EQ(batch.size(), static_cast<size_t>(kEntries));
    EXPECT_EQ((*q)->Size(), static_cast<int64_t>(c.left));
    EXPECT_TRUE((*q)->Close());
  }
}

}  // namespace
}  // namespace vembrio::worker
