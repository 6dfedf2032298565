#include "agent/shared/worker/batch_worker.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/shared/backend/multipart_sender.hpp"
#include "agent/shared/crypto/encryptor.hpp"
#include "agent/shared/platform/json.hpp"
#include "agent/shared/queue/http_error.hpp"
#include "agent/shared/worker/capture_logger.hpp"
#include "sdk/pkg/handshake/handshake.hpp"
#include "tests/backend/backend.hpp"
#include "tests/support/temp_dir.hpp"

namespace vembrio::worker {
namespace {

using platform::Context;
using platform::Duration;
using testing::CaptureLogger;
using testsupport::TempDir;
using testing::WaitUntil;
using namespace std::chrono_literals;

constexpr const char* kKey = "worker-test-key";

// A worker running Run on its own thread until Finish.
class Running {
 public:
  explicit Running(BatchWorker& w) : worker_(w) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::jthread([this, ctx] { worker_.Run(ctx); });
  }
  ~Running() { Finish(); }
  // Stops the way the agent does: cancel the run, Stop within a deadline,
  // then wait for Run (and its drain) to return.
  void Finish() {
    if (!thread_.joinable()) return;
    cancel_();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
    worker_.Stop(ctx);
    cancel();
    thread_.join();
  }

 private:
  BatchWorker& worker_;
  platform::CancelFunc cancel_;
  std::jthread thread_;
};

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testbackend::Options o;
    o.api_key = kKey;
    backend_ = std::make_unique<testbackend::TestBackend>(o);
    ASSERT_TRUE(backend_->Start());
    auto hs = sdk::handshake::PerformHandshakeWithURL(backend_->BaseURL() + "/v1/handshake", kKey, *client_);
    ASSERT_TRUE(hs) << hs.error().Message();
    encryptor_ = crypto::NewLogEncryptor(hs->AESKey, hs->KeyUUID);
    OpenQueue();
  }
  void TearDown() override {
    if (queue_) (void)queue_->Close();
  }

  void OpenQueue() {
    queue::Config cfg;
    cfg.QueueSize = 0;
    cfg.SQLite.emplace();
    cfg.SQLite->DatabasePath = dir_.File("queue.db");
    auto q = queue::NewQueue(cfg);
    ASSERT_TRUE(q) << q.error().Message();
    queue_ = std::move(*q);
  }
  void ReopenQueue() {
    ASSERT_TRUE(queue_->Close());
    queue_.reset();
    OpenQueue();
  }

  // Sealed under the agreed key, or under `with`.
  models::LogEnvelope Seal(const std::string& text, const crypto::LogEncryptor* with = nullptr) {
    models::LogPayload p;
    p.Version = "1.0";
    p.Payload = text;
    p.Source = "test";
    p.LogLevel = 7;
    p.PayloadType = "generic";
    p.Timestamp = platform::Now();
    p.EntryType = 1;
    auto env = (with != nullptr ? with : encryptor_.get())->EncryptLogPayload(p);
    EXPECT_TRUE(env);
    return *env;
  }
  void Fill(int n, const std::string& prefix = "entry-") {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(queue_->Enqueue(Seal(prefix + std::to_string(i))));
  }

  std::shared_ptr<backend::MultipartSender> Sender(std::string url = "") {
    backend::MultipartSenderConfig c;
    c.IngestURL = url.empty() ? backend_->BaseURL() + "/v1/ingest" : url;
    c.APIKey = kKey;
    c.HTTPClient = client_;
    c.MaxRetries = 1;
    c.RetryDelay = 1ms;
    c.Logger = log_;
    return backend::NewMultipartSender(c);
  }
  BatchWorkerConfig Quick() {
    BatchWorkerConfig c;
    c.BatchSize = 10;
    c.FlushInterval = 10ms;
    c.MaxBatchWait = 50ms;
    c.MaxBatchRetries = 3;
    c.InitialDelay = 5ms;
    c.MaxDelay = 20ms;
    c.MonitorInterval = 10ms;
    c.DrainTimeout = 2s;
    // The first delivery after a failure ends the outage in the log.
    c.OutageQuiet = std::chrono::nanoseconds(1);
    c.Logger = log_;
    return c;
  }
  std::unique_ptr<BatchWorker> Worker(BatchWorkerConfig cfg, std::shared_ptr<BatchSender> sender) {
    auto w = NewBatchWorker(std::move(cfg), *queue_, std::move(sender));
    EXPECT_TRUE(w);
    return std::move(*w);
  }

  // How often the backend opened each payload text.
  std::map<std::string, int> Delivered() const {
    std::map<std::string, int> out;
    for (const auto& line : backend_->Payloads()) {
      auto doc = platform::ParseJson(line);
      if (doc && doc->is_object()) out[std::string(doc->as_object().at("payload").as_string())]++;
    }
    return out;
  }
  size_t Remaining() {
    auto rows = queue_->Dequeue(1000);
    EXPECT_TRUE(rows);
    return rows ? rows->size() : 0;
  }

  TempDir dir_;
  std::shared_ptr<platform::HttpClient> client_ = std::make_shared<platform::HttpClient>();
  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
  std::unique_ptr<testbackend::TestBackend> backend_;
  std::shared_ptr<crypto::LogEncryptor> encryptor_;
  std::unique_ptr<queue::Queue> queue_;
};

