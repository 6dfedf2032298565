// SQLiteQueue: the one implementation of Queue, a single SQLite file with one
// table, queue_entries.
//
// Durability: Enqueue returns only after the transaction holding its envelope
// has committed to the write-ahead journal; with synchronous "NORMAL" such a
// commit survives a kill of the process at any later moment (a power cut may
// lose the last commits before a checkpoint, as SQLite documents for that
// mode). Nothing is deleted on take: rows leave the table through Ack, Clear
// or the retention task only, so every envelope acknowledged to a producer is
// either delivered and acknowledged by the consumer, expired, or still in the
// file after a restart.
//
// Writes go through one writer connection (group transactions of the
// producers, Ack, Release, retention), reads of Dequeue through a reader
// connection, so taking a batch does not wait behind producers; a third
// connection copies the journal back (checkpoints) off the producers' path.
// The take marks, the given-back rows with their not-before times and the
// take position live in memory only, in a TakeLedger.
//
// The parts, one file each: opening (queue_open.cpp: file, pragmas, schema,
// statements), the group transactions (group_commit.cpp), the take ledger
// (take_ledger.hpp), room and giving free pages back (queue_space.cpp),
// retention (queue_retention.cpp); this class holds their state and the
// consumer side (sqlite_queue.cpp). The SQL and tuning constants they share
// are in sqlite_queue_internal.hpp.
//
// Lock order (lock_order.hpp; checked in debug builds): space, batch, write,
// read, ackRetry, state, checkpoint, available. A producer holds batch alone
// and writes its group under write; a take holds read (and write first when
// the connections are one), then state briefly; Ack and Release hold write,
// then state.
//
// Thread-safety: all public operations may be called concurrently.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent/shared/logger/episode.hpp"
#include "agent/shared/logger/logger.hpp"
#include "agent/shared/platform/files.hpp"
#include "agent/shared/platform/sync.hpp"
#include "agent/shared/queue/lock_order.hpp"
#include "agent/shared/queue/queue.hpp"
#include "agent/shared/queue/sqlite_db.hpp"
#include "agent/shared/queue/take_ledger.hpp"

namespace vembrio::queue {

class SQLiteQueue final : public Queue {
 public:
  ~SQLiteQueue() override;
  SQLiteQueue(const SQLiteQueue&) = delete;
  SQLiteQueue& operator=(const SQLiteQueue&) = delete;

  Status Clear() override;
  Status Close() override;
  Result<std::vector<models::LogEnvelope>> Dequeue(int limit) override;
  Result<std::vector<models::LogEnvelope>> DequeueWithContext(const platform::Context& ctx, int limit) override;
  Status Ack(std::span<const int64_t> ids) override;
  Status Release(std::span<const models::LogEnvelope> envs, platform::Time not_before) override;
  Status Enqueue(const models::LogEnvelope& env) override;
  Status EnqueueBatch(std::span<const models::LogEnvelope> envs) override;
  QueueStats GetStats() override;
  bool IsFull() override;
  int64_t Size() override;

  // The settings in force (defaults filled in).
  const Config& GetConfig() const { return config_; }

  // Group transactions committed so far.
  int64_t Commits() const { return commitCount_.load(); }

  // Runs one retention pass now (the task does this every CleanupInterval).
  // Returns the number of rows removed.
  Result<int64_t> RunRetention();

  // The refusal log's clock; tests drive it. Call before the first producer.
  void SetRefusalLogClock(std::function<logger::Episode::Clock::time_point()> now) { refusalNow_ = std::move(now); }

 private:
  friend Result<std::unique_ptr<SQLiteQueue>> NewSQLiteQueue(Config cfg);

  // One producer call waiting for its commit. Lives on the producer's stack;
  // the group's leader writes `result` while the owner waits, and hands it
  // over under batchMu_ by setting `done` (or `lead`, to make the owner the
  // next group's leader).
  struct Waiter {
    std::span<const models::LogEnvelope> envs;
    int64_t bytes = 0;
    Status result;
    bool done = false;
    bool lead = false;
    std::condition_variable_any cv;  // one per waiter: wake only whom it concerns
  };

  explicit SQLiteQueue(Config cfg);

