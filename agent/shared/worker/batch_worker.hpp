// BatchWorker: the agent's delivery loop. It takes the oldest envelopes out of
// the queue in batches, hands each batch to a BatchSender, and acknowledges
// the batch once the backend has taken it.
//
// A batch leaves when the flush interval elapses, or as soon as the queue
// holds a full batch (a monitor looks every 100 ms). While full batches keep
// waiting, the next one is taken out of the queue and the last one is
// acknowledged while the current one is in flight (on a thread of the loop
// that joins it; still one request at a time, so batches arrive in the order
// taken). The batch taken ahead is only taken, never acknowledged ahead, and
// goes back unchanged when the current one fails or the run ends. At the end
// of Run the worker drains the queue for up to 30 seconds.
//
// Delivery guarantee: at least once. An envelope leaves the queue only when
// the backend has taken it (a reply below 400 that does not refuse its
// part: Ack), when the backend has refused it itself more than
// MaxBatchRetries times (dropped with a WARN), or when the backend does not
// know its key and this process no longer holds it (dropped with an ERROR).
// Failures come judged by the sender (FailureOf, batch_sender.hpp); the
// worker acts on the judgement and alone decides how long to hold off:
// - transient (backend away, slow, overloaded, connection broken): the batch
//   goes back unchanged and the whole worker holds off, base InitialDelay
//   doubled per consecutive failure up to MaxDelay, equal jitter 0.25
//   ([0.5, 0.625) of the base), or longer when the backend named a
//   Retry-After (capped at MaxDelay). Without end: an outage never drops.
// - key refused (401/403, or parts refused for an unknown key, which the
//   sender's PartRefusal marks with ErrUnknownKey): the rows go
//   back unchanged, OnKeyRefused asks for a new key, and nothing is sent
//   while Keys holds no valid key. Envelopes sealed under an earlier key that
//   Keys still holds are sealed again under the current key before sending
//   (in memory only; the queue keeps what it was given).
// - permanent (the backend refused these entries): each retry count is
//   raised and the batch is given back after the same back-off, per count.
//
// An outage's timing, in one place. The sender tries each batch's request up
// to its MaxRetries + 1 times (the configuration's retry.max_retries), waiting
// its RetryDelay (retry.initial_delay) doubled per try, at most 30 s, in
// between; a failure it judges not transient, or a reply naming a
// Retry-After, ends its tries at once. With the defaults (10 retries from
// 100 ms) that is about 81 s before the worker hears that the batch failed.
// The worker then holds every delivery off as above: InitialDelay
// (retry.initial_delay) doubled per failed batch in a row up to MaxDelay
// (retry.max_delay; 60 s by default, so 30 to 37.5 s once jittered), or the
// Retry-After when longer. A long outage therefore costs one batch's tries
// every 81 s plus the hold-off, and no entry.
// The log of an outage: each failed request is reported by the sender as it
// fails, so the first one opens the episode at once with its cause (WARN
// "Backend refusing: <reason>; <n> still queued"), a counted summary follows
// at most once a minute, and it ends once requests have gone through for
// OutageQuiet without a failed one (INFO "Backend taking again after ..."
// with the totals), so a backend that fails every other request is one
// outage, not a line pair per failure. The lines about single
// failed batches ("[Batch] Send failed", "Backend not taking batches",
// "Failed to send batch") are at their own level at most once a minute
// each (and "Backend not taking batches" also for the 1st, 2nd, 4th, 8th...
// failure in a row), and at DEBUG otherwise.
// A cancellation of Run's context, or a stop whose deadline passes, cuts the
// request in flight off and gives its batch back unchanged, and whatever is
// still taken when the process ends is taken again after the queue is next
// opened. Duplicates are therefore possible, never losses:
// - a batch the backend took but whose reply was lost or cut off (time-out,
//   a stop past its deadline) is sent again;
// - a crash between a successful send and its Ack sends the batch again
//   after the restart;
// - a batch larger than the sender's limit that partly fails is sent whole
//   again.
// Stopping: Stop and HandOver end the loop but let the request in flight run
// until their context's deadline, so a batch the backend is already taking
// is acknowledged rather than cut off and sent again. At the deadline the
// request is cut off (the HTTP transfer is aborted) and its batch stays in
// the queue; both return at most half a second after the deadline.
//
// Entries the backend refuses one by one inside a successful reply are
// logged at WARN and count as a permanent refusal (or a key refusal, above);
// the rest of the batch is acknowledged. Without a backend address or API key
// (BatchSender::HasBackend false) nothing is taken: envelopes wait in the
// queue until a worker with a backend runs.
//
// Thread-safety: Run is called from one task; Stop and Stats from any task.
// The queue and the sender must outlive the worker, and Run must have
// returned before the worker is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "agent/shared/common/jitter.hpp"
#include "agent/shared/crypto/encryptor.hpp"
#include "agent/shared/logger/episode.hpp"
#include "agent/shared/logger/logger.hpp"
#include "agent/shared/models/models.hpp"
#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/sync.hpp"
#include "agent/shared/queue/queue.hpp"
#include "agent/shared/worker/batch_sender.hpp"

