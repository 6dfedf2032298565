// The agent's durable queue of sealed envelopes, between the producers (log
// handler, core, init mode) and the one consumer, the batch worker.
//
// Guarantee: an envelope for which Enqueue or EnqueueBatch returned success
// is committed to the database file (write-ahead journal, synchronous
// "NORMAL"), so it survives the agent being killed at any moment after that.
// It leaves the table only when the consumer acknowledges it (Ack, after
// delivery or when dropping it at the retry limit) or when it is older than
// the retention time. Taking envelopes (Dequeue) does not delete them: taken
// rows are only marked in memory, and a row that was taken but never
// acknowledged is taken again after the store is next opened. Delivery is
// therefore at least once: a crash between a successful send and its Ack
// sends those envelopes again after the restart.
//
// Faults of the file: while the room left is below a reserve, new envelopes
// are refused (so acknowledgements can still commit) and taken again as soon
// as there is room; pages that delivered rows left free in the file count as
// room at once. An Ack that cannot commit is retried until it does, its rows
// never handed out again meanwhile. A transaction the engine undoes as a
// whole (a full disk, an I/O error, no memory) refuses every producer in it
// and stores none of its envelopes. Opening and closing copy the journal back
// and cut it to nothing, which needs no room; free pages are given back at
// open, at close and once a backlog drained, when there is room to do so. A file the engine reports
// damaged is set aside at open, never deleted, and every row that can still
// be read goes into a fresh file; a file or folder that cannot be written is
// refused at open.
//
// Order: rows are taken oldest first, by the time they were written and then
// by row id, so arrival order holds within one second. A row given back with
// Release keeps its place and is taken again, ahead of newer rows, once its
// not-before time has passed.
//
// Producers are grouped: envelopes of concurrent producers are written in one
// transaction; a lone producer's write starts at once, and producers that
// arrive while a transaction is being written share the next one.
//
// Thread-safety: every operation of Queue may be called from any thread at
// once. Enqueue blocks its caller until the transaction holding its envelope
// has committed (or failed). Dequeue is meant for one consumer at a time;
// concurrent consumers are safe but share the one take order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/shared/models/models.hpp"
#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/time.hpp"

namespace vembrio::config {
struct Config;
}