TEST(BatchWorkerConfigTest, Defaults) {
  struct Case {
    std::string name;
    std::optional<BatchWorkerConfig> in;
    int batch;
    Duration flush, wait;
    int retries;
    Duration initial, max;
  };
  BatchWorkerConfig zero;
  BatchWorkerConfig negative;
  negative.BatchSize = -1;
  negative.FlushInterval = -1s;
  negative.InitialDelay = -1s;
  const Case cases[] = {
      {"no record", std::nullopt, 500, 5s, 30s, 5, 1s, 30s},
      // Delays stay as given and are read when used.
      {"zero record", zero, 500, 5s, 30s, 5, 0s, 0s},
      {"negative", negative, 500, 5s, 30s, 5, -1s, 0s},
  };
  struct NoSender : BatchSender {
    platform::Result<std::optional<models::BatchIngestResponse>> SendBatch(const Context&,
                                                                          std::vector<models::LogEnvelope>&) override {
      return std::nullopt;
    }
  };
  TempDir dir;
  queue::Config qc;
  qc.SQLite.emplace();
  qc.SQLite->DatabasePath = dir.File("q.db");
  auto q = queue::NewQueue(qc);
  ASSERT_TRUE(q);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = NewBatchWorker(c.in, **q, std::make_shared<NoSender>());
    ASSERT_TRUE(w);
    const auto& cfg = (*w)->Config();
    EXPECT_EQ(cfg.BatchSize, c.batch);
    EXPECT_EQ(cfg.FlushInterval, c.flush);
    EXPECT_EQ(cfg.MaxBatchWait, c.wait);
    EXPECT_EQ(cfg.MaxBatchRetries, c.retries);
    EXPECT_EQ(cfg.InitialDelay, c.initial);
    EXPECT_EQ(cfg.MaxDelay, c.max);
  }
  (void)(*q)->Close();
}