namespace vembrio::worker {

struct BatchWorkerConfig {
  int BatchSize = 0;                 // 500 when 0 or less
  platform::Duration FlushInterval;  // 5 s when 0 or less
  platform::Duration MaxBatchWait;   // 30 s when 0 or less: longest wait for a first envelope
  int MaxBatchRetries = 0;           // 5 when 0 or less
  platform::Duration InitialDelay;   // back-off base; 0 or less counts as 1 s
  platform::Duration MaxDelay;       // back-off ceiling; 0 or less: none

  // Timings the agent leaves at their defaults; tests shorten them.
  platform::Duration MonitorInterval;  // 100 ms when 0 or less
  platform::Duration DrainTimeout;     // 30 s when 0 or less
  platform::Duration TaskWaitTimeout;  // 10 s when 0 or less: Run's wait for its tasks
  // How long without a failed request ends an outage in the log;
  // logger::QuietBeforeEnd when 0 or less.
  platform::Duration OutageQuiet;
  // Where the worker logs; none: the process logger. Narrowed to "BATCH".
  logger::LoggerPtr Logger;
  // The agreed keys, for sealing queued envelopes again after a key change;
  // none: envelopes are sent as they are and a key refusal is transient.
  std::shared_ptr<crypto::KeyRing> Keys;
  // Called from the delivery loop when the backend refuses the current key
  // (its identifier given); must not block on anything that waits for Run.
  std::function<void(const std::string& keyID)> OnKeyRefused;
  // The clock of the outage log; none: the steady clock. Not a setting:
  // tests drive it.
  std::function<std::chrono::steady_clock::time_point()> Now;
};

// 500, 5 s, 30 s, 5, 1 s, 30 s.
BatchWorkerConfig DefaultBatchWorkerConfig();

struct BatchWorkerStats {
  uint64_t BatchesSent = 0;  // batches delivered
  uint64_t LogsSent = 0;     // envelopes delivered
  uint64_t Errors = 0;       // failed deliveries and dropped envelopes
};

class BatchWorker {
 public:
  BatchWorker(BatchWorkerConfig config, queue::Queue& queue, std::shared_ptr<BatchSender> sender);
  ~BatchWorker();
  BatchWorker(const BatchWorker&) = delete;
  BatchWorker& operator=(const BatchWorker&) = delete;

  // Blocks in the delivery loop until `ctx` ends or Stop is called, then
  // drains the queue (within DrainTimeout, and within Stop's deadline) and
  // returns. The end of `ctx` also cuts off the request in flight. A second
  // Run while one is running only warns.
  void Run(const platform::Context& ctx);

  // The shutdown stop: no further batch starts, the one in flight may finish
  // and is acknowledged, then the queue is drained, all within `ctx`; at its
  // end whatever is in flight is cut off and stays in the queue. Returns when
  // Run has returned, or shortly after `ctx` ends.
  void Stop(const platform::Context& ctx);
  // As Stop, without the drain: for a worker that another one replaces.
  void HandOver(const platform::Context& ctx);

  BatchWorkerStats Stats() const;
  const BatchWorkerConfig& Config() const { return config_; }