namespace vembrio::queue {

class FileFaults;

using platform::Result;
using platform::Status;

// "queue is closed": what every operation returns once Close has begun.
const platform::Error& ErrQueueClosed();
// The cause inside the refusal of new envelopes while free space is below
// the reserve: "disk space low".
const platform::Error& ErrLowDiskSpace();
// The cause inside "queue is full (size: %d, limit: %d)": "queue is full".
const platform::Error& ErrQueueFull();

// True for the refusals the store logs itself, as one episode from the first
// refusal to the next envelope taken (a WARN when it begins, a summary at
// most once a minute, an INFO when it ends): a full queue, low disk space, a
// transaction the database could not write. Validation failures and "queue is
// closed" are not among them.
bool IsRefusal(const platform::Error& err);

// Statistics of GetStats. JSON keys: "size", "memory_usage", "disk_usage",
// "enqueue_count", "dequeue_count", "error_count", "retention_removed".
struct QueueStats {
  int64_t Size = 0;          // rows waiting to be taken (as Size())
  int64_t MemoryUsage = 0;   // bytes of envelopes waiting in the write buffer
  int64_t DiskUsage = 0;     // bytes of the database file and its journal
  int64_t EnqueueCount = 0;  // envelopes committed to the table
  int64_t DequeueCount = 0;  // envelopes handed out by Dequeue
  int64_t ErrorCount = 0;    // failed database steps, per envelope concerned
  int64_t RetentionRemoved = 0;  // undelivered envelopes removed for their age
};

// Room on the file system that holds the database.
struct FreeSpace {
  int64_t Free = 0;   // bytes this process may still write
  int64_t Total = 0;  // size of the file system
};

// Database settings. The member defaults are the store's defaults.
struct SQLiteConfig {
  std::string DatabasePath = "/var/lib/vembrio-agent/queue.db";  // "database_path"
  // "max_connections": open connections at most; at or below 0 it becomes 5
  // with WALMode, else 2 (written back into the store's copy). The store
  // opens at most three: a writer, a reader for the take (from 2) and, with
  // WALMode, one that copies the journal back into the file (from 3); with 1
  // the writer also reads.
  int64_t MaxConnections = 10;
  platform::Duration BusyTimeout = std::chrono::seconds(30);  // "busy_timeout"
  bool WALMode = true;                                         // "wal_mode"
  // "sync_mode": value of the synchronous pragma. Only OFF, NORMAL, FULL,
  // EXTRA (any case) or 0-3 are accepted; NewSQLiteQueue refuses others.
  std::string SyncMode = "NORMAL";
  int64_t CacheSize = 8192;  // "cache_size": carried, not applied
  bool AutoVacuum = true;    // "auto_vacuum": run the incremental-vacuum step at open
  platform::Duration CleanupInterval = std::chrono::minutes(5);  // "cleanup_interval"
  platform::Duration RetentionTime = std::chrono::hours(24);     // "retention_time"
  // "batch_size": most envelopes written in one group transaction (a
  // producer's whole batch is never split); at or below 0: 1000. Large
  // groups are what makes many small producers cheap: a commit costs about
  // the same for one envelope as for a hundred.
  int64_t BatchSize = 0;
  // "batch_interval": carried only. No timer drives the writes: the
  // producer at the front of the write buffer writes the group itself at
  // once, so nothing waits for a period to pass.
  platform::Duration BatchInterval{};
  // "free_space_reserve": room that must stay free for new envelopes to be
  // taken, so that acknowledgements (which write journal pages before they
  // free rows) can always commit. Room is the file system's free bytes plus
  // the database's free pages (left by delivered rows; new rows reuse them
  // without the file growing) plus the journal's reusable part; the journal's
  // own room (free bytes plus its reusable part) must stay above half the
  // reserve, since every change passes through it first. The journal is cut
  // back to the reserve after it restarts. 0: 1% of the file system, at
  // least 2 MiB (an eighth of a file system smaller than 16 MiB) and at most
  // 64 MiB; below 0: no reserve.
  int64_t FreeSpaceReserve = 0;
  // Reads the room in the database's folder; empty: statvfs. Not a setting:
  // tests put a stand-in here.
  std::function<platform::Result<FreeSpace>(const std::string& dir)> FreeSpaceProbe;
  // How long opening waits for another process (an agent still stopping) to
  // let go of the file's lock ("<database_path>.lock") before it fails. Not a
  // setting: it covers a stop within the default shutdown_timeout, and tests
  // shorten it.
  platform::Duration LockWait = std::chrono::seconds(35);
  // Not a setting: tests make the journal's writes fail through it.
  std::shared_ptr<FileFaults> Faults;
};

// The store's settings.
struct Config {
  int64_t QueueSize = 10000;   // "queue_size": most envelopes pending; <= 0: no limit
  std::string Type = "sqlite";  // "type": always "sqlite"; the configuration refuses others
  std::optional<SQLiteConfig> SQLite;  // "sqlite"
};

// QueueSize 10000, Type "sqlite", SQLite with the defaults above.
Config DefaultConfig();

// The store settings derived from the agent configuration's "queue" section:
// size as given, type ("sqlite" when empty), database path (the default when
// empty) and the fixed SQLite defaults; BatchSize and BatchInterval unset.
Config CreateQueueConfig(const config::Config& cfg);

class Queue {
 public:
  virtual ~Queue() = default;

  // Deletes every row (taken ones included) and forgets all take marks.
  virtual Status Clear() = 0;
  // Writes out what producers are waiting on, stops the background tasks and
  // closes the database. Rows taken and not acknowledged stay in the table.
  // A second Close returns no error.
  virtual Status Close() = 0;

