// SQLiteQueue: producers and the group transactions that write their envelopes.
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

// ---- producers ----

Status SQLiteQueue::Enqueue(const models::LogEnvelope& env) { return enqueueSpan({&env, 1}); }

Status SQLiteQueue::EnqueueBatch(std::span<const models::LogEnvelope> envs) { return enqueueSpan(envs); }

int64_t SQLiteQueue::pendingLocked() const { return bufferedEnvelopes_ + rows_.load(); }

Status SQLiteQueue::enqueueSpan(std::span<const models::LogEnvelope> envs) {
  if (closed_.load()) return platform::Fail(ErrQueueClosed());
  if (envs.empty()) return platform::Ok();
  // Every producer is checked here, so no envelope the table would refuse
  // (and so lose after an "ok") gets as far as the write buffer.
  int64_t bytes = 0;
  for (const auto& env : envs) {
    if (auto st = ValidateLogEnvelope(env); !st) {
      return platform::Fail(platform::Wrap("validation failed", st.error()));
    }
    bytes += static_cast<int64_t>(env.Payload.size() + env.Nonce.size() + env.KeyID.size());
  }
  auto st = enqueueOnce(envs, bytes);
  if (st) {
    if (refusing_.load(std::memory_order_relaxed)) noteTaken();
  } else if (IsRefusal(st.error())) {
    noteRefused(st.error(), static_cast<int64_t>(envs.size()));
  }
  return st;
}

void SQLiteQueue::noteRefused(const platform::Error& err, int64_t envelopes) {
  (void)refusals_.Refused(err.Message(), static_cast<uint64_t>(envelopes), static_cast<uint64_t>(Size()),
                          refusalClock());
  refusing_ = true;
}

void SQLiteQueue::noteTaken() {
  // Cleared before the episode is ended: a refusal racing with this sets it
  // again after its own report, so an episode it opens is not left unseen.
  if (!refusing_.exchange(false)) return;
  // Within the quiet period the episode stays open, and a later success
  // must look again.
  if (!refusals_.Taken(static_cast<uint64_t>(Size()), refusalClock()) && refusals_.Active()) refusing_ = true;
}

Status SQLiteQueue::enqueueOnce(std::span<const models::LogEnvelope> envs, int64_t bytes) {
  if (auto st = checkFreeSpace(bytes); !st) return st;
  const auto n = static_cast<int64_t>(envs.size());
  Waiter w{envs, bytes, platform::Ok(), false, false, {}};
  std::unique_lock lk(batchMu_);
  if (stopping_) return platform::Fail(ErrQueueClosed());
  if (config_.QueueSize > 0) {
    int64_t pending = pendingLocked();
    if (pending + n > config_.QueueSize) {
      return platform::Fail(platform::Error(
          fmt::format("{} (size: {}, limit: {})", ErrQueueFull().Message(), pending, config_.QueueSize),
          ErrQueueFull()));
    }
  }
  pending_.push_back(&w);
  bufferedEnvelopes_ += n;
  bufferedBytes_ += bytes;
  if (leaderActive_) {
    // A group is being written: this call goes into the next one, written
    // either by a leader that takes it along or by this call itself.
    w.cv.wait(lk, [&] { return w.done || w.lead; });
    if (w.done) return w.result;
  } else {
    leaderActive_ = true;  // nobody writing: a lone producer starts at once
  }

  // Leader: every call waiting, oldest first, up to batchSize_ envelopes;
  // a call larger than that goes alone.
  size_t take = 0;
  int64_t count = 0;
  for (; take < pending_.size(); ++take) {
    auto k = static_cast<int64_t>(pending_[take]->envs.size());
    if (take > 0 && count + k > batchSize_) break;
    count += k;
  }
  group_.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
  lk.unlock();
  flushBatch(group_);
  lk.lock();
  // The next leader is woken first, so its write overlaps with the wake-up
  // of this group's producers.
  if (!pending_.empty()) {
    pending_.front()->lead = true;
    pending_.front()->cv.notify_one();
  } else {
    leaderActive_ = false;
  }
  for (Waiter* done : group_) {
    bufferedEnvelopes_ -= static_cast<int64_t>(done->envs.size());
    bufferedBytes_ -= done->bytes;
    if (done != &w) {
      done->done = true;
      done->cv.notify_one();
    }
  }
  group_.clear();
  if (!leaderActive_) drainedCv_.notify_all();
  if (log_->Enabled(logger::LogLevelDebug)) {
    log_->Debug("[QUEUE STATUS] After enqueue - Buffer: {}/{}, Queue: {}/{}, Total pending: {}",
                bufferedEnvelopes_, batchSize_, rows_.load(), config_.QueueSize, pendingLocked());
  }
  return w.result;
}

