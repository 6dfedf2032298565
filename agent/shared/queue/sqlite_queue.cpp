// SQLiteQueue: construction, checkpoints, the consumer side, statistics and closing.
#include "agent/shared/queue/sqlite_queue.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "agent/shared/queue/db_time.hpp"
#include "agent/shared/queue/frame_write_vfs.hpp"
#include "agent/shared/queue/queue_file.hpp"
#include "agent/shared/queue/sqlite_queue_internal.hpp"

namespace vembrio::queue {

using namespace store;  // NOLINT: the package's own internals

// ---- construction ----

SQLiteQueue::SQLiteQueue(Config cfg)
    : config_(std::move(cfg)),
      sql_(*config_.SQLite),
      log_(logger::GetGlobalLogger()->WithPrefix("QUEUE")),
      dbLog_(logger::GetGlobalLogger()->WithPrefix("SQLITE_QUEUE")),
      refusals_(log_, "[Queue] The queue is", std::chrono::minutes(1), logger::QuietBeforeEnd) {
  batchSize_ = sql_.BatchSize > 0 ? sql_.BatchSize : 1000;
  tsBufs_.resize(kRowsPerInsert);
  createdBufs_.resize(kRowsPerInsert);
  nextCheckpointAt_ = kCheckpointFrames;
}

SQLiteQueue::~SQLiteQueue() { (void)Close(); }

Result<std::unique_ptr<SQLiteQueue>> NewSQLiteQueue(Config cfg) {
  if (!cfg.SQLite) cfg.SQLite = SQLiteConfig{};
  SQLiteConfig& s = *cfg.SQLite;
  if (s.MaxConnections <= 0) s.MaxConnections = s.WALMode ? 5 : 2;
  if (!ValidSyncMode(s.SyncMode)) {
    return platform::Fail(platform::Errorf("invalid sync_mode \"{}\"", s.SyncMode));
  }
  auto dir = std::filesystem::path(s.DatabasePath).parent_path();
  if (auto st = MakeDirs(dir); !st) {
    return platform::Fail(platform::Wrap("failed to create queue directory", st.error()));
  }

  std::unique_ptr<SQLiteQueue> q(new SQLiteQueue(std::move(cfg)));
  // Before the open: the journal's size limit follows the reserve.
  q->resolveFreeSpaceReserve();
  auto opened = q->open();
  if (!opened && IsDamaged(opened.error())) opened = q->recoverDamaged(opened.error());
  if (!opened) {
    // Nothing was started; the destructor's Close only releases handles.
    return platform::Fail(opened.error());
  }
  q->ackRetryThread_ = std::jthread([raw = q.get()] { raw->ackRetryRoutine(); });
  if (q->sql_.RetentionTime > platform::Duration{} && q->sql_.CleanupInterval > platform::Duration{}) {
    q->cleanupThread_ = std::jthread([raw = q.get()] { raw->cleanupRoutine(); });
  }
  if (q->checkpointer_.IsOpen()) {
    q->checkpointThread_ = std::jthread([raw = q.get()] { raw->checkpointRoutine(); });
    q->writer_.SetWalHook(&SQLiteQueue::onWalCommit, q.get());
  }
  return q;
}


// ---- checkpoints ----

void SQLiteQueue::onWalCommit(void* self, int frames) {
  auto* q = static_cast<SQLiteQueue*>(self);
  // A passive copy that runs while the writer keeps committing never catches
  // up with the journal's end, so the journal does not restart and stays past
  // the mark. Asking again on every commit then kept the task copying (and
  // flushing the disk) without pause; the next copy is wanted only once
  // another kCheckpointFrames have been written since the last request.
  if (frames < q->walFramesSeen_) q->nextCheckpointAt_ = kCheckpointFrames;  // the journal restarted
  q->walFramesSeen_ = frames;
  q->walFramesNow_.store(frames, std::memory_order_relaxed);
  if (frames >= kWalHardFrames || (frames >= kTightCheckpointFrames && q->spaceTight_.load())) {
    // The task is behind: this commit's writer holds writeMu_, so no new
    // frame can arrive and a finished copy lets the next write restart the
    // journal from its start.
    (void)q->writer_.CheckpointPassive();
    return;
  }
  if (frames < q->nextCheckpointAt_) return;
  q->nextCheckpointAt_ = frames + kCheckpointFrames;
  {
    std::lock_guard lk(q->ckptMu_);
    if (q->ckptWanted_) return;
    q->ckptWanted_ = true;
  }
  q->ckptCv_.notify_one();
}

void SQLiteQueue::checkpointRoutine() {
  std::unique_lock lk(ckptMu_);
  for (;;) {
    ckptCv_.wait(lk, [&] { return ckptStop_ || ckptWanted_; });
    if (ckptStop_) return;
    lk.unlock();
    if (auto st = checkpointer_.CheckpointPassive(); !st) {
      errorCount_ += 1;
      dbLog_->Warn("checkpoint failed: {}", st.error());
    }
    lk.lock();
    // Cleared only now: commits during the copy need no second wake-up, the
    // copy already runs, and the next commit past the mark asks again.
    ckptWanted_ = false;
  }
}

// ---- consumer ----

Result<bool> SQLiteQueue::readRow(Statement& s, models::LogEnvelope& env, std::string& enqueuedAt) {
  env.QueueID = s.ColumnInt(0);
  auto readTime = [&](int col, const char* name) {
    auto text = s.ColumnText(col);
    if (auto t = ParseStoredTime(text)) return *t;
    // Better delivered without a time (the sender fills one in) than held
    // back until retention deletes it.
    dbLog_->Warn("row {} has an unreadable {} \"{}\"", env.QueueID, name, text);
    return platform::Time{};
  };
  env.Timestamp = readTime(1, "timestamp");
  env.EntryType = s.ColumnInt(2);
  env.PayloadType = s.ColumnInt(3);
  auto payload = s.ColumnBlob(4);
  env.Payload.assign(payload.begin(), payload.end());
  auto nonce = s.ColumnBlob(5);
  env.Nonce.assign(nonce.begin(), nonce.end());
  env.KeyID = std::string(s.ColumnText(6));
  env.Retries = s.ColumnInt(7);
  env.CreatedAt = readTime(8, "created_at");
  enqueuedAt.assign(s.ColumnText(9));
  return true;
}

Result<std::vector<models::LogEnvelope>> SQLiteQueue::Dequeue(int limit) {
  if (closed_.load()) return platform::Fail(ErrQueueClosed());
  const int64_t want = limit < 1 ? 100 : limit;

  std::unique_lock<RankedMutex> wl;
  if (sharedConnection_) wl = std::unique_lock(writeMu_);
  std::unique_lock rl(readMu_);
  if (closed_.load()) return platform::Fail(ErrQueueClosed());

  std::vector<models::LogEnvelope> out;
  freshRows_ = 0;

  // Given-back rows whose wait is over come first: they are older than
  // anything past the take position.
  std::vector<TakeLedger::Due> due;
  {
    std::lock_guard sl(stateMu_);
    due = ledger_.TakeDue(platform::Now(), static_cast<size_t>(want));
  }
  auto undoDue = [&] {
    std::lock_guard sl(stateMu_);
    ledger_.UndoDue(due);
  };

  for (const auto& d : due) {
    const int64_t id = d.id;
    ResetOnExit reset{selectByIdStmt_};
    Status st = selectByIdStmt_.BindInt(1, id);
    Result<bool> row = st ? selectByIdStmt_.Step() : Result<bool>(platform::Fail(st.error()));
    if (!row) {
      errorCount_ += 1;
      undoDue();
      return platform::Fail(platform::Wrap("failed to select entries", row.error()));
    }
    if (!*row) {
      // Acknowledged meanwhile; nothing to hand out.
      std::lock_guard sl(stateMu_);
      ledger_.Forget(id);
      continue;
    }
    models::LogEnvelope env;
    std::string enq;
    (void)readRow(selectByIdStmt_, env, enq);
    if (d.retries >= 0) env.Retries = d.retries;
    out.push_back(std::move(env));
  }

  const int64_t remaining = want - static_cast<int64_t>(out.size());
  if (remaining > 0) {
    std::string frontierAt;
    int64_t frontierId = 0;
    {
      std::lock_guard sl(stateMu_);
      frontierAt = ledger_.FrontierAt();
      frontierId = ledger_.FrontierId();
    }
    ResetOnExit reset{selectStmt_};
    Status st;
    if (idOrder_) {
      st = selectStmt_.BindInt(1, frontierId);
      if (st) st = selectStmt_.BindInt(2, remaining);
    } else {
      st = selectStmt_.BindText(1, frontierAt);
      if (st) st = selectStmt_.BindInt(2, frontierId);
      if (st) st = selectStmt_.BindInt(3, remaining);
    }
    if (!st) {
      errorCount_ += 1;
      undoDue();
      return platform::Fail(platform::Wrap("failed to select entries", st.error()));
    }
    for (;;) {
      auto row = selectStmt_.Step();
      if (!row) {
        errorCount_ += 1;
        undoDue();
        return platform::Fail(platform::Wrap("error reading rows", row.error()));
      }
      if (!*row) break;
      if (freshRows_ == fresh_.size()) fresh_.emplace_back();
      auto& [id, at] = fresh_[freshRows_++];
      models::LogEnvelope env;
      (void)readRow(selectStmt_, env, at);
      id = env.QueueID;
      out.push_back(std::move(env));
    }
  }

  if (freshRows_ > 0) {
    std::lock_guard sl(stateMu_);
    ledger_.TakeFresh(std::span(fresh_.data(), freshRows_));
  }
  if (!out.empty()) {
    dequeueCount_ += static_cast<int64_t>(out.size());
    log_->Debug("[QUEUE STATUS] Dequeued {} entries, Queue remaining: {}/{}", out.size(), Size(), config_.QueueSize);
  }
  return out;
}

Result<std::vector<models::LogEnvelope>> SQLiteQueue::DequeueWithContext(const platform::Context& ctx, int limit) {
  const uint64_t cb = ctx.OnDone([this] { notifyAvailable(); });
  struct Unregister {
    const platform::Context& ctx;
    uint64_t id;
    ~Unregister() { ctx.RemoveOnDone(id); }
  } unregister{ctx, cb};

  int emptyPolls = 0;
  for (;;) {
    uint64_t seq;
    {
      std::lock_guard al(availMu_);
      seq = availSeq_;
    }
    auto got = Dequeue(limit);
    if (!got || !got->empty()) return got;

    ++emptyPolls;
    platform::Duration wait = emptyPolls <= 5 ? platform::Duration(std::chrono::milliseconds(100))
                                              : platform::Duration(std::chrono::seconds(1));
    {
      // A given-back row that becomes due before the next look shortens the wait.
      const platform::Time now = platform::Now();
      std::lock_guard sl(stateMu_);
      if (auto next = ledger_.NextDueAfter(now); next && *next - now < wait.Chrono()) wait = *next - now;
    }
    // A deadline ends the context only when someone looks at it, so the
    // wait stops at the deadline too. The context is not consulted under
    // availMu_: ending it runs our callback, which takes that lock.
    if (auto left = ctx.Remaining(); left && *left < wait) {
      wait = std::max(*left, platform::Duration{});
    }
    if (!ctx.Done()) {
      std::unique_lock al(availMu_);
      availCv_.wait_for(al, wait.Chrono(), [&] { return availSeq_ != seq || closed_.load(); });
    }
    if (ctx.Done()) {
      auto err = ctx.Err();
      return platform::Fail(err ? *err : platform::ErrCanceled());
    }
  }
}

void SQLiteQueue::notifyAvailable() {
  {
    std::lock_guard al(availMu_);
    ++availSeq_;
  }
  availCv_.notify_all();
}

std::unique_lock<RankedMutex> SQLiteQueue::lockWriterForConsumer() {
  consumerWaiting_.fetch_add(1);
  std::unique_lock wl(writeMu_);
  consumerWaiting_.fetch_sub(1);
  return wl;
}

Status SQLiteQueue::Ack(std::span<const int64_t> ids) {
  if (closed_.load()) return platform::Fail(ErrQueueClosed());
  if (ids.empty()) return platform::Ok();
  auto wl = lockWriterForConsumer();
  if (!writer_.IsOpen()) return platform::Fail(ErrQueueClosed());
  if (!removeAcked(ids)) return platform::Ok();  // the retry task owns them now
  wl.unlock();
  giveBackFreePages();
  return platform::Ok();
}

bool SQLiteQueue::removeAcked(std::span<const int64_t> ids) {
  std::vector<int64_t> sorted(ids.begin(), ids.end());
  size_t retried = 0;
  {
    std::lock_guard sl(stateMu_);
    retried = ledger_.Unacked().size();
    sorted.insert(sorted.end(), ledger_.Unacked().begin(), ledger_.Unacked().end());
  }
  if (sorted.empty()) return true;
  // Runs of consecutive ids only: a range never covers an id that was not
  // given, so a row that is not acknowledged stays whatever lies around it.
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  int64_t removed = 0;
  auto remove = [&]() -> Status {
    auto tx = Transaction::Begin(writer_, ReportRollbackFailure);
    if (!tx) return platform::Fail(platform::Wrap("failed to begin transaction", tx.error()));
    for (size_t i = 0; i < sorted.size();) {
      size_t j = i + 1;
      while (j < sorted.size() && sorted[j] == sorted[j - 1] + 1) ++j;
      ResetOnExit reset{deleteStmt_};
      Status st = deleteStmt_.BindInt(1, sorted[i]);
      if (st) st = deleteStmt_.BindInt(2, sorted[j - 1]);
      if (st) st = deleteStmt_.Run();
      if (!st) return platform::Fail(platform::Wrap("failed to delete entries", st.error()));
      removed += writer_.Changes();
      i = j;
    }
    if (auto st = tx->Commit(); !st) return platform::Fail(platform::Wrap("failed to commit transaction", st.error()));
    return platform::Ok();
  };
  auto st = remove();
  if (!st && sql_.WALMode) {
    // A journal copied back in full starts over at its beginning, so the
    // delete needs no new room; worth one more try at once.
    if (auto frames = writer_.CheckpointFrames(); frames && frames->log >= 0 && frames->copied >= frames->log) {
      removed = 0;
      st = remove();
    }
  }
  if (!st) {
    errorCount_ += static_cast<int64_t>(ids.size());
    const size_t waiting = sorted.size();
    {
      std::lock_guard sl(stateMu_);
      ledger_.SetUnacked(std::move(sorted));
    }
    if (retried == 0) {
      log_->Warn("[Queue] Could not remove {} delivered entries from the queue: {}; they are not sent again, and "
                 "their removal is retried",
                 waiting, st.error());
    }
    {
      std::lock_guard lk(ackRetryMu_);
      ackRetryWanted_ = true;
    }
    ackRetryCv_.notify_all();
    return false;
  }
  {
    std::lock_guard sl(stateMu_);
    ledger_.Removed(sorted);
    ledger_.ClearUnacked();
    rows_ -= removed;
  }
  if (retried > 0) log_->Info("[Queue] Removed {} delivered entries whose removal had failed before", retried);
  return true;
}

void SQLiteQueue::ackRetryRoutine() {
  auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(kAckRetryFirst);
  std::unique_lock lk(ackRetryMu_);
  for (;;) {
    ackRetryCv_.wait(lk, [&] { return ackRetryStop_ || ackRetryWanted_; });
    if (ackRetryCv_.wait_for(lk, delay, [&] { return ackRetryStop_; })) return;
    lk.unlock();
    {
      auto wl = lockWriterForConsumer();
      if (writer_.IsOpen() && !closed_.load()) (void)removeAcked({});
    }
    lk.lock();
    {
      // Decided from the ids left, not from this attempt: an Ack that failed
      // after it must not lose its wake-up.
      std::lock_guard sl(stateMu_);
      ackRetryWanted_ = !ledger_.Unacked().empty();
    }
    delay = ackRetryWanted_ ? std::min<std::chrono::milliseconds>(delay * 2, kAckRetryMax)
                            : std::chrono::duration_cast<std::chrono::milliseconds>(kAckRetryFirst);
  }
}


Status SQLiteQueue::Release(std::span<const models::LogEnvelope> envs, platform::Time not_before) {
  if (closed_.load()) return platform::Fail(ErrQueueClosed());
  if (envs.empty()) return platform::Ok();
  auto wl = lockWriterForConsumer();
  if (!writer_.IsOpen()) return platform::Fail(ErrQueueClosed());

  // Only rows this process handed out can be given back; anything else was
  // acknowledged, expired or never taken.
  std::vector<const models::LogEnvelope*> mine;
  {
    std::lock_guard sl(stateMu_);
    for (const auto& env : envs) {
      if (ledger_.IsTaken(env.QueueID)) mine.push_back(&env);
    }
  }
  if (mine.empty()) return platform::Ok();

  std::vector<int64_t> released;
  auto store = [&]() -> Status {
    auto tx = Transaction::Begin(writer_, ReportRollbackFailure);
    if (!tx) return platform::Fail(platform::Wrap("failed to begin transaction", tx.error()));
    for (const auto* env : mine) {
      ResetOnExit reset{updateRetriesStmt_};
      Status st = updateRetriesStmt_.BindInt(1, env->Retries);
      if (st) st = updateRetriesStmt_.BindInt(2, env->QueueID);
      if (st) st = updateRetriesStmt_.Run();
      if (!st) return platform::Fail(platform::Wrap("failed to update entries", st.error()));
      if (writer_.Changes() > 0) released.push_back(env->QueueID);
    }
    if (auto st = tx->Commit(); !st) return platform::Fail(platform::Wrap("failed to commit transaction", st.error()));
    return platform::Ok();
  };
  if (auto st = store(); st) {
    std::lock_guard sl(stateMu_);
    for (int64_t id : released) (void)ledger_.Release(id, not_before);
  } else {
    // Rows left taken would never be offered again while the agent runs;
    // only their retry counts miss the file, and those are kept here.
    errorCount_ += static_cast<int64_t>(mine.size());
    log_->Warn("[Queue] Could not store the retry counts of {} entries given back: {}; they are given back with "
               "their counts held in memory",
               mine.size(), st.error());
    std::lock_guard sl(stateMu_);
    for (const auto* env : mine) (void)ledger_.Release(env->QueueID, not_before, env->Retries);
  }
  notifyAvailable();
  return platform::Ok();
}

// ---- size, statistics, clear ----

int64_t SQLiteQueue::Size() {
  if (closed_.load()) return 0;
  std::lock_guard sl(stateMu_);
  return std::max<int64_t>(0, rows_.load() - static_cast<int64_t>(ledger_.TakenCount()));
}

bool SQLiteQueue::IsFull() {
  if (config_.QueueSize <= 0) return false;
  std::lock_guard lk(batchMu_);
  return pendingLocked() >= config_.QueueSize;
}

QueueStats SQLiteQueue::GetStats() {
  QueueStats s;
  s.Size = Size();
  {
    std::lock_guard lk(batchMu_);
    s.MemoryUsage = bufferedBytes_;
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    auto n = std::filesystem::file_size(sql_.DatabasePath + suffix, ec);
    if (!ec) s.DiskUsage += static_cast<int64_t>(n);
  }
  s.EnqueueCount = enqueueCount_.load();
  s.DequeueCount = dequeueCount_.load();
  s.ErrorCount = errorCount_.load();
  s.RetentionRemoved = retentionRemoved_.load();
  return s;
}

Status SQLiteQueue::Clear() {
  if (closed_.load()) return platform::Fail(ErrQueueClosed());
  std::lock_guard wl(writeMu_);
  std::unique_lock<RankedMutex> rl;
  if (!sharedConnection_) rl = std::unique_lock(readMu_);
  if (!writer_.IsOpen()) return platform::Fail(ErrQueueClosed());
  if (auto st = writer_.Exec("DELETE FROM queue_entries"); !st) {
    errorCount_ += 1;
    return platform::Fail(platform::Wrap("failed to clear queue", st.error()));
  }
  std::lock_guard sl(stateMu_);
  ledger_.Clear();
  rows_ = 0;
  return platform::Ok();
}


// ---- close ----

Status SQLiteQueue::FlushPendingBatches() {
  {
    // New calls are refused from here on; the calls already waiting are
    // written by their leaders, so no producer is left without an answer.
    std::unique_lock lk(batchMu_);
    closed_ = true;
    stopping_ = true;
    drainedCv_.wait(lk, [&] { return pending_.empty() && !leaderActive_; });
  }
  batchStopChan_.Fire();
  if (cleanupThread_.joinable()) cleanupThread_.join();
  {
    std::lock_guard lk(ckptMu_);
    ckptStop_ = true;
  }
  ckptCv_.notify_all();
  if (checkpointThread_.joinable()) checkpointThread_.join();
  {
    std::lock_guard lk(ackRetryMu_);
    ackRetryStop_ = true;
  }
  ackRetryCv_.notify_all();
  if (ackRetryThread_.joinable()) ackRetryThread_.join();
  notifyAvailable();
  return platform::Ok();
}

Status SQLiteQueue::Close() {
  bool first = false;
  std::call_once(closeOnce_, [&] {
    first = true;
    (void)FlushPendingBatches();
    std::lock_guard wl(writeMu_);
    std::lock_guard rl(readMu_);
    if (writer_.IsOpen() && !removeAcked({})) {
      std::lock_guard sl(stateMu_);
      log_->Error("[Queue] {} delivered entries could not be removed from the queue before it closed; they are "
                  "sent again after the next start",
                  ledger_.Unacked().size());
    }
    // A stopped agent leaves little behind: the free pages of a (nearly)
    // empty queue cost a small rebuild, and the journal is copied back and
    // cut to nothing, which needs no new room on a full file system.
    if (writer_.IsOpen() && sql_.AutoVacuum && rows_.load() <= kVacuumRowsMax) {
      (void)giveBackLocked(kVacuumFreeMin, "at close");
    }
    truncateJournalLocked("at close");
    std::vector<platform::Error> errs;
    struct Fin {
      Statement* stmt;
      const char* what;
    };
    const Fin fins[] = {
        {&insertStmt_, "failed to close insert statement"},
        {&insertManyStmt_, "failed to close insert statement"},
        {&selectStmt_, "failed to close select statement"},
        {&selectByIdStmt_, "failed to close select statement"},
        {&deleteStmt_, "failed to close delete statement"},
        {&updateRetriesStmt_, "failed to close update statement"},
        {&countStmt_, "failed to close count statement"},
        {&cleanupStmt_, "failed to close cleanup statement"},
        {&beginStmt_, "failed to close insert statement"},
        {&commitStmt_, "failed to close insert statement"},
        {&rollbackStmt_, "failed to close insert statement"},
        {&savepointStmt_, "failed to close insert statement"},
        {&releaseStmt_, "failed to close insert statement"},
        {&rollbackToStmt_, "failed to close insert statement"},
    };
    for (const auto& f : fins) {
      if (auto st = f.stmt->Finalize(); !st) errs.push_back(platform::Wrap(f.what, st.error()));
    }
    if (auto st = reader_.Close(); !st) errs.push_back(platform::Wrap("failed to close database", st.error()));
    if (auto st = checkpointer_.Close(); !st) errs.push_back(platform::Wrap("failed to close database", st.error()));
    if (auto st = writer_.Close(); !st) errs.push_back(platform::Wrap("failed to close database", st.error()));
    fileLock_.Release();
    if (!errs.empty()) {
      std::string list;
      for (const auto& e : errs) {
        if (!list.empty()) list += ' ';
        list += e.Message();
      }
      closeResult_ = platform::Fail(platform::Errorf("queue close encountered {} errors: [{}]", errs.size(), list));
    }
  });
  return first ? closeResult_ : platform::Ok();
}

}  // namespace vembrio::queue
