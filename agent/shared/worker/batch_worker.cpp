#include "agent/shared/worker/batch_worker.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>


namespace vembrio::worker {

using models::LogEnvelope;
using platform::Context;
using platform::Duration;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDefaultBatchSize = 500;
constexpr Duration kDefaultFlushInterval = std::chrono::seconds(5);
constexpr Duration kDefaultMaxBatchWait = std::chrono::seconds(30);
constexpr int kDefaultMaxBatchRetries = 5;
constexpr Duration kDefaultInitialDelay = std::chrono::seconds(1);
constexpr Duration kDefaultMaxDelay = std::chrono::seconds(30);
constexpr Duration kDefaultMonitorInterval = std::chrono::milliseconds(100);
constexpr Duration kDefaultDrainTimeout = std::chrono::seconds(30);
constexpr Duration kDefaultTaskWaitTimeout = std::chrono::seconds(10);
constexpr double kJitterMax = 0.25;
// How long a stop past its deadline waits for the cut-off request to hand its
// batch back; the abort itself takes a few milliseconds.
constexpr Duration kCutOffGrace = std::chrono::milliseconds(500);
// Lines about single failed batches at their own level at most this often;
// the outage episode counts the rest.
constexpr auto kLoudFailureEvery = std::chrono::minutes(1);

bool ctxEnded(const platform::Error& err) {
  return err.Is(platform::ErrDeadlineExceeded()) || err.Is(platform::ErrCanceled());
}

}  // namespace

// Runs one request at a time on a thread kept for the whole run: a thread
// started per request cost more than the request's own bookkeeping.
class BatchWorker::UploadThread {
 public:
  UploadThread() : thread_([this](std::stop_token stop) { loop(stop); }) {}

  // Hands `job` to the thread; the one before must have been waited for.
  void Start(std::function<void()> job) {
    std::lock_guard lock(mu_);
    job_ = std::move(job);
    done_ = false;
    cv_.notify_all();
  }
  // Returns once the job last started has run.
  void Wait() {
    std::unique_lock lock(mu_);
    doneCv_.wait(lock, [&] { return done_; });
  }

 private:
  void loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!cv_.wait(lock, stop, [&] { return job_ != nullptr; })) return;
      auto job = std::move(job_);
      job_ = nullptr;
      lock.unlock();
      job();
      lock.lock();
      done_ = true;
      doneCv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable doneCv_;
  std::function<void()> job_;
  bool done_ = true;
  std::jthread thread_;  // last: it starts once the members above exist, and ends before they go
};

BatchWorkerConfig DefaultBatchWorkerConfig() {
  BatchWorkerConfig c;
  c.BatchSize = kDefaultBatchSize;
  c.FlushInterval = kDefaultFlushInterval;
  c.MaxBatchWait = kDefaultMaxBatchWait;
  c.MaxBatchRetries = kDefaultMaxBatchRetries;
  c.InitialDelay = kDefaultInitialDelay;
  c.MaxDelay = kDefaultMaxDelay;
  return c;
}

BatchWorker::BatchWorker(BatchWorkerConfig config, queue::Queue& queue, std::shared_ptr<BatchSender> sender)
    : config_(std::move(config)), queue_(queue), sender_(std::move(sender)) {
  if (config_.BatchSize <= 0) config_.BatchSize = kDefaultBatchSize;
  if (config_.FlushInterval <= Duration()) config_.FlushInterval = kDefaultFlushInterval;
  if (config_.MaxBatchWait <= Duration()) config_.MaxBatchWait = kDefaultMaxBatchWait;
  if (config_.MaxBatchRetries <= 0) config_.MaxBatchRetries = kDefaultMaxBatchRetries;
  if (config_.MonitorInterval <= Duration()) config_.MonitorInterval = kDefaultMonitorInterval;
  if (config_.DrainTimeout <= Duration()) config_.DrainTimeout = kDefaultDrainTimeout;
  if (config_.TaskWaitTimeout <= Duration()) config_.TaskWaitTimeout = kDefaultTaskWaitTimeout;
  if (config_.OutageQuiet <= Duration()) config_.OutageQuiet = Duration(logger::QuietBeforeEnd);
  auto base = config_.Logger ? config_.Logger : logger::GetGlobalLogger();
  log_ = base->WithPrefix("BATCH");
  jitter_ = common::NewJitter({common::JitterType::EqualJitter, kJitterMax, 0});
  // A backend that fails some requests and takes the next is one outage,
  // not a beginning and an end per failed request.
  outage_ = std::make_unique<logger::Episode>(log_, "Backend", std::chrono::minutes(1), config_.OutageQuiet.Chrono());
}