  Status open();
  // Takes the file's lock, waiting up to LockWait for another holder.
  Status lockFile();
  // Sets a damaged file aside, copies what can be read into a fresh file and
  // opens that.
  Status recoverDamaged(const platform::Error& cause);
  // Gives free pages back when over half the file is free (a backlog that
  // drained before the last stop); waits for room when the journal has too
  // little for the rebuild.
  void giveBackFreePagesAtOpen();
  void resolveFreeSpaceReserve();
  // The free-space refusal while the room is below the reserve; looks at the
  // room again when the last look is stale.
  Status checkFreeSpace(int64_t incomingBytes);
  // One look at the room (under spaceMu_).
  void lookAtRoom(int64_t now);
  // Room inside the files: the database's free pages and the journal's
  // reusable part, in bytes. Checkpoints first, so a journal whose frames are
  // all copied counts whole. Takes writeMu_.
  struct InsideRoom {
    int64_t freePages = 0;
    int64_t journal = 0;
    int64_t growth = 0;  // what copying the journal back adds to the database file
  };
  InsideRoom roomInsideFilesLocked();
  InsideRoom roomInsideFiles();
  // Rebuilds the file without its free pages when they are more than half of
  // it and more than `minFree`, then cuts the file and the journal back; with
  // writeMu_ held. Waits for room (giveBackPending_) when the journal cannot
  // hold the rebuild. `when` names the moment in log lines.
  enum class GiveBack { NotWorth, NoRoom, Failed, Done };
  GiveBack giveBackLocked(int64_t minFree, std::string_view when);
  // Copies the journal back and cuts its file to nothing (at open and close,
  // so a stopped agent leaves no journal behind and needs no new room).
  void truncateJournalLocked(std::string_view when);
  // The refusal episode: each refused producer call and each one taken.
  void noteRefused(const platform::Error& err, int64_t envelopes);
  void noteTaken();
  // Deletes the rows of `ids` and of earlier Acks whose delete failed; with
  // writeMu_ held. On failure keeps all of them for the retry task.
  bool removeAcked(std::span<const int64_t> ids);
  void ackRetryRoutine();
  void applyOptimizations(Database& db, bool first);
  Status initializeSchema();
  // Makes the enqueued_at index partial when the ids follow enqueued_at, whole
  // otherwise, and sets idOrder_ (false when that cannot be read).
  void settleTimeIndex();
  Status prepareStatements();
  void dropStatements();
  std::unique_lock<RankedMutex> lockWriterForConsumer();

  Status enqueueSpan(std::span<const models::LogEnvelope> envs);
  Status enqueueOnce(std::span<const models::LogEnvelope> envs, int64_t bytes);
  void flushBatch(std::vector<Waiter*>& group);
  // Binds one row's nine values at position `row` of a (multi-row) insert.
  Status bindRow(Statement& s, int row, const models::LogEnvelope& env, const std::string& nowText,
                 const std::string& enqueuedAt);
  // Inserts one row, or kRowsPerInsert rows with one statement.
  Status insertRows(std::span<const models::LogEnvelope> envs, const std::string& nowText,
                    const std::string& enqueuedAt);
  void cleanupRoutine();
  void checkpointRoutine();
  static void onWalCommit(void* self, int frames);
  Status FlushPendingBatches();

  // Gives free pages back to the file system while the queue is small.
  void giveBackFreePages();
  Result<bool> readRow(Statement& stmt, models::LogEnvelope& env, std::string& enqueued_at);
  // Rows read past the take position by the running Dequeue (under readMu_):
  // the first freshRows_ entries are live; the texts keep their room from
  // one take to the next.
  std::vector<std::pair<int64_t, std::string>> fresh_;
  size_t freshRows_ = 0;
  void notifyAvailable();
  int64_t pendingLocked() const;

  Config config_;
  SQLiteConfig sql_;
  logger::LoggerPtr log_;
  logger::LoggerPtr dbLog_;
  // Refused producer calls, logged as one episode; refusing_ mirrors whether
  // one may be open, so a call taken looks at the episode only then.
  logger::Episode refusals_;
  std::atomic<bool> refusing_{false};
  std::function<logger::Episode::Clock::time_point()> refusalNow_;
  logger::Episode::Clock::time_point refusalClock() const {
    return refusalNow_ ? refusalNow_() : logger::Episode::Clock::now();
  }
  int64_t batchSize_ = 100;

  // Write buffer: producer calls in arrival order that wait for the next
  // group. At most one leader writes at a time; a call arriving while a
  // group is being written waits here, and when that write ends the leader
  // makes the oldest waiting call the next leader, which takes every call
  // then waiting (up to groupLimit_ envelopes) into one transaction.
  RankedMutex batchMu_{LockRank::Batch, "batch"};
  std::vector<Waiter*> pending_;
  std::vector<Waiter*> group_;         // the running group; used by the leader only
  bool leaderActive_ = false;
  std::condition_variable_any drainedCv_;  // no call waiting and none being written (Close waits)
  int64_t bufferedEnvelopes_ = 0;      // waiting or being written
  int64_t bufferedBytes_ = 0;
  bool stopping_ = false;

  // Writer connection and its statements. Ack and Release announce
  // themselves in consumerWaiting_ so that a stream of producer groups
  // lets them in between two groups instead of starving them.
  RankedMutex writeMu_{LockRank::Write, "write"};
  std::atomic<int> consumerWaiting_{0};
  Database writer_;
  Statement insertStmt_, insertManyStmt_, deleteStmt_, updateRetriesStmt_, cleanupStmt_;
  Statement beginStmt_, commitStmt_, rollbackStmt_, savepointStmt_, releaseStmt_, rollbackToStmt_;
  std::string lastEnqueuedAt_;  // enqueued_at never goes backwards
  std::vector<std::string> tsBufs_, createdBufs_;  // per-row time texts of one insert, reused

