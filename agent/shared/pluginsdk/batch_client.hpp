// The batching client: keeps entries in a bounded buffer and hands them to
// the agent as batch requests from a sender thread of its own, a few
// requests ahead of their replies on one connection.
//
// Promise (what an operator can rely on):
// - Nothing is dropped because the agent is away, restarting, has no key yet
//   or has a full queue. Entries wait in the buffer (MaxBufferedEntries,
//   10,000 by default) and go out in the order they were added once the agent
//   takes them again; a refused or unanswered request is sent again (so the
//   agent may see a request twice, never none).
// - While the buffer is full, Add waits (up to the caller's context; once
//   it waits, until there is room for a few batches) and then fails with
//   ErrBufferFull; TryAdd fails with it at once. A source that can wait
//   stops reading instead of dropping. With DropOldest, a source that cannot
//   wait (a collector on a clock) keeps the newest instead: the oldest entry
//   not yet written makes room, and the entries so dropped are counted in
//   one WARN once the agent takes entries again (or at Close).
// - An entry is refused at Add, alone and with an error, when it fails
//   validation or can never fit in one request the agent accepts
//   (MaxBatchBytes, the agent's request line limit); it never reaches the
//   socket, so it can never close the connection under its neighbours.
// - The only entry dropped after Add is one the agent refuses on its own
//   (RefusalOf: a bad entry, "invalid entry at index N"); that is logged,
//   and the rest of its batch is sent again.
// - on_delivered of each entry runs on the sender thread after the agent
//   answered "ok" for the request that held it, in Add order (an entry the
//   agent refused as invalid gets no call). Keep it quick.
// - After an outage the connection is dialled again within 100 ms, then
//   with a doubling wait up to 5 s. The outage is logged as one episode, an
//   agent that takes some requests and refuses others included (OutageLog):
//   a WARN with its reason ("the agent's queue is full", "the agent is not
//   reachable", ...) when it begins, at most one line a minute with the
//   entries refused meanwhile and still held, and an INFO with the totals
//   once the agent has taken everything held with no trouble for a few
//   seconds (or taken requests for 10 s, or at Close after a request went
//   through).
// - Close hands over what is buffered for up to CloseTimeout, then logs how
//   many entries the agent did not take; entries added after Close go out
//   one by one, unbatched, in the caller's thread.
//
// Thread-safety: every method may be called from any thread. One lock
// guards the buffer and is never held across socket I/O.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "agent/shared/logger/logger.hpp"
#include "agent/shared/platform/context.hpp"
#include "agent/shared/pluginsdk/client.hpp"
#include "agent/shared/pluginsdk/outage.hpp"

namespace vembrio::pluginsdk {

// The request size the agent accepts by default: its "max_message_size" of
// "local_server", the longest request line without its line feed.
inline constexpr int64_t DefaultMaxBatchBytes = 1048576;
// Entries kept while the agent cannot take them.
inline constexpr int64_t DefaultMaxBufferedEntries = 10000;
// Batch requests written ahead of their replies: the agent reads as many
// ahead, seals them side by side and commits the ones ready together in one
// transaction, so one busy plugin is not held to one commit per round trip.
inline constexpr int64_t DefaultMaxInFlight = 16;

// Runs once the agent answered "ok" for the request that held the entry.
using DeliveredFn = std::function<void()>;

// Sentinels, found with Error::Is through wrapping.
const platform::Error& ErrBufferFull();     // "buffer full"
const platform::Error& ErrEntryTooLarge();  // "entry too large"
const platform::Error& ErrClientClosed();   // "client is closed"

struct BatchConfig {
  int64_t MaxBatchSize = 0;        // clamped to 1..100
  Duration FlushInterval;          // zero or less: no timed flush
  bool AutoFlush = false;          // off: no timed flush
  int64_t MaxBatchBytes = 0;       // encoded request size; zero or less: DefaultMaxBatchBytes
  int64_t MaxBufferedEntries = 0;  // zero or less: DefaultMaxBufferedEntries
  int64_t MaxInFlight = 0;         // zero or less: DefaultMaxInFlight
  Duration CloseTimeout;           // zero or less: 5 s
  logger::LoggerPtr Log;           // null: the process logger, prefix "BatchClient"
  // Each entry goes alone, as a single-entry request rather than inside a
  // batch object (MaxBatchSize is then 1); kept and sent again all the same.
  bool OnePerRequest = false;
  bool DropOldest = false;  // see the promise above
};

// 10 entries, 5 s, auto flush on, DefaultMaxBatchBytes, the defaults above.
BatchConfig DefaultBatchConfig();

class BatchClient : public LogClient {
 public:
  // `client` gives the agent's address and time bounds, and sends the
  // entries that come after Close.
  BatchClient(std::unique_ptr<Client> client, std::optional<BatchConfig> config);
  ~BatchClient() override;
  BatchClient(const BatchClient&) = delete;
  BatchClient& operator=(const BatchClient&) = delete;