// A batch the backend refuses (400) k times is given back with its retry
// count raised each time and delivered exactly once; past the limit it is
// dropped with a WARN. A backend that is overloaded (503) is waited out
// however long it lasts: that never counts against the entries.
TEST_F(WorkerTest, FailedBatchRetriedThenDeliveredOnce) {
  struct Case {
    int status;
    int failures;  // failed deliveries before the backend takes the batch
    bool delivered;
  };
  const Case cases[] = {{0, 0, true}, {400, 2, true}, {400, 3, true}, {400, 4, false},  // MaxBatchRetries 3
                        {503, 12, true}};
  constexpr int kEntries = 5;
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " x" << c.failures);
    backend_->Reset();
    log_ = std::make_shared<CaptureLogger>();
    const std::string prefix = "r" + std::to_string(round++) + "-";
    Fill(kEntries, prefix);
    // A 503 is retried once by the sender itself: two requests per delivery.
    const bool transient = c.status >= 500;
    if (c.failures > 0) backend_->FailNext(c.status, (transient ? 2 : 1) * c.failures, "/v1/ingest");
    auto w = Worker(Quick(), Sender());
    {
      Running run(*w);
      if (c.delivered) {
        // Acknowledged, not merely received: a stop before the reply arrives
        // cuts the request off and the batch is (rightly) sent again.
        ASSERT_TRUE(WaitUntil([&] { return w->Stats().LogsSent >= kEntries; }));
      } else {
        ASSERT_TRUE(WaitUntil([&] { return log_->Count("Dropping entry after") >= kEntries; }));
      }
    }
    auto got = Delivered();
    for (int i = 0; i < kEntries; ++i) {
      EXPECT_EQ(got[prefix + std::to_string(i)], c.delivered ? 1 : 0) << i;
    }
    // Every failed batch has its line, but only the first of a minute at
    // WARN (and, for a backend that is not taking batches, the 2nd, 4th and
    // 8th in a row); the run is one episode, begun at the first failed
    // request with its reason and ended by the delivery.
    const size_t permanent = transient ? 0 : c.failures, overloaded = transient ? c.failures : 0;
    EXPECT_EQ(log_->Count("[BATCH] Failed to send batch of 5 entries"), permanent);
    EXPECT_EQ(log_->Count("WARN [BATCH] Failed to send batch of 5 entries"), std::min<size_t>(permanent, 1));
    EXPECT_EQ(log_->Count("[BATCH] Backend not taking batches (attempt "), overloaded);
    EXPECT_EQ(log_->Count("WARN [BATCH] Backend not taking batches (attempt "), overloaded == 12 ? 4u : 0u);
    EXPECT_EQ(log_->Has("WARN [BATCH] Backend not taking batches (attempt 8)"), overloaded == 12);
    EXPECT_EQ(log_->Count("ERROR [BATCH] [Batch] Send failed: HTTP "), c.failures > 0 ? 1u : 0u);
    EXPECT_EQ(log_->Count(fmt::format("WARN [BATCH] Backend refusing: HTTP {}: ", c.status)), c.failures > 0 ? 1u : 0u);
    EXPECT_EQ(log_->Count("INFO [BATCH] Backend taking again after "), c.failures > 0 && c.delivered ? 1u : 0u);
    EXPECT_EQ(log_->Count("WARN [BATCH] Dropping entry after 4 retries (max: 3)"), c.delivered ? 0u : 5u);
    EXPECT_EQ(w->Stats().Errors, static_cast<uint64_t>(c.failures + (c.delivered ? 0 : kEntries)));
    EXPECT_EQ(w->Stats().LogsSent, c.delivered ? 5u : 0u);
    // Nothing left behind, also after the store is opened again.
    EXPECT_EQ(queue_->Size(), 0);
    ReopenQueue();
    EXPECT_EQ(Remaining(), 0u);
  }
}

// A stop while the backend keeps failing costs no entry and no retry; a new
// worker over the reopened queue delivers everything.
TEST_F(WorkerTest, StopDuringFailingDeliveryThenRestart) {
  constexpr int kEntries = 25;
  Fill(kEntries);
  backend_->FailNext(503, -1, "/v1/ingest");
  {
    auto cfg = Quick();
    cfg.MaxBatchRetries = 1;  // a stop counted as a failure would drop entries
    cfg.DrainTimeout = 300ms;
    backend::MultipartSenderConfig sc;
    sc.IngestURL = backend_->BaseURL() + "/v1/ingest";
    sc.APIKey = kKey;
    sc.HTTPClient = client_;
    sc.MaxRetries = 1000;
    sc.RetryDelay = 20ms;
    sc.Logger = log_;
    auto w = Worker(cfg, backend::NewMultipartSender(sc));
    Running run(*w);
    ASSERT_TRUE(WaitUntil([&] { return backend_->GetStats().injected_failures >= 3; }));
    run.Finish();
    EXPECT_EQ(w->Stats().LogsSent, 0u);
  }
  EXPECT_EQ(backend_->GetStats().entries, 0);
  EXPECT_EQ(log_->Count("Dropping entry"), 0u);

  ReopenQueue();
  backend_->FailNext(0, 0);
  auto w = Worker(Quick(), Sender());
  {
    Running run(*w);
    ASSERT_TRUE(WaitUntil([&] { return w->Stats().LogsSent >= kEntries; }));
  }
  auto got = Delivered();
  ASSERT_EQ(got.size(), static_cast<size_t>(kEntries));
  for (const auto& [payload, n] : got) EXPECT_EQ(n, 1) << payload;
  EXPECT_EQ(queue_->Size(), 0);
}