  // Checkpoints run on a connection of their own, off the producers' path;
  // the writer only checkpoints itself when the journal passes a hard bound.
  Database checkpointer_;
  RankedMutex ckptMu_{LockRank::Checkpoint, "checkpoint"};
  std::condition_variable_any ckptCv_;
  bool ckptWanted_ = false;
  bool ckptStop_ = false;
  // Journal length after the last commit and the length at which the task
  // is asked for the next copy; only the writer's commit hook uses them,
  // under writeMu_.
  int walFramesSeen_ = 0;
  std::atomic<int64_t> walFramesNow_{0};  // the same, for the free-space look
  int nextCheckpointAt_ = 0;
  std::jthread checkpointThread_;

  // Reader connection (Dequeue) and its statements.
  RankedMutex readMu_{LockRank::Read, "read"};
  Database reader_;
  bool sharedConnection_ = false;  // one connection for both roles
  Statement selectStmt_, selectByIdStmt_, countStmt_;

  // Take state, in memory only (under stateMu_).
  RankedMutex stateMu_{LockRank::State, "state"};
  TakeLedger ledger_;
  // Rows are taken in id order when that is (enqueued_at, id) order, which
  // holds unless the file has rows of an older writer under a clock that
  // went back (then it holds again once those are gone and the file is
  // reopened).
  bool idOrder_ = false;
  std::atomic<int64_t> rows_{0};  // rows in the table, taken ones included
  std::atomic<int64_t> peakRows_{0};  // most rows since the free pages were last looked at

  // Wakes DequeueWithContext.
  RankedMutex availMu_{LockRank::Available, "available"};
  std::condition_variable_any availCv_;
  uint64_t availSeq_ = 0;

  std::atomic<bool> closed_{false};
  std::atomic<int64_t> commitCount_{0};
  std::atomic<int64_t> enqueueCount_{0}, dequeueCount_{0}, errorCount_{0};
  std::atomic<int64_t> retentionRemoved_{0};
  // Carried for the statistics of retries; nothing in the store changes them.
  std::atomic<int64_t> totalRetries_{0}, successfulRetries_{0}, failedRetries_{0}, maxRetriesReached_{0};

  // Free-space reserve (0: none) and the last look at the room left.
  std::string dir_;
  std::function<platform::Result<FreeSpace>(const std::string&)> probe_;
  int64_t reserve_ = 0;
  int64_t pageSize_ = 4096;
  RankedMutex spaceMu_{LockRank::Space, "space"};  // one look at a time
  std::atomic<bool> spaceLow_{false};
  std::atomic<int64_t> lastFree_{0};
  std::atomic<int64_t> spaceCheckedAt_{0};  // steady clock, ns; 0: never
  std::atomic<int64_t> bytesSinceCheck_{0};
  bool probeFailed_ = false;  // under spaceMu_
  // Room below twice the reserve at the last look: the writer then copies the
  // journal back after every few commits, so it restarts before it grows.
  std::atomic<bool> spaceTight_{false};
  // Space ran low since the file was last rebuilt: once the backlog drains
  // its free pages are given back, however few rows it held.
  std::atomic<bool> spaceWasLow_{false};
  // A give-back that waits for room (at open, or after a drain), and when it
  // was last tried (steady clock, ns).
  std::atomic<bool> giveBackPending_{false};
  std::atomic<int64_t> giveBackTriedAt_{0};

  // The task that retries the delete of acknowledged ids whose delete has
  // not committed yet (kept in the ledger, still taken, so they are not
  // handed out again).
  RankedMutex ackRetryMu_{LockRank::AckRetry, "ackRetry"};
  std::condition_variable_any ackRetryCv_;
  bool ackRetryWanted_ = false;
  bool ackRetryStop_ = false;
  std::jthread ackRetryThread_;

  // Held from open to the end of Close: two processes taking rows from one
  // file would deliver each row twice.
  platform::FileLock fileLock_;

  platform::Signal batchStopChan_;
  std::jthread cleanupThread_;
  std::once_flag closeOnce_;
  Status closeResult_;
};

// Opens the store: creates the directory (0750) and the file, applies the
// pragmas, creates or migrates the schema, prepares the statements and starts
// the flush and retention tasks. Errors: "failed to create queue directory:
// %w", "failed to ping database: %w", "failed to initialize database schema:
// %w", "failed to prepare statements: %w", "invalid sync_mode %q".
Result<std::unique_ptr<SQLiteQueue>> NewSQLiteQueue(Config cfg);

}  // namespace vembrio::queue