  // Dials the agent now; a failure is only returned (the sender dials again).
  platform::Status Connect(const platform::Context& ctx) override;

  // Buffers the entry (entries without a time get the current one).
  platform::Status Add(const platform::Context& ctx, LogEntry entry, DeliveredFn on_delivered = {});
  // As Add, but never waits: ErrBufferFull at once when the buffer is full.
  platform::Status TryAdd(LogEntry entry, DeliveredFn on_delivered = {});
  // As Add, for an entry the caller has already encoded (as AppendJson
  // writes it) and checked: for sources that build their entries from a
  // template. Only the request limit is checked here. The text is taken
  // over and `entry_json` is left empty, holding the room of an entry sent
  // earlier: a caller that encodes each entry into the same string
  // allocates nothing per entry once the buffer has filled.
  platform::Status AddEncoded(const platform::Context& ctx, std::string& entry_json, DeliveredFn on_delivered = {});
  // As AddEncoded for several entries, in order, under one taking of the
  // lock; `on_last_delivered` runs once the agent took the last of them
  // (and so all of them). Stops at the first entry that cannot be added and
  // returns why: the ones before it are added, and then `on_last_delivered`
  // never runs.
  platform::Status AddEncodedMany(const platform::Context& ctx, std::span<std::string> entries,
                                  DeliveredFn on_last_delivered);

  // Add without a deadline: waits while the buffer is full.
  platform::Status SendLogEntry(const LogEntry& entry) override;
  // Adds every entry in turn (entries without a time get the same one).
  platform::Status SendLogBatch(std::vector<LogEntry>& entries) override;
  platform::Status SendLog(std::string_view message) override;

  // Sends everything added so far without waiting for a full batch, and
  // waits until the agent took it, or the context (Flush(): CloseTimeout)
  // ends: then "N entries not yet taken by the agent".
  platform::Status Flush(const platform::Context& ctx);
  platform::Status Flush();
  // Hands over what is buffered (see above), stops the sender and closes
  // the connection. Later calls do nothing.
  platform::Status Close() override;

  // The settings in force after clamping.
  const BatchConfig& Settings() const { return config_; }
  // Entries added and not yet taken (or refused) by the agent.
  size_t Buffered() const;

 private:
  enum class State : uint8_t { kUnsent, kInFlight, kDone };
  struct Record {
    std::string json;
    DeliveredFn done;
    std::chrono::steady_clock::time_point added;
    State state = State::kUnsent;
  };
  // The buffer: a ring that grows to the most entries it ever held and
  // keeps each slot's text room for the next entry (room of long entries
  // is given back), so a steady stream allocates nothing per entry. A
  // record never moves while it is in the ring (the sender reads texts
  // without the lock while entries are added).
  class Ring {
   public:
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    Record& operator[](size_t i) { return *slots_[(head_ + i) & (slots_.size() - 1)]; }
    Record& front() { return (*this)[0]; }
    // A slot at the back, its text emptied (its room kept).
    Record& push_back();
    void pop_front();