// A stop lets the request in flight finish within its deadline, so a batch
// the backend is already taking is acknowledged and never sent twice; past
// the deadline the request is aborted and the batch stays in the queue.
TEST_F(WorkerTest, StopWaitsForTheDeliveryInFlightUntilItsDeadline) {
  struct Case {
    const char* name;
    Duration backendDelay;
    Duration stopTimeout;
    bool delivered;
  };
  const Case cases[] = {
      {"finishes within the deadline", 400ms, 5s, true},
      {"cut off at the deadline", 4s, 300ms, false},
  };
  constexpr int kEntries = 5;
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->Reset();
    log_ = std::make_shared<CaptureLogger>();
    const std::string prefix = "s" + std::to_string(round++) + "-";
    Fill(kEntries, prefix);
    backend_->SetDelay(c.backendDelay);
    auto w = Worker(Quick(), Sender());
    auto [runCtx, cancelRun] = Context::WithCancel(Context::Background());
    std::jthread run([&w, ctx = runCtx] { w->Run(ctx); });
    // Counted on arrival, before the backend's delay: the request is in flight.
    ASSERT_TRUE(WaitUntil([&] { return backend_->GetStats().requests >= 1; }));

    const auto started = std::chrono::steady_clock::now();
    auto [stopCtx, cancelStop] = Context::WithTimeout(Context::Background(), c.stopTimeout);
    w->Stop(stopCtx);
    const auto took = std::chrono::steady_clock::now() - started;
    cancelStop();
    cancelRun();
    run.join();
    backend_->SetDelay(0ms);

    if (c.delivered) {
      EXPECT_EQ(w->Stats().LogsSent, static_cast<uint64_t>(kEntries));
      EXPECT_EQ(backend_->GetStats().ingest_requests, 1);
      auto got = Delivered();
      for (int i = 0; i < kEntries; ++i) EXPECT_EQ(got[prefix + std::to_string(i)], 1) << i;
      EXPECT_FALSE(log_->Has("Stop deadline reached"));
    } else {
      // Well before the backend would have answered.
      EXPECT_LT(took, c.stopTimeout.Chrono() + 1500ms);
      EXPECT_EQ(w->Stats().LogsSent, 0u);
      EXPECT_TRUE(log_->Has("WARN [BATCH] Stop deadline reached"));
    }
    // Acknowledged before the queue closes, or still owed with its retry count untouched.
    ReopenQueue();
    auto rows = queue_->Dequeue(100);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), c.delivered ? 0u : static_cast<size_t>(kEntries));
    for (const auto& r : *rows) EXPECT_EQ(r.Retries, 0);
    if (!rows->empty()) {
      std::vector<int64_t> ids;
      for (const auto& r : *rows) ids.push_back(r.QueueID);
      ASSERT_TRUE(queue_->Ack(ids));
    }
  }
}