BatchWorker::~BatchWorker() = default;

platform::Result<std::unique_ptr<BatchWorker>> NewBatchWorker(std::optional<BatchWorkerConfig> config,
                                                              queue::Queue& queue,
                                                              std::shared_ptr<BatchSender> sender) {
  return std::make_unique<BatchWorker>(config ? std::move(*config) : DefaultBatchWorkerConfig(), queue,
                                       std::move(sender));
}

BatchWorkerStats BatchWorker::Stats() const {
  return BatchWorkerStats{batchesSent_.load(), logsSent_.load(), errors_.load()};
}

void BatchWorker::Run(const Context& ctx) {
  log_->Info("Starting batch worker (server_batch_size={}, flush_interval={})", config_.BatchSize,
             config_.FlushInterval);
  Context runCtx = Context::Background();
  {
    std::unique_lock lock(mu_);
    if (running_) {
      lock.unlock();
      log_->Warn("Batch worker already running");
      return;
    }
    running_ = true;
    auto [child, cancel] = Context::WithCancel(ctx);
    ctx_ = child;
    cancel_ = std::move(cancel);
    runCtx = child;
    std::lock_guard stopLock(stopMu_);
    runActive_ = true;
  }
  // Requests run under a context of their own: a stop ends the loop at once
  // but lets the request in flight finish within the stop's deadline, so a
  // batch the backend is already taking is not cut off and sent again.
  auto [sendCtx, cutSends] = Context::WithCancel(ctx);
  {
    std::lock_guard lock(stopMu_);
    cutOff_ = cutSends;
  }
  {
    std::lock_guard lock(wakeMu_);
    flushPending_ = false;
    runEnded_ = false;
  }
  // Registered outside wakeMu_: the callback takes it, and runs at once on
  // this thread when the context has already ended.
  const uint64_t onDone = runCtx.OnDone([this] {
    std::lock_guard lock(wakeMu_);
    runEnded_ = true;
    wakeCv_.notify_all();
  });

  wg_.Add(1);
  std::jthread monitor([this, runCtx] {
    queueMonitor(runCtx);
    wg_.Done();
  });

  UploadThread uploads;  // joined when Run returns
  const auto interval = config_.FlushInterval.Chrono();
  auto nextTick = Clock::now() + interval;
  bool tickPending = false;
  for (;;) {
    {
      std::shared_lock lock(mu_);
      if (!ctx_) break;  // Stop has already finished with this run
    }
    // Done() also notices a passed deadline of a parent and fires onDone.
    runCtx.Done();
    auto wakeAt = tickPending ? Clock::now() : nextTick;
    if (auto deadline = runCtx.Deadline()) wakeAt = std::min(wakeAt, *deadline);

    bool ended = false;
    bool flush = false;
    {
      std::unique_lock lock(wakeMu_);
      wakeCv_.wait_until(lock, wakeAt, [&] { return flushPending_ || runEnded_; });
      ended = runEnded_;
      flush = !ended && flushPending_;
      if (flush) flushPending_ = false;
    }
    if (ended || runCtx.Done()) {
      log_->Debug("Context cancelled, flushing remaining entries");
      break;
    }
    if (flush) {
      log_->Debug("[Batch] Immediate flush triggered (batch full)");
      processBatches(runCtx, sendCtx, uploads);
      nextTick = Clock::now() + interval;
      tickPending = false;
      continue;
    }
    if (!tickPending && Clock::now() < nextTick) continue;
    log_->Debug("[Batch] Timer triggered, processing batch");
    if (!tickPending) nextTick += interval;
    tickPending = false;
    processBatches(runCtx, sendCtx, uploads);
    // A ticker keeps its beat: one tick that fell due during the batch is
    // served next, any further ones are skipped.
    const auto now = Clock::now();
    if (nextTick <= now) {
      tickPending = true;
      nextTick += ((now - nextTick) / interval + 1) * interval;
    }
  }

  // Whether the run context ended or Stop got here first, what is still in
  // the table is offered once more before the worker goes idle.
  platform::CancelFunc cancelDrain;
  if (auto drainCtx = drainContext(cancelDrain)) flushRemaining(*drainCtx);
  {
    std::lock_guard lock(stopMu_);
    cutOff_ = nullptr;
  }
  if (cancelDrain) cancelDrain();
  cutSends();

  {
    std::unique_lock lock(mu_);
    running_ = false;
    if (cancel_) cancel_();
  }
  if (wg_.WaitFor(config_.TaskWaitTimeout)) {
    log_->Info("All batch worker tasks stopped");
  } else {
    log_->Warn("Timed out waiting for batch worker tasks to stop");
  }
  monitor.join();
  runCtx.RemoveOnDone(onDone);
  log_->Info("Batch worker stopped");
  {
    std::lock_guard lock(stopMu_);
    runActive_ = false;
    cutOffDone_ = false;
    noDrain_ = false;
    stopDeadline_.reset();
  }
  stopCv_.notify_all();
}