 private:
  void queueMonitor(platform::Context runCtx);
  void stop(const platform::Context& ctx, bool drain);
  // True when Run is not running, or has returned before `ctx` ended.
  bool waitRunEnded(const platform::Context& ctx);
  // Where the drain stops: DrainTimeout from now, or Stop's deadline when
  // that is sooner; none when the stop's deadline has passed or there is no
  // drain. Also arms the cut-off for the drain's context.
  std::optional<platform::Context> drainContext(platform::CancelFunc& cancel);
  class UploadThread;
  // Delivers one batch, then keeps going while full batches are waiting. `runCtx` ends the burst; `sendCtx`
  // bounds the requests, which run on `uploads`.
  void processBatches(const platform::Context& runCtx, const platform::Context& sendCtx, UploadThread& uploads);
  // Waits up to MaxBatchWait for a first envelope; empty on none or error.
  std::vector<models::LogEnvelope> takeBatch(const platform::Context& runCtx);
  // Takes what is there without waiting; empty on none or error.
  std::vector<models::LogEnvelope> takeReady();
  // Acknowledges a sent batch, or gives it back (stop) or re-queues it with a
  // back-off (failure). True when delivered.
  bool settleBatch(const platform::Context& sendCtx, std::vector<models::LogEnvelope>& batch,
                   platform::Result<std::optional<models::BatchIngestResponse>> sent);
  platform::Result<std::optional<models::BatchIngestResponse>> sendBatch(const platform::Context& ctx,
                                                                        std::vector<models::LogEnvelope>& batch);
  std::chrono::steady_clock::time_point now() const;
  // Whether a line about a failed batch goes out at its own level now (at
  // most once a minute per kind; DEBUG otherwise): the outage episode
  // carries the run.
  bool loud(std::atomic<int64_t>& next);
  std::optional<uint64_t> queued();
  void requeueEntries(std::vector<models::LogEnvelope>& batch);
  void giveBack(const std::vector<models::LogEnvelope>& batch);
  // Acknowledges what the backend took; refused parts go back counted, or
  // uncounted when only their key was unknown.
  void settleDelivered(std::vector<models::LogEnvelope>& batch,
                       const std::optional<models::BatchIngestResponse>& reply);
  // A transient or key failure: gives the batch back unchanged and holds
  // the whole worker off for the outage back-off (or the backend's wish).
  void holdOff(const std::vector<models::LogEnvelope>& batch, const platform::Error& err, bool keyFailure);
  bool holdingOff() const;
  void keyRefused(const std::string& keyID);
  void resealForCurrentKey(std::vector<models::LogEnvelope>& batch);
  void acknowledge(const std::vector<models::LogEnvelope>& batch);
  void flushRemaining(const platform::Context& ctx);
  bool backendReady();
  platform::Duration backoffBase(int64_t retries) const;

  BatchWorkerConfig config_;
  queue::Queue& queue_;
  std::shared_ptr<BatchSender> sender_;
  logger::LoggerPtr log_;
  std::unique_ptr<common::Jitter> jitter_;

  std::shared_mutex mu_;  // running_, ctx_, cancel_
  bool running_ = false;
  std::optional<platform::Context> ctx_;
  platform::CancelFunc cancel_;

  // Wakes the loop for the immediate-flush signal and the end of the run
  // context. Holds at most one pending flush.
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool flushPending_ = false;
  bool runEnded_ = false;

  platform::WaitGroup wg_;  // the queue monitor

  // The stop path. Run publishes how to cut off what it is sending (the
  // loop's request or the drain); a stop whose deadline passes uses it.
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool runActive_ = false;
  bool cutOffDone_ = false;  // the stop's deadline passed: nothing more is sent
  bool noDrain_ = false;     // handed over: the next worker takes the queue
  std::optional<platform::Context::Clock::time_point> stopDeadline_;
  platform::CancelFunc cutOff_;

  std::atomic<uint64_t> batchesSent_{0};
  std::atomic<uint64_t> logsSent_{0};
  std::atomic<uint64_t> errors_{0};
  std::atomic<bool> offlineNoted_{false};
  std::atomic<bool> keylessNoted_{false};
  std::atomic<int64_t> outageFailures_{0};  // transient failures in a row
  std::atomic<int64_t> holdOffUntil_{0};    // steady clock ticks; nothing is sent before

  // Failed requests, from the first one of the sender's tries on.
  std::unique_ptr<logger::Episode> outage_;
  // Whether the latest request went through: the queue monitor then ends
  // an outage once it has been quiet long enough, also while nothing is sent.
  std::atomic<bool> lastSendOk_{true};
  std::atomic<int64_t> nextSendFailedLine_{std::numeric_limits<int64_t>::min()};
  std::atomic<int64_t> nextBatchFailedLine_{std::numeric_limits<int64_t>::min()};

};

// Applies the defaults; never fails.
platform::Result<std::unique_ptr<BatchWorker>> NewBatchWorker(std::optional<BatchWorkerConfig> config,
                                                              queue::Queue& queue,
                                                              std::shared_ptr<BatchSender> sender);

}  // namespace vembrio::worker