// Full batches are taken ahead while one is in flight. Whatever ends that
// request early, the batch taken ahead goes back unchanged: every entry is
// delivered once, and only the batch that failed carries a raised retry count.
TEST_F(WorkerTest, BatchTakenAheadGoesBackWhenDeliveryStops) {
  // Fails or holds its first call; records the retry count of every entry it delivers.
  class ScriptedSender : public BatchSender {
   public:
    explicit ScriptedSender(bool holdFirst) : holdFirst_(holdFirst) {}
    platform::Result<std::optional<models::BatchIngestResponse>> SendBatch(
        const Context& ctx, std::vector<models::LogEnvelope>& batch) override {
      std::unique_lock lock(mu_);
      if (calls_++ == 0) {
        for (const auto& env : batch) first_.push_back(env.QueueID);
        // A refusal of the entries themselves, which raises their count.
        if (!holdFirst_) {
          return platform::Fail(platform::Error::WithDetail("HTTP 400: refused", SendFailure{FailureClass::kPermanent, {}}));
        }
        held_ = true;
        lock.unlock();
        ctx.Wait();
        return platform::Fail(*ctx.Err());
      }
      for (const auto& env : batch) delivered_[env.QueueID].push_back(env.Retries);
      return std::nullopt;
    }
    bool Held() {
      std::lock_guard lock(mu_);
      return held_;
    }
    std::vector<int64_t> First() {
      std::lock_guard lock(mu_);
      return first_;
    }
    std::map<int64_t, std::vector<int64_t>> Delivered() {
      std::lock_guard lock(mu_);
      return delivered_;
    }

   private:
    const bool holdFirst_;
    std::mutex mu_;
    int calls_ = 0;
    bool held_ = false;
    std::vector<int64_t> first_;
    std::map<int64_t, std::vector<int64_t>> delivered_;  // id -> retry count at each delivery
  };
  struct Case {
    const char* name;
    bool holdFirst;  // else the first request fails
    uint64_t errors;
    int64_t firstRetries;  // of the first batch's entries when delivered
  };
  const Case cases[] = {{"failure", false, 1, 1}, {"stop", true, 0, 0}};
  constexpr int kEntries = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fill(kEntries);
    auto sender = std::make_shared<ScriptedSender>(c.holdFirst);
    auto w = Worker(Quick(), sender);
    {
      Running run(*w);
      if (c.holdFirst) {
        // The batch in flight and the one taken ahead are both out of the count.
        ASSERT_TRUE(WaitUntil([&] { return sender->Held() && queue_->Size() == kEntries - 20; }));
      } else {
        ASSERT_TRUE(WaitUntil([&] { return w->Stats().LogsSent >= kEntries; }));
      }
    }  // a stop, then the drain delivers the rest
    const auto first = sender->First();
    ASSERT_EQ(first.size(), 10u);
    const auto delivered = sender->Delivered();
    ASSERT_EQ(delivered.size(), static_cast<size_t>(kEntries));
    for (const auto& [id, retries] : delivered) {
      const bool inFirst = std::find(first.begin(), first.end(), id) != first.end();
      EXPECT_EQ(retries, std::vector<int64_t>{inFirst ? c.firstRetries : 0}) << id;
    }
    EXPECT_EQ(w->Stats().Errors, c.errors);
    EXPECT_EQ(w->Stats().LogsSent, static_cast<uint64_t>(kEntries));
    EXPECT_EQ(queue_->Size(), 0);
    ReopenQueue();
    EXPECT_EQ(Remaining(), 0u);
  }
}

// While a backlog drains, the next batch is taken and the last one
// acknowledged during the request in flight, yet requests still go out one
// at a time and batches reach the backend in the order taken, each once.
TEST_F(WorkerTest, BacklogGoesOutOneRequestAtATimeInOrder) {
  class OrderSender : public BatchSender {
   public:
    platform::Result<std::optional<models::BatchIngestResponse>> SendBatch(
        const Context&, std::vector<models::LogEnvelope>& batch) override {
      {
        std::lock_guard lock(mu_);
        maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
      }
      std::this_thread::yield();  // leaves room for a second request, were there one
      std::lock_guard lock(mu_);
      for (const auto& env : batch) ids_.push_back(env.QueueID);
      --inFlight_;
      return std::nullopt;
    }
    std::mutex mu_;
    int inFlight_ = 0;
    int maxInFlight_ = 0;
    std::vector<int64_t> ids_;
  };
  constexpr int kEntries = 60;
  Fill(kEntries);
  auto sender = std::make_shared<OrderSender>();
  auto w = Worker(Quick(), sender);
  {
    Running run(*w);
    ASSERT_TRUE(WaitUntil([&] { return w->Stats().LogsSent >= kEntries; }));
  }
  std::lock_guard lock(sender->mu_);
  EXPECT_EQ(sender->maxInFlight_, 1);
  ASSERT_EQ(sender->ids_.size(), static_cast<size_t>(kEntries));
  EXPECT_TRUE(std::ranges::is_sorted(sender->ids_));
  EXPECT_EQ(std::ranges::adjacent_find(sender->ids_), sender->ids_.end());
  ReopenQueue();
  EXPECT_EQ(Remaining(), 0u);
}