std::optional<Context> BatchWorker::drainContext(platform::CancelFunc& cancel) {
  std::lock_guard lock(stopMu_);
  if (cutOffDone_ || noDrain_) return std::nullopt;
  auto deadline = Clock::now() + config_.DrainTimeout.Chrono();
  if (stopDeadline_ && *stopDeadline_ < deadline) deadline = *stopDeadline_;
  auto [ctx, c] = Context::WithDeadline(Context::Background(), deadline);
  cancel = c;
  cutOff_ = c;
  return ctx;
}

bool BatchWorker::waitRunEnded(const Context& ctx) {
  bool ctxEnded = false;
  const uint64_t hook = ctx.OnDone([this, &ctxEnded] {
    {
      std::lock_guard lock(stopMu_);
      ctxEnded = true;
    }
    stopCv_.notify_all();
  });
  std::unique_lock lock(stopMu_);
  const auto over = [&] { return !runActive_ || ctxEnded; };
  if (auto deadline = ctx.Deadline()) {
    stopCv_.wait_until(lock, *deadline, over);
  } else {
    stopCv_.wait(lock, over);
  }
  const bool finished = !runActive_;
  lock.unlock();
  ctx.RemoveOnDone(hook);
  return finished;
}

void BatchWorker::Stop(const Context& ctx) { stop(ctx, true); }

void BatchWorker::HandOver(const Context& ctx) { stop(ctx, false); }

void BatchWorker::stop(const Context& ctx, bool drain) {
  log_->Info("Stopping batch worker");
  {
    std::lock_guard lock(stopMu_);
    if (!drain) noDrain_ = true;
    const auto deadline = ctx.Deadline();
    if (deadline && (!stopDeadline_ || *deadline < *stopDeadline_)) stopDeadline_ = deadline;
  }
  {
    std::unique_lock lock(mu_);
    running_ = false;
    if (cancel_) cancel_();
  }
  if (!waitRunEnded(ctx)) {
    log_->Warn("Stop deadline reached: cutting off the delivery in flight, its entries stay in the queue");
    {
      std::lock_guard lock(stopMu_);
      cutOffDone_ = true;
      if (cutOff_) cutOff_();
    }
    auto [grace, cancelGrace] = Context::WithTimeout(Context::Background(), kCutOffGrace);
    if (!waitRunEnded(grace)) log_->Warn("Batch worker still busy {} after its stop deadline", kCutOffGrace);
    cancelGrace();
  }
  if (wg_.Wait(ctx) || wg_.WaitFor(kCutOffGrace)) {
    log_->Info("Batch worker stopped gracefully");
  } else {
    log_->Warn("Stop timeout reached, {} tasks may still be running", -1);
  }
  std::unique_lock lock(mu_);
  cancel_ = nullptr;
  ctx_.reset();
}