Status SQLiteQueue::bindRow(Statement& s, int row, const models::LogEnvelope& env, const std::string& nowText,
                            const std::string& enqueuedAt) {
  // The statement runs before anything bound here changes (each row has
  // its own time buffers), so nothing needs to be copied into it.
  const int base = row * 9;
  const std::string* ts = &nowText;
  if (!platform::IsZero(env.Timestamp)) {
    FormatEnvelopeTimeTo(tsBufs_[static_cast<size_t>(row)], env.Timestamp);
    ts = &tsBufs_[static_cast<size_t>(row)];
  }
  const std::string* created = &nowText;
  if (!platform::IsZero(env.CreatedAt)) {
    FormatEnvelopeTimeTo(createdBufs_[static_cast<size_t>(row)], env.CreatedAt);
    created = &createdBufs_[static_cast<size_t>(row)];
  }
  Status st;
  if (st = s.BindTextRef(base + 1, *ts); !st) return st;
  if (st = s.BindInt(base + 2, env.EntryType); !st) return st;
  if (st = s.BindInt(base + 3, env.PayloadType); !st) return st;
  if (st = s.BindBlobRef(base + 4, env.Payload); !st) return st;
  if (env.Nonce.empty()) {
    st = s.BindNull(base + 5);
  } else {
    st = s.BindBlobRef(base + 5, env.Nonce);
  }
  if (!st) return st;
  if (st = s.BindTextRef(base + 6, env.KeyID); !st) return st;
  if (st = s.BindInt(base + 7, env.Retries); !st) return st;
  if (st = s.BindTextRef(base + 8, *created); !st) return st;
  return s.BindTextRef(base + 9, enqueuedAt);
}

Status SQLiteQueue::insertRows(std::span<const models::LogEnvelope> envs, const std::string& nowText,
                               const std::string& enqueuedAt) {
  Statement& s = envs.size() == static_cast<size_t>(kRowsPerInsert) ? insertManyStmt_ : insertStmt_;
  if (envs.size() != 1 && &s != &insertManyStmt_) return platform::Fail("no insert statement for this many rows");
  ResetOnExit reset{s};
  for (size_t r = 0; r < envs.size(); ++r) {
    if (auto st = bindRow(s, static_cast<int>(r), envs[r], nowText, enqueuedAt); !st) return st;
  }
  return s.Run();
}