// With a full batch in the table the monitor starts delivery at once, long
// before the flush interval.
TEST_F(WorkerTest, MonitorFlushesFullTable) {
  auto cfg = Quick();
  cfg.FlushInterval = std::chrono::hours(1);
  Fill(cfg.BatchSize);
  auto w = Worker(cfg, Sender());
  Running run(*w);
  ASSERT_TRUE(WaitUntil([&] { return w->Stats().LogsSent >= 10; }));
  EXPECT_TRUE(log_->Has("DEBUG [BATCH] [Batch] Immediate flush triggered (batch full)"));
  // The count is read again after the signal, when the loop may already have taken the rows.
  EXPECT_TRUE(log_->Has("DEBUG [BATCH] [Batch] Queue full ("));
  EXPECT_FALSE(log_->Has("Timer triggered"));
}

TEST_F(WorkerTest, DrainsTableOnShutdown) {
  auto cfg = Quick();
  cfg.FlushInterval = std::chrono::hours(1);
  cfg.BatchSize = 100;
  Fill(30);
  auto w = Worker(cfg, Sender());
  {
    Running run(*w);
    ASSERT_TRUE(WaitUntil([&] { return log_->Has("Starting batch worker"); }));
  }
  EXPECT_EQ(backend_->GetStats().entries, 30);
  EXPECT_TRUE(log_->Has("INFO [BATCH] Flushed 30 entries during shutdown"));
  EXPECT_TRUE(log_->Has("INFO [BATCH] Batch worker stopped"));
  EXPECT_EQ(queue_->Size(), 0);
}

// Without an address there is nowhere to send: entries wait, retries untouched.
// The operator learns that the backend cannot be reached, and why, from the
// first failed request, while the sender's own retries still run.
TEST_F(WorkerTest, UnreachableBackendIsLoggedAtTheFirstFailedSend) {
  ASSERT_TRUE(backend_->SetDown(true));
  Fill(5);
  backend::MultipartSenderConfig sc;
  sc.IngestURL = backend_->BaseURL() + "/v1/ingest";
  sc.APIKey = kKey;
  sc.HTTPClient = client_;
  sc.MaxRetries = 10;
  sc.RetryDelay = std::chrono::hours(1);  // the retries would outlast the test by far
  sc.Logger = log_;
  auto w = Worker(Quick(), backend::NewMultipartSender(sc));
  Running run(*w);
  ASSERT_TRUE(WaitUntil([&] { return log_->Has("WARN [BATCH] Backend refusing: request failed: "); }));
  // The worker has not yet heard of a failed batch: the sender is waiting
  // for its second try.
  EXPECT_EQ(w->Stats().Errors, 0u);
  EXPECT_FALSE(log_->Has("[Batch] Send failed"));
  run.Finish();
  const auto lines = log_->Lines();
  const auto begin = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("WARN [BATCH] Backend refusing: request failed: ");
  });
  ASSERT_NE(begin, lines.end());
  EXPECT_TRUE(begin->ends_with("; 0 still queued")) << *begin;  // the five are taken, in flight
  EXPECT_EQ(log_->Count("Backend refusing"), 1u);
}