void BatchWorker::queueMonitor(Context runCtx) {
  while (!runCtx.WaitFor(config_.MonitorInterval)) {
    if (outage_->Active() && lastSendOk_.load()) outage_->Taken(queued(), now());
    if (!sender_->HasBackend() || holdingOff()) continue;
    if (queue_.Size() < config_.BatchSize) continue;
    bool placed = false;
    {
      std::lock_guard lock(wakeMu_);
      if (!flushPending_) {
        flushPending_ = true;
        placed = true;
        wakeCv_.notify_all();
      }
    }
    if (placed && log_->Enabled(logger::LogLevelDebug)) {
      log_->Debug("[Batch] Queue full ({} entries), triggering immediate flush", queue_.Size());
    }
  }
}

bool BatchWorker::backendReady() {
  if (!sender_->HasBackend()) {
    if (!offlineNoted_.exchange(true)) {
      log_->Info("No backend address or API key: entries stay in the queue until the agent is online");
    }
    return false;
  }
  if (config_.Keys && !config_.Keys->Current()) {
    if (!keylessNoted_.exchange(true)) {
      log_->Info("No valid key agreed with the backend: entries stay in the queue until a key exchange succeeds");
    }
    return false;
  }
  return true;
}

bool BatchWorker::holdingOff() const { return Clock::now().time_since_epoch().count() < holdOffUntil_.load(); }

void BatchWorker::resealForCurrentKey(std::vector<LogEnvelope>& batch) {
  if (!config_.Keys) return;
  auto current = config_.Keys->Current();
  if (!current) return;
  size_t moved = 0;
  for (auto& env : batch) {
    if (env.KeyID == current->KeyID()) continue;
    // A key this process never held (one agreed before a restart) goes as it
    // is: the backend may still know it, and says so per part when not.
    auto from = config_.Keys->Find(env.KeyID);
    if (!from) continue;
    if (auto st = current->Reseal(env, *from); !st) {
      log_->Error("Cannot seal queued entry {} again under the current key: {}", env.QueueID, st.error());
      continue;
    }
    ++moved;
  }
  if (moved > 0) log_->Info("Sealed {} queued entries again under the current key {}", moved, current->KeyID());
}

void BatchWorker::holdOff(const std::vector<LogEnvelope>& batch, const platform::Error& err, bool keyFailure) {
  const int64_t attempt = outageFailures_.fetch_add(1) + 1;
  Duration delay = jitter_->ApplyJitter(backoffBase(attempt), static_cast<int>(std::min<int64_t>(attempt, 1 << 20)));
  // The backend's own wish wins over a shorter back-off, within the ceiling.
  Duration asked = FailureOf(err).RetryAfter;
  if (config_.MaxDelay > Duration() && asked > config_.MaxDelay) asked = config_.MaxDelay;
  if (asked > delay) delay = asked;
  holdOffUntil_.store((Clock::now() + delay.Chrono()).time_since_epoch().count());
  if (keyFailure) {
    log_->Warn("Backend refused the key of a batch of {} entries: they stay queued until a new key is agreed: {}",
               batch.size(), err);
  } else if (const bool minute = loud(nextBatchFailedLine_);
             minute || std::has_single_bit(static_cast<uint64_t>(attempt))) {
    // Attempts 1, 2, 4, 8...: short hold-offs show their growth early, then
    // thin out to one line a minute however short the backend's wish.
    log_->Warn("Backend not taking batches (attempt {}): {} entries stay queued, next attempt in {}: {}", attempt,
               batch.size(), delay, err);
  } else {
    log_->Debug("Backend not taking batches (attempt {}): {} entries stay queued, next attempt in {}: {}", attempt,
                batch.size(), delay, err);
  }
  if (auto st = queue_.Release(batch, platform::Now() + delay.Chrono()); !st) {
    log_->Error("Failed to give back {} entries to the queue: {}", batch.size(), st.error());
  }
}