   private:
    std::vector<std::unique_ptr<Record>> slots_;  // a power of two in size, or empty
    size_t head_ = 0;
    size_t count_ = 0;
  };
  struct Batch {
    std::vector<uint64_t> seqs;
    uint64_t epoch = 0;  // the trouble count when it was written
  };
  struct Wire;  // the sender's connection

  platform::Status add(const platform::Context* ctx, LogEntry entry, DeliveredFn on_delivered);
  platform::Status checkSize(const std::string& json, std::string_view source);
  platform::Status enqueue(const platform::Context* ctx, std::string& json, DeliveredFn on_delivered,
                           std::string_view source, const LogEntry* entry);
  // Waits for room as Add does (the lock is released meanwhile, and for a
  // send after Close); `now`, when set, is the time to give the entry.
  platform::Status enqueueLocked(std::unique_lock<std::mutex>& lk, const platform::Context* ctx, std::string& json,
                                 DeliveredFn on_delivered, const LogEntry* entry,
                                 std::optional<std::chrono::steady_clock::time_point>& now);
  void senderLoop(std::stop_token st);
  // The rest run under the lock.
  uint64_t firstUnsentLocked();
  bool readyLocked(std::chrono::steady_clock::time_point now);
  std::chrono::steady_clock::time_point wakeAtLocked();
  std::optional<Batch> takeBatchLocked();
  Record& recordLocked(uint64_t seq) { return buf_[seq - base_seq_]; }
  void requeueLocked(const Batch& b);
  void markDoneLocked(uint64_t seq, bool delivered);
  void handleRefusal(const Batch& b, const platform::Error& err);
  // Pops the finished entries at the front and runs their callbacks, in
  // order, with the lock released.
  void retireFront(std::unique_lock<std::mutex>& lk);
  // `transport`: the connection failed (rather than the agent refusing);
  // `entries`: how many the agent did not take for it.
  void noteTroubleLocked(const platform::Error& cause, bool transport, size_t entries);
  void noteHealthyLocked(const Batch& b);
  // DropOldest: gives up the front entry, which is not yet written.
  void dropFrontLocked();
  void reportDroppedLocked();

  std::unique_ptr<Client> client_;
  BatchConfig config_;
  logger::LoggerPtr logger_;

  mutable std::mutex mu_;
  std::condition_variable room_;     // Add waits for space
  std::condition_variable_any work_;  // the sender waits for entries
  std::condition_variable settled_;  // Flush and Close wait for deliveries
  Ring buf_;
  std::vector<DeliveredFn> calls_;  // the sender's, reused: callbacks of the entries retired at once
  uint64_t base_seq_ = 0;  // seq of buf_.front()
  uint64_t cursor_ = 0;    // every record before it is in flight or done
  uint64_t called_upto_ = 0;  // every record before it is done and its callback has run
  size_t unsent_ = 0;
  size_t live_ = 0;            // records not yet done
  uint64_t flush_upto_ = 0;    // records below it go out without waiting for a full batch
  size_t batch_limit_ = 0;     // entries per request, lowered when the agent takes fewer
  size_t refill_ = 1;          // room a caller that found the buffer full waits for
  std::optional<platform::Conn> handed_;  // dialled by Connect, adopted by the sender
  platform::Conn* wire_ = nullptr;        // the sender's connection, for Close to wake
  uint64_t single_until_ = 0;             // records below it go one per request
  uint64_t epoch_ = 0;
  std::chrono::steady_clock::time_point stop_by_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point next_try_{};
  int failures_ = 0;
  bool quiet_retry_spent_ = false;
  OutageLog outage_;
  uint64_t dropped_ = 0;  // DropOldest: entries given up since the last report
  bool closing_ = false;
  bool closed_ = false;
  std::jthread sender_;
};

std::unique_ptr<BatchClient> NewBatchClient(std::unique_ptr<Client> client,
                                            std::optional<BatchConfig> config = std::nullopt);
// NewBatchClient over NewUnixClient(socket_path).
std::unique_ptr<BatchClient> NewBatchUnixClient(std::string socket_path,
                                                std::optional<BatchConfig> config = std::nullopt);

}  // namespace vembrio::pluginsdk