// Two minutes without a backend (on a driven clock: every reading moves it
// on by a quarter second) are one episode: its cause at once, a summary a
// minute, a line about failed batches a minute, and its end with the totals.
TEST_F(WorkerTest, OutageOfTwoMinutesIsOneEpisode) {
  ASSERT_TRUE(backend_->SetDown(true));
  constexpr int kEntries = 30;
  Fill(kEntries);
  std::atomic<int64_t> ticks{0};
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto cfg = Quick();
  cfg.Now = [&] { return t0 + ticks.fetch_add(1) * std::chrono::milliseconds(250); };
  auto sender = Sender();  // one retry of its own per batch
  auto w = Worker(cfg, sender);
  Running run(*w);
  // Two summaries: two minutes have passed on the driven clock.
  ASSERT_TRUE(WaitUntil([&] { return log_->Count("WARN [BATCH] Backend still refusing: ") >= 2; },
                        std::chrono::seconds(60)));
  const size_t linesInOutage = log_->Lines().size();
  ASSERT_TRUE(backend_->SetDown(false));
  ASSERT_TRUE(WaitUntil([&] { return w->Stats().LogsSent >= kEntries; }, std::chrono::seconds(30)));
  ASSERT_TRUE(WaitUntil([&] { return log_->Has("INFO [BATCH] Backend taking again after "); }));
  run.Finish();

  const auto lines = log_->Lines();
  std::string loud;
  size_t count = 0;
  for (size_t i = 0; i < linesInOutage; ++i) {
    const auto& l = lines[i];
    if (l.starts_with("WARN ") || l.starts_with("ERROR ") || (l.starts_with("INFO ") && l.find("Backend") != std::string::npos)) {
      loud += l + "\n";
      ++count;
    }
  }
  const double minutes = static_cast<double>(ticks.load()) * 0.25 / 60;
  EXPECT_LE(static_cast<double>(count), 20 * minutes) << loud;
  EXPECT_LE(count, 25u) << loud;
  EXPECT_EQ(log_->Count("WARN [BATCH] Backend refusing: request failed: "), 1u) << loud;
  EXPECT_EQ(log_->Count("WARN [BATCH] Backend still refusing: "), 2u) << loud;
  EXPECT_LE(log_->Count("ERROR [BATCH] [Batch] Send failed: "), 3u) << loud;
  EXPECT_GE(log_->Count("DEBUG [BATCH] [Batch] Send failed: "), 10u);  // still there, for whoever looks
  EXPECT_EQ(log_->Count("INFO [BATCH] Backend taking again after "), 1u);
  EXPECT_EQ(Delivered().size(), static_cast<size_t>(kEntries));
}

// A backend that fails a request now and then and takes the next (on a
// driven clock, a second a turn) is one outage in the log: its beginning,
// and its end once requests have gone through for the quiet period, also
// while nothing more is sent.
TEST_F(WorkerTest, FailuresBetweenDeliveriesAreOneEpisode) {
  std::atomic<int> seconds{0};
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto cfg = Quick();
  cfg.OutageQuiet = 5s;
  cfg.Now = [&] { return t0 + std::chrono::seconds(seconds.load()); };
  auto w = Worker(cfg, Sender());
  Running run(*w);
  constexpr int kTurns = 10;
  for (int i = 0; i < kTurns; ++i) {
    // One failed request; the sender's own retry delivers the batch.
    backend_->FailNext(503, 1, "/v1/ingest");
    Fill(1, "turn" + std::to_string(i) + "-");
    ASSERT_TRUE(WaitUntil([&] { return w->Stats().LogsSent >= static_cast<uint64_t>(i + 1); })) << i;
    seconds += 1;
  }
  EXPECT_EQ(log_->Count("WARN [BATCH] Backend refusing: "), 1u);
  EXPECT_EQ(log_->Count("Backend taking again"), 0u);
  seconds += 5;
  ASSERT_TRUE(WaitUntil([&] { return log_->Has("INFO [BATCH] Backend taking again after "); }));
  run.Finish();
  EXPECT_EQ(log_->Count("WARN [BATCH] Backend refusing: "), 1u);
  EXPECT_EQ(log_->Count("INFO [BATCH] Backend taking again after 15s: 10 refused in all"), 1u)
      << ::testing::PrintToString(log_->Lines());
  EXPECT_EQ(Delivered().size(), static_cast<size_t>(kTurns));
}

TEST_F(WorkerTest, OfflineLeavesEntriesQueued) {
  Fill(12);
  auto w = Worker(Quick(), Sender("/v1/ingest"));
  {
    Running run(*w);
    ASSERT_TRUE(WaitUntil([&] { return log_->Has("No backend address or API key"); }));
  }
  EXPECT_EQ(backend_->GetStats().ingest_requests, 0);
  EXPECT_EQ(queue_->Size(), 12);
  EXPECT_EQ(w->Stats().Errors, 0u);
  auto rows = queue_->Dequeue(100);
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) EXPECT_EQ(r.Retries, 0);
}