void BatchWorker::keyRefused(const std::string& keyID) {
  if (config_.OnKeyRefused) config_.OnKeyRefused(keyID);
}

void BatchWorker::processBatches(const Context& runCtx, const Context& sendCtx, UploadThread& uploads) {
  if (!backendReady() || holdingOff()) return;
  // One upload at a time on the upload thread; the loop waits for it before
  // it settles it.
  struct Upload {
    std::vector<LogEnvelope> batch;
    std::optional<platform::Result<std::optional<models::BatchIngestResponse>>> result;
  };
  // One request at a time keeps batches reaching the backend in the order
  // taken. Taking the next batch and acknowledging the last one cost about
  // as much as the request itself, so both happen while it is in flight.
  std::unique_ptr<Upload> inFlight;
  std::unique_ptr<Upload> done;  // returned, not yet settled
  std::vector<LogEnvelope> batch = takeBatch(runCtx);
  bool more = true;  // full batches delivered so far: take the next one ahead
  for (;;) {
    if (!batch.empty() && !inFlight) {
      if (static_cast<int64_t>(batch.size()) < static_cast<int64_t>(config_.BatchSize)) more = false;
      inFlight = std::make_unique<Upload>();
      inFlight->batch = std::move(batch);
      batch.clear();
      Upload& u = *inFlight;
      resealForCurrentKey(u.batch);
      uploads.Start([this, &u, &sendCtx] { u.result.emplace(sendBatch(sendCtx, u.batch)); });
    }
    // Only taken: nothing of it is acknowledged before its own delivery,
    // and it goes back unchanged when this burst ends early.
    if (more && batch.empty() && !runCtx.Done() && queue_.Size() >= config_.BatchSize) batch = takeReady();
    // Settled in the order taken, on its own reply: acknowledged only when
    // the backend took it, re-queued or given back otherwise.
    if (done) {
      if (!settleBatch(sendCtx, done->batch, std::move(*done->result))) more = false;
      done.reset();
    }
    if (!inFlight) {
      if (batch.empty()) return;
      continue;
    }
    done = std::move(inFlight);
    uploads.Wait();
    if (!*done->result || runCtx.Done()) more = false;
    if (!more && !batch.empty()) {
      giveBack(batch);
      batch.clear();
    }
  }
}

std::vector<LogEnvelope> BatchWorker::takeBatch(const Context& runCtx) {
  const bool debug = log_->Enabled(logger::LogLevelDebug);
  log_->Debug("[Batch] Starting batch processing: max_size={}, timeout={}", config_.BatchSize,
              config_.MaxBatchWait);
  auto [waitCtx, cancelWait] = Context::WithTimeout(runCtx, config_.MaxBatchWait);
  struct CancelOnExit {
    platform::CancelFunc& fn;
    ~CancelOnExit() { fn(); }
  } cancelOnExit{cancelWait};

  if (debug) log_->Debug("[BATCH STATUS] Queue before dequeue: {} entries", queue_.Size());
  log_->Debug("[Batch] Dequeuing up to {} entries from queue", config_.BatchSize);
  auto taken = queue_.DequeueWithContext(waitCtx, config_.BatchSize);
  if (!taken) {
    if (ctxEnded(taken.error())) return {};
    log_->Error("Failed to dequeue entries: {}", taken.error());
    errors_.fetch_add(1);
    return {};
  }
  if (debug && !taken->empty()) {
    log_->Debug("[BATCH STATUS] Dequeued {} entries, queue now has {} entries", taken->size(), queue_.Size());
  }
  return std::move(*taken);
}