  // Takes up to `limit` rows (100 when limit < 1) without deleting them: each
  // returned envelope carries its row id in QueueID and is marked taken until
  // it is acknowledged (Ack), given back (Release) or the store is reopened.
  // An empty queue gives an empty list.
  virtual Result<std::vector<models::LogEnvelope>> Dequeue(int limit) = 0;
  // As Dequeue, but waits until something can be taken or `ctx` ends (then
  // it returns the context's error). Wakes at once when a commit or a Release
  // makes rows takeable; otherwise looks again after 100 ms five times, then
  // every second.
  virtual Result<std::vector<models::LogEnvelope>> DequeueWithContext(const platform::Context& ctx,
                                                                       int limit) = 0;

  // Removes delivered (or deliberately dropped) rows by their QueueID. Ids
  // that are no longer in the table are ignored. One transaction. Once Ack
  // has returned, its rows are never handed out again by this store: when
  // the delete cannot commit (a full disk), the store keeps the ids, logs a
  // WARN, retries the delete with back-off (0.1 s doubling to 5 s, and with
  // every later Ack) until it commits, and returns success; rows whose
  // delete has still not committed at Close are sent again after the next
  // open. Errors: "queue is closed".
  virtual Status Ack(std::span<const int64_t> ids) = 0;
  // Gives taken rows back (by QueueID): stores each envelope's Retries in its
  // row and lets the rows be taken again once `not_before` has passed. The
  // not-before time is held in memory only: after a restart the rows are
  // takeable at once. Ids that are not currently taken are ignored. One
  // transaction. When that cannot commit (a full disk), the rows are given
  // back all the same, with their new Retries held in memory only, and a
  // WARN is logged. Errors: "queue is closed".
  virtual Status Release(std::span<const models::LogEnvelope> envs, platform::Time not_before) = 0;

  // Validates the envelope, waits for a free slot in the next group
  // transaction and returns once that transaction has committed. Errors:
  // "queue is closed", "queue is full (size: %d, limit: %d)", "validation
  // failed: %w", the free-space refusal (ErrLowDiskSpace, while the room
  // beside the database is below FreeSpaceReserve; looked at again at most
  // every 100 ms, so new envelopes are taken again soon after room returns),
  // or the database error of the failed transaction, which every producer
  // of that transaction gets and none of whose envelopes is stored ("batch
  // transaction rolled back: %w", "failed to commit batch transaction: %w").
  // A zero Timestamp or CreatedAt is stored as the current time.
  virtual Status Enqueue(const models::LogEnvelope& env) = 0;
  // Enqueue for many envelopes with one wait; all are stored or none. The
  // limit test counts the whole batch.
  virtual Status EnqueueBatch(std::span<const models::LogEnvelope> envs) = 0;

  virtual QueueStats GetStats() = 0;
  // True when QueueSize > 0 and the pending envelopes have reached it.
  virtual bool IsFull() = 0;
  // Rows in the table that are not taken (given-back rows count, also while
  // their not-before time runs). Envelopes still waiting for their commit are
  // not counted.
  virtual int64_t Size() = 0;
};

// Builds the SQLite store with `cfg`, or with DefaultConfig() when none.
Result<std::unique_ptr<Queue>> NewQueue(std::optional<Config> cfg = std::nullopt);

// The envelope checks, first failure wins: "payload is required",
// "entry_type must be between 1-5", "payload_type must be 1 (aes256-gcm-gzip)
// or 2 (aes256-gcm-zstd)", "nonce is required for encrypted payloads",
// "key_id is required for encrypted payloads".
Status ValidateLogEnvelope(const models::LogEnvelope& env);

// Checks the envelope (logging a refusal at ERROR, prefix "QUEUE") and
// enqueues it. Refusal: "validation failed: <check's message>".
Status SafeEnqueue(Queue& q, const models::LogEnvelope& env);

}  // namespace vembrio::queue