// Entries the backend refuses one by one in a successful reply are reported
// and count as refusals: sent again up to the limit, then dropped; the rest
// is delivered once.
TEST_F(WorkerTest, RefusedEntriesCountTowardTheLimit) {
  Fill(2);
  auto bad = Seal("bad");
  bad.Payload[0] ^= 1;  // the backend cannot open the part and refuses it
  ASSERT_TRUE(queue_->Enqueue(bad));
  auto w = Worker(Quick(), Sender());
  {
    Running run(*w);
    ASSERT_TRUE(WaitUntil([&] { return log_->Count("Dropping entry after 4 retries (max: 3)") == 1; }));
  }
  EXPECT_TRUE(log_->Has("WARN [BATCH] Backend refused 1 of 3 entries in the batch (first: index 2: "));
  EXPECT_EQ(backend_->GetStats().ingest_requests, 4);
  auto got = Delivered();
  EXPECT_EQ(got["entry-0"], 1);
  EXPECT_EQ(got["entry-1"], 1);
  EXPECT_EQ(queue_->Size(), 0);
}

// The backend forgot the key: parts refused for it go back uncounted, a new
// key is asked for, and once one is agreed they are sealed again under it
// and delivered. Parts under a key this process never held are dropped.
TEST_F(WorkerTest, UnknownKeyIsAgreedAgainAndQueuedEntriesResealed) {
  auto keys = std::make_shared<crypto::KeyRing>();
  keys->SetCurrent(encryptor_);
  Fill(3, "held-");
  auto stranger = crypto::NewLogEncryptor(std::vector<uint8_t>(32, 9), "never-held");
  ASSERT_TRUE(queue_->Enqueue(Seal("stranger", stranger.get())));
  backend_->ForgetKeys();

  std::mutex mu;
  std::vector<std::string> refused;
  auto cfg = Quick();
  cfg.MaxBatchRetries = 1;  // a counted refusal would drop the held entries
  cfg.Keys = keys;
  cfg.OnKeyRefused = [&](const std::string& id) {
    std::lock_guard lk(mu);
    refused.push_back(id);
  };
  auto w = Worker(cfg, Sender());
  Running run(*w);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return !refused.empty();
  }));
  EXPECT_EQ(refused.front(), encryptor_->KeyID());
  EXPECT_TRUE(WaitUntil([&] { return log_->Has("ERROR [BATCH] Dropping 1 entries sealed under a key"); }));
  // What the core does on the request: no key until a new one is agreed.
  ASSERT_TRUE(keys->Retire(encryptor_->KeyID()));
  auto hs = sdk::handshake::PerformHandshakeWithURL(backend_->BaseURL() + "/v1/handshake", kKey, *client_);
  ASSERT_TRUE(hs) << hs.error().Message();
  keys->SetCurrent(crypto::NewLogEncryptor(hs->AESKey, hs->KeyUUID));

  ASSERT_TRUE(WaitUntil([&] { return Delivered().size() == 3; }));
  for (const auto& [payload, n] : Delivered()) EXPECT_EQ(n, 1) << payload;
  EXPECT_TRUE(log_->Has("INFO [BATCH] Sealed 3 queued entries again under the current key"));
  EXPECT_EQ(log_->Count("Dropping entry after"), 0u);
}

TEST_F(WorkerTest, SecondRunOnlyWarns) {
  auto w = Worker(Quick(), Sender());
  Running run(*w);
  // A timer line means the first Run holds the worker.
  ASSERT_TRUE(WaitUntil([&] { return log_->Has("[Batch] Timer triggered"); }));
  w->Run(Context::Background());
  EXPECT_TRUE(log_->Has("INFO [BATCH] Starting batch worker (server_batch_size=10, flush_interval=10ms)"));
  EXPECT_TRUE(log_->Has("WARN [BATCH] Batch worker already running"));
}

}  // namespace
}  // namespace vembrio::worker