std::vector<LogEnvelope> BatchWorker::takeReady() {
  auto taken = queue_.Dequeue(config_.BatchSize);
  if (!taken) {
    log_->Error("Failed to dequeue entries: {}", taken.error());
    errors_.fetch_add(1);
    return {};
  }
  if (log_->Enabled(logger::LogLevelDebug) && !taken->empty()) {
    log_->Debug("[BATCH STATUS] Dequeued {} entries, queue now has {} entries", taken->size(), queue_.Size());
  }
  return std::move(*taken);
}

bool BatchWorker::settleBatch(const Context& sendCtx, std::vector<LogEnvelope>& batch,
                              platform::Result<std::optional<models::BatchIngestResponse>> sent) {
  const size_t n = batch.size();
  if (!sent) {
    if (sendCtx.Done()) {
      // Cut off by a cancellation or a stop past its deadline: not the
      // entries' fault, so their retry counts stay as they were.
      giveBack(batch);
      return false;
    }
    errors_.fetch_add(1);
    switch (FailureOf(sent.error()).Class) {
      case FailureClass::kTransient:
        holdOff(batch, sent.error(), false);
        return false;
      case FailureClass::kKeyRefused:
        if (config_.Keys) {
          if (auto current = config_.Keys->Current()) keyRefused(current->KeyID());
        }
        holdOff(batch, sent.error(), true);
        return false;
      case FailureClass::kPermanent:
        break;
    }
    if (loud(nextBatchFailedLine_)) {
      log_->Warn("Failed to send batch of {} entries: {}", n, sent.error());
    } else {
      log_->Debug("Failed to send batch of {} entries: {}", n, sent.error());
    }
    requeueEntries(batch);
    return false;
  }
  outageFailures_.store(0);
  settleDelivered(batch, *sent);
  batchesSent_.fetch_add(1);
  logsSent_.fetch_add(n);
  if (log_->Enabled(logger::LogLevelDebug)) {
    log_->Debug("[BATCH STATUS] Successfully sent {} entries, queue remaining: {}", n, queue_.Size());
  }
  log_->Debug("Successfully sent batch of {} entries", n);
  return true;
}

void BatchWorker::settleDelivered(std::vector<LogEnvelope>& batch,
                                  const std::optional<models::BatchIngestResponse>& reply) {
  const std::vector<models::BatchFailure>* failures = nullptr;
  if (reply && reply->Data && !reply->Data->Failures.empty()) failures = &reply->Data->Failures;
  if (failures == nullptr) {
    acknowledge(batch);
    return;
  }
  std::vector<const std::string*> refusal(batch.size(), nullptr);
  for (const auto& f : *failures) {
    if (f.Index >= 0 && static_cast<size_t>(f.Index) < batch.size()) refusal[f.Index] = &f.Error;
  }
  const auto current = config_.Keys ? config_.Keys->Current() : nullptr;
  std::vector<LogEnvelope> delivered, refused, keyless, unknownKey;
  bool currentKeyRefused = false;
  for (size_t i = 0; i < batch.size(); ++i) {
    LogEnvelope& env = batch[i];
    if (refusal[i] == nullptr) {
      delivered.push_back(std::move(env));
    } else if (!config_.Keys || !sender_->PartRefusal(*refusal[i]).Is(ErrUnknownKey())) {
      refused.push_back(std::move(env));
    } else if (config_.Keys->Find(env.KeyID)) {
      // Not the entry's fault: it goes again under a key the backend knows.
      if (current && env.KeyID == current->KeyID()) currentKeyRefused = true;
      keyless.push_back(std::move(env));
    } else {
      unknownKey.push_back(std::move(env));
    }
  }
  acknowledge(delivered);
  if (!unknownKey.empty()) {
    log_->Error("Dropping {} entries sealed under a key that this agent no longer holds and the backend does not "
                "know (first key: {})",
                unknownKey.size(), unknownKey.front().KeyID);
    errors_.fetch_add(unknownKey.size());
    acknowledge(unknownKey);
  }
  if (!keyless.empty()) {
    if (currentKeyRefused) keyRefused(current->KeyID());
    // A moment for the new key exchange to begin, rather than sending the
    // same parts under the same key again at once.
    holdOffUntil_.store((Clock::now() + backoffBase(1).Chrono()).time_since_epoch().count());
    giveBack(keyless);
  }
  if (!refused.empty()) requeueEntries(refused);
}