void SQLiteQueue::flushBatch(std::vector<Waiter*>& group) {
  int64_t total = 0;
  for (Waiter* w : group) total += static_cast<int64_t>(w->envs.size());
  log_->Debug("[QUEUE STATUS] Starting batch flush of {} entries", total);

  std::unique_lock wl(writeMu_);
  // A waiting Ack goes first: it frees room, and the producers' groups would
  // otherwise take the lock back before its thread wakes. Bounded, so a
  // stuck consumer cannot stall the producers.
  for (int i = 0; i < 100 && consumerWaiting_.load() > 0; ++i) {
    wl.unlock();
    std::this_thread::yield();
    wl.lock();
  }
  auto failAll = [&](const platform::Error& err) {
    for (Waiter* w : group) w->result = platform::Fail(err);
    errorCount_ += total;
  };
  // A full disk, an I/O error or a failed allocation can make the engine
  // undo the whole transaction, not only the failed statement; the inserts
  // before it are gone then, and any after it would commit on their own.
  // Every producer of the group is refused and nothing more runs.
  auto rolledBack = [&](const platform::Error& err) {
    if (writer_.InTransaction()) return false;
    failAll(platform::Wrap("batch transaction rolled back", err));
    return true;
  };
  if (!writer_.IsOpen()) {
    failAll(ErrQueueClosed());
    return;
  }
  if (auto st = RunOnce(beginStmt_); !st) {
    failAll(platform::Wrap("failed to begin transaction", st.error()));
    return;
  }
  // Rolls back unless the commit went through.
  struct Rollback {
    SQLiteQueue* q;
    ~Rollback() {
      if (q == nullptr || !q->writer_.InTransaction()) return;
      if (auto st = RunOnce(q->rollbackStmt_); !st) ReportRollbackFailure(st.error());
    }
  } rollback{this};

  const platform::Time now = platform::Now();
  std::string enqueuedAt = FormatRowTime(now);
  if (enqueuedAt < lastEnqueuedAt_) enqueuedAt = lastEnqueuedAt_;
  const std::string nowText = FormatEnvelopeTime(now);

  int64_t inserted = 0;
  for (Waiter* w : group) {
    const bool multi = w->envs.size() > 1;
    const auto n = static_cast<int64_t>(w->envs.size());
    if (multi) {
      if (auto st = RunOnce(savepointStmt_); !st) {
        if (rolledBack(st.error())) return;
        w->result = platform::Fail(platform::Wrap("failed to insert batch", st.error()));
        errorCount_ += n;
        continue;
      }
    }
    int64_t done = 0;
    while (done < n) {
      // Whole runs of kRowsPerInsert rows by one statement, the rest row by
      // row; a refused row fails its run, which for a batch is all of it.
      const int64_t run = n - done >= kRowsPerInsert ? kRowsPerInsert : 1;
      auto rows = w->envs.subspan(static_cast<size_t>(done), static_cast<size_t>(run));
      auto st = insertRows(rows, nowText, enqueuedAt);
      if (!st) {
        if (rolledBack(st.error())) return;
        dbLog_->Error("queue table refused envelopes {}-{} of {} (key_id={}): {}", done + 1, done + run, n,
                      rows.front().KeyID, st.error());
        w->result = platform::Fail(platform::Wrap("failed to insert envelope", st.error()));
        break;
      }
      done += run;
    }
    if (multi) {
      if (done < n) {
        // All of a producer's batch or none of it: a partial batch would be
        // sent twice when the producer retries it.
        errorCount_ += n;
        auto st = RunOnce(rollbackToStmt_);
        if (st) st = RunOnce(releaseStmt_);
        if (!st && rolledBack(st.error())) return;
        if (!st) {
          // The transaction is in an unknown state: give up on all of it.
          failAll(platform::Wrap("failed to roll back batch insert", st.error()));
          return;
        }
        continue;
      }
      if (auto st = RunOnce(releaseStmt_); !st) {
        if (rolledBack(st.error())) return;
        failAll(platform::Wrap("failed to insert batch", st.error()));
        return;
      }
    } else if (done < n) {
      errorCount_ += 1;
      continue;
    }
    inserted += done;
  }

  // Counted before the commit, so the limit test never under-counts; taken
  // back when the commit fails.
  rows_ += inserted;
  for (int64_t now = rows_.load(), peak = peakRows_.load(); now > peak;) {
    if (peakRows_.compare_exchange_weak(peak, now)) break;
  }
  if (auto st = RunOnce(commitStmt_); !st) {
    rows_ -= inserted;
    errorCount_ += inserted;
    auto err = platform::Wrap("failed to commit batch transaction", st.error());
    for (Waiter* w : group) {
      if (w->result) w->result = platform::Fail(err);
    }
    return;
  }
  rollback.q = nullptr;  // committed; the writer may be someone else's once unlocked
  enqueueCount_ += inserted;
  commitCount_ += 1;
  lastEnqueuedAt_ = enqueuedAt;
  wl.unlock();
  if (inserted > 0) notifyAvailable();
  if (log_->Enabled(logger::LogLevelDebug)) {
    log_->Debug("[QUEUE STATUS] Batch flush completed - Flushed: {} entries, Queue now: {}/{}", inserted, Size(),
                config_.QueueSize);
  }
}

}  // namespace vembrio::queue
