// AgentLogHandler: the intake server's handler in the agent core. It turns
// each accepted entry into a plaintext payload (host name and configured tags
// added), seals it with the current encryptor and puts the envelope into the
// durable queue; its result is the reply the client reads.
//
// Until a key has been agreed with the backend there is no encryptor and every
// request is refused; entries are never held back waiting for one. The
// encryptor is published through an atomically replaced reference, read once
// per request, so a request never mixes two keys and SetEncryptor needs no
// lock. A batch is sealed all or nothing and queued all or nothing: its
// envelopes go to the queue in one EnqueueBatch (one transaction, shared with
// the batches of other connections committed in the same group), so a refused
// batch leaves none of its entries queued and its reply says "batch partially
// failed: 0/N enqueued: ..." (the text the line protocol fixes).
//
// A batch of crypto::kParallelSealMin entries or more is sealed on the
// handler's seal pool (one thread per core) together with the connection's
// own thread, which waits for the whole batch, queues it in request order and
// answers after the commit as before; smaller requests are sealed on the
// connection's thread alone. The pool's threads end with the handler.
//
// Envelopes are sealed into the buffers of envelopes already queued: a batch
// hands its envelopes back once its commit is over, so in steady flow the
// seal allocates nothing. Likewise a batch's entries, once made into
// payloads, go back to the thread's kept room (models::RecycleEntries) for
// the next request read there, and the payload records of each thread keep
// their room from batch to batch.
//
// A queue that cannot take entries (full, low on disk, closed) refuses every
// request alike; the handler's own line about it is an ERROR at most once a
// minute and DEBUG otherwise, since the intake server logs the run as an
// episode (unix_server.hpp).
//
// Thread-safety: HandleLog, HandleBatch and SetEncryptor may be called from
// any number of threads at once; the only lock the handler takes guards its
// spare envelopes, for a move of their buffers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/shared/crypto/encryptor.hpp"
#include "agent/shared/crypto/seal_pool.hpp"
#include "agent/shared/logger/logger.hpp"
#include "agent/shared/models/models.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/queue/queue.hpp"
#include "agent/shared/server/log_handler.hpp"
#include "agent/shared/server/refusal.hpp"

namespace vembrio::server {

// Sealed envelopes whose commit is over, kept for their buffers' room. A
// bounded stack; buffers of large entries are not kept. Thread-safe.
class SpareEnvelopes {
 public:
  static constexpr size_t kMaxKept = 2048;
  static constexpr size_t kMaxPayloadKept = 16 * 1024;

  // `n` envelopes, as many as there are with room, the rest new.
  std::vector<models::LogEnvelope> Take(size_t n);
  // Keeps what `used` holds, up to the bound.
  void Give(std::vector<models::LogEnvelope>&& used);

 private:
  std::mutex mu_;
  std::vector<models::LogEnvelope> spare_;
};

class AgentLogHandler final : public LogHandler {
 public:
  AgentLogHandler(std::shared_ptr<queue::Queue> queue, std::shared_ptr<const crypto::LogEncryptor> encryptor,
                  std::string hostname, std::map<std::string, std::string> tags,
                  logger::LoggerPtr logger = nullptr);

  platform::Status HandleBatch(std::vector<models::LogEntry>& entries, std::string_view peer) override;
  platform::Status HandleLog(models::LogEntry& entry, std::string_view peer) override;
  // Seals the batch; Commit queues it, with the batches it absorbed, in one
  // transaction.
  platform::Result<std::unique_ptr<PreparedBatch>> PrepareBatch(std::vector<models::LogEntry>& entries,
                                                                std::string_view peer) override;

  // Requests that begin after this call seal with `encryptor`; requests in
  // progress finish with the one they loaded.
  void SetEncryptor(std::shared_ptr<const crypto::LogEncryptor> encryptor);
  bool HasEncryptor() const;

  // The queue's waiting envelopes.
  std::optional<uint64_t> Queued() override;

  using Clock = std::chrono::steady_clock;
  // The clock of the refusal lines' limit; tests drive it. Call before the
  // first request.
  void SetClock(std::function<Clock::time_point()> now);

  // Lets the ERROR line about a queue refusal through at most once per
  // period; the others go to DEBUG. Thread-safe.
  class RefusalLines {
   public:
    bool Loud();
    std::function<Clock::time_point()> now = [] { return Clock::now(); };

   private:
    std::atomic<int64_t> next_{std::numeric_limits<int64_t>::min()};
  };

  // The payload record of one entry; `peer` serves only in log lines.
  models::LogPayload convertToLogPayload(const models::LogEntry& entry, std::string_view peer) const;

 private:
  // As convertToLogPayload, taking the entry's texts and metadata.
  models::LogPayload takePayload(models::LogEntry&& entry, std::string_view peer) const;
  // Makes `p` the entry's payload record. The entry's texts and metadata are
  // swapped with what `p` held, so both keep room for reuse; `p`'s old
  // metadata goes back to the thread's kept nodes.
  void fillPayload(models::LogEntry& entry, models::LogPayload& p, std::string_view peer) const;

  std::shared_ptr<queue::Queue> queue_;
  std::atomic<std::shared_ptr<const crypto::LogEncryptor>> encryptor_;
  logger::LoggerPtr logger_;
  const std::string hostname_;
  const std::map<std::string, std::string> tags_;
  std::vector<std::pair<std::string, std::string>> tagKeys_;  // ("tag_" + name, value), made once
  std::unique_ptr<crypto::SealPool> sealPool_;
  std::shared_ptr<SpareEnvelopes> spares_ = std::make_shared<SpareEnvelopes>();  // shared with prepared batches
  std::shared_ptr<RefusalLines> refusalLines_ = std::make_shared<RefusalLines>();  // likewise
};

// The encryptor may be null (offline start). Cannot fail. The logger defaults
// to the process-wide one; either way it is narrowed with "HANDLER".
std::shared_ptr<AgentLogHandler> NewAgentLogHandler(std::shared_ptr<queue::Queue> queue,
                                                    std::shared_ptr<const crypto::LogEncryptor> encryptor,
                                                    std::string hostname,
                                                    std::map<std::string, std::string> tags,
                                                    logger::LoggerPtr logger = nullptr);

}  // namespace vembrio::server