Clock::time_point BatchWorker::now() const { return config_.Now ? config_.Now() : Clock::now(); }

bool BatchWorker::loud(std::atomic<int64_t>& next) {
  const int64_t t = now().time_since_epoch().count();
  int64_t due = next.load(std::memory_order_relaxed);
  if (t < due) return false;
  return next.compare_exchange_strong(due, t + std::chrono::duration_cast<Clock::duration>(kLoudFailureEvery).count(),
                                      std::memory_order_relaxed);
}

std::optional<uint64_t> BatchWorker::queued() {
  return static_cast<uint64_t>(std::max<int64_t>(0, queue_.Size()));
}

platform::Result<std::optional<models::BatchIngestResponse>> BatchWorker::sendBatch(
    const Context& ctx, std::vector<LogEnvelope>& batch) {
  log_->Debug("[Batch] Sending batch of {} entries to backend", batch.size());
  // The first failed request opens the outage in the log with its reason,
  // while the sender's own retries still run.
  auto r = sender_->SendBatchReporting(ctx, batch, [this](const platform::Error& err) {
    lastSendOk_ = false;
    outage_->Refused(err.Message(), 1, queued(), now());
  });
  if (!r) {
    lastSendOk_ = false;
    if (loud(nextSendFailedLine_)) {
      log_->Error("[Batch] Send failed: {}", r.error());
    } else {
      log_->Debug("[Batch] Send failed: {}", r.error());
    }
    return r;
  }
  lastSendOk_ = true;
  if (outage_->Active()) outage_->Taken(queued(), now());
  if (r->has_value() && (*r)->Data) {
    const auto& d = *(*r)->Data;
    log_->Debug("[Batch] Send successful: total={}, succeeded={}, failed={}", d.Total, d.Succeeded, d.Failed);
    const int64_t refused = std::max<int64_t>(d.Failed, static_cast<int64_t>(d.Failures.size()));
    if (refused > 0) {
      if (d.Failures.empty()) {
        log_->Warn("Backend refused {} of {} entries in the batch", refused, batch.size());
      } else {
        log_->Warn("Backend refused {} of {} entries in the batch (first: index {}: {})", refused, batch.size(),
                   d.Failures.front().Index, d.Failures.front().Error);
      }
    }
  }
  return r;
}

Duration BatchWorker::backoffBase(int64_t retries) const {
  Duration base = config_.InitialDelay > Duration() ? config_.InitialDelay : kDefaultInitialDelay;
  constexpr int64_t kHalfMax = std::numeric_limits<int64_t>::max() / 2;
  for (int64_t i = 1; i < retries; ++i) {
    if (base.Nanoseconds() > kHalfMax) break;  // no ceiling: stop before the arithmetic wraps
    Duration next = base * 2;
    if (config_.MaxDelay > Duration() && next > config_.MaxDelay) {
      base = config_.MaxDelay;
      break;
    }
    base = next;
  }
  return base;
}

void BatchWorker::requeueEntries(std::vector<LogEnvelope>& batch) {
  const auto now = platform::Now();
  std::vector<int64_t> dropped;
  // One back-off per retry count: the queue hands the rows out together
  // again anyway, so spreading them one by one buys nothing.
  std::map<int64_t, std::vector<LogEnvelope>> byRetries;
  for (auto& env : batch) {
    const int64_t n = env.Retries + 1;
    env.Retries = n;
    if (n > config_.MaxBatchRetries) {
      log_->Warn("Dropping entry after {} retries (max: {})", n, config_.MaxBatchRetries);
      errors_.fetch_add(1);
      dropped.push_back(env.QueueID);
      continue;
    }
    byRetries[n].push_back(std::move(env));
  }
  for (auto& [n, envs] : byRetries) {
    const Duration delay = jitter_->ApplyJitter(backoffBase(n), static_cast<int>(n));
    auto st = queue_.Release(envs, now + delay.Chrono());
    if (!st) {
      // The rows stay taken in the table and come back after the next open.
      log_->Error("[BATCH STATUS] Failed to requeue {} entries (retry {}): {}", envs.size(), n, st.error());
      errors_.fetch_add(envs.size());
      continue;
    }
    if (log_->Enabled(logger::LogLevelDebug)) {
      const int64_t size = queue_.Size();
      for (size_t i = 0; i < envs.size(); ++i) {
        log_->Debug("[BATCH STATUS] Re-queued entry (retry {}) after {} delay, queue now: {}", n, delay, size);
      }
    }
  }
  if (!dropped.empty()) {
    if (auto st = queue_.Ack(dropped); !st) {
      log_->Error("Failed to remove {} entries past the retry limit: {}", dropped.size(), st.error());
    }
  }
}

void BatchWorker::giveBack(const std::vector<LogEnvelope>& batch) {
  if (auto st = queue_.Release(batch, platform::Now()); !st) {
    log_->Error("Failed to give back {} entries to the queue: {}", batch.size(), st.error());
    return;
  }
  log_->Debug("Gave back {} undelivered entries to the queue", batch.size());
}

void BatchWorker::acknowledge(const std::vector<LogEnvelope>& batch) {
  if (batch.empty()) return;
  std::vector<int64_t> ids;
  ids.reserve(batch.size());
  for (const auto& env : batch) ids.push_back(env.QueueID);
  if (auto st = queue_.Ack(ids); !st) {
    // Delivered but still in the table: sent once more after the next open.
    log_->Error("Failed to acknowledge {} delivered entries: {}", ids.size(), st.error());
  }
}

void BatchWorker::flushRemaining(const Context& parent) {
  // Held off: the backend is away or asked for time; the queue keeps it all.
  if (!backendReady() || holdingOff()) return;
  const int64_t size = queue_.Size();
  if (size > 0) log_->Debug("[BATCH STATUS] Flushing remaining {} entries from queue", size);
  Context ctx = parent;
  platform::CancelFunc cancel;
  if (!ctx.Deadline()) std::tie(ctx, cancel) = Context::WithTimeout(parent, config_.DrainTimeout);

  uint64_t delivered = 0;
  for (;;) {
    auto taken = queue_.Dequeue(config_.BatchSize);
    if (!taken || taken->empty()) break;
    std::vector<LogEnvelope>& batch = *taken;
    resealForCurrentKey(batch);
    auto sent = sendBatch(ctx, batch);
    if (!sent) {
      errors_.fetch_add(1);
      log_->Warn("Failed to flush {} entries during shutdown: {}", batch.size(), sent.error());
      giveBack(batch);
      // The backend is not taking batches; the rest waits in the queue.
      break;
    }
    settleDelivered(batch, *sent);
    batchesSent_.fetch_add(1);
    logsSent_.fetch_add(batch.size());
    delivered += batch.size();
    if (ctx.Done()) {
      log_->Warn("Flush timeout reached, remaining entries stay in the queue");
      break;
    }
  }
  if (delivered > 0) log_->Info("Flushed {} entries during shutdown", delivered);
  if (cancel) cancel();
}

}  // namespace vembrio::worker
