// SQLiteQueue: opening the file, its pragmas, schema and statements.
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

Status SQLiteQueue::lockFile() {
  if (fileLock_.Held()) return platform::Ok();  // opening again after setting a damaged file aside
  auto lock = platform::FileLock::Acquire(sql_.DatabasePath + ".lock", sql_.LockWait, [&](long holder) {
    log_->Warn("[Queue] Queue file {} is in use by {}; waiting up to {} for it to stop", sql_.DatabasePath,
               holder > 0 ? fmt::format("process {}", holder) : std::string("another process"), sql_.LockWait);
  });
  if (!lock) return platform::Fail(platform::Wrap("queue file is in use", lock.error()));
  fileLock_ = std::move(*lock);
  return platform::Ok();
}

Status SQLiteQueue::open() {
  auto ping = [&](Database& db) -> Status {
    // Opening is lazy; reading the schema proves the file is a database.
    auto st = QueryInt(db, "SELECT COUNT(*) FROM sqlite_master");
    if (!st) return platform::Fail(st.error());
    return platform::Ok();
  };
  auto closeAfter = [&](std::string_view what) {
    (void)checkpointer_.Close();
    auto w = writer_.Close();
    auto r = reader_.Close();
    if (!w) dbLog_->Error("failed to close database after {}: {}", what, w.error());
    if (!r) dbLog_->Error("failed to close database after {}: {}", what, r.error());
  };

  sharedConnection_ = false;
  if (auto st = PrepareQueueFile(sql_.DatabasePath); !st) return st;
  if (auto st = lockFile(); !st) return st;
  const char* vfs = sql_.Faults ? sql_.Faults->VfsName() : nullptr;
  auto db = Database::Open(sql_.DatabasePath, vfs);
  if (!db) return platform::Fail(platform::Wrap("failed to ping database", db.error()));
  writer_ = std::move(*db);
  if (auto st = ping(writer_); !st) {
    closeAfter("ping failure");
    return platform::Fail(platform::Wrap("failed to ping database", st.error()));
  }
  if (writer_.IsReadOnly()) {
    closeAfter("ping failure");
    return platform::Fail(platform::Errorf("queue file {} is not writable: opened for reading only", sql_.DatabasePath));
  }
  // A damaged page is found now, while it can still be set aside, rather
  // than by a write that fails while the agent runs. One read of the file,
  // of the order of what start-up reads anyway.
  if (auto check = QueryText(writer_, "PRAGMA quick_check(1)"); !check || *check != "ok") {
    closeAfter("integrity check failure");
    return platform::Fail(platform::Wrap("failed to ping database", check ? DamagedError(*check) : check.error()));
  }
  // A journal left by the last run (its stop could not copy it back, or it
  // was killed) is copied back and cut first: on a full file system that is
  // what gives room back, and it needs none.
  truncateJournalLocked("at open");
  applyOptimizations(writer_, true);

  if (sql_.MaxConnections >= 2) {
    auto rdb = Database::Open(sql_.DatabasePath, vfs);
    if (!rdb) {
      closeAfter("ping failure");
      return platform::Fail(platform::Wrap("failed to ping database", rdb.error()));
    }
    reader_ = std::move(*rdb);
    if (auto st = ping(reader_); !st) {
      closeAfter("ping failure");
      return platform::Fail(platform::Wrap("failed to ping database", st.error()));
    }
    applyOptimizations(reader_, false);
  } else {
    sharedConnection_ = true;
  }
  if (sql_.WALMode && sql_.MaxConnections >= 3) {
    // Without it the engine checkpoints inside whichever commit crosses its
    // threshold, which is a producer's wait of two disk flushes.
    if (auto cdb = Database::Open(sql_.DatabasePath, vfs); cdb) {
      checkpointer_ = std::move(*cdb);
      (void)checkpointer_.Exec(fmt::format("PRAGMA busy_timeout = {}", sql_.BusyTimeout.Milliseconds()));
      (void)checkpointer_.Exec(fmt::format("PRAGMA synchronous = {}", sql_.SyncMode));
    } else {
      dbLog_->Warn("checkpoints stay inside commits: {}", cdb.error());
    }
  }

  if (auto st = initializeSchema(); !st) {
    closeAfter("schema initialization failure");
    return platform::Fail(platform::Wrap("failed to initialize database schema", st.error()));
  }
  settleTimeIndex();
  giveBackFreePagesAtOpen();
  if (auto st = prepareStatements(); !st) {
    dropStatements();
    closeAfter("statement preparation failure");
    return platform::Fail(platform::Wrap("failed to prepare statements", st.error()));
  }

  Database& rd = sharedConnection_ ? writer_ : reader_;
  auto rows = QueryInt(rd, kCountSQL);
  auto last = QueryText(writer_, idOrder_ ? "SELECT (SELECT enqueued_at FROM queue_entries ORDER BY id DESC LIMIT 1)"
                                          : "SELECT MAX(enqueued_at) FROM queue_entries");
  if (!rows || !last) {
    dropStatements();
    closeAfter("schema initialization failure");
    return platform::Fail(
        platform::Wrap("failed to initialize database schema", !rows ? rows.error() : last.error()));
  }
  rows_ = *rows;
  peakRows_ = *rows;
  if (auto size = QueryInt(writer_, "PRAGMA page_size"); size && *size > 0) pageSize_ = *size;
  // A file that a backlog left large (given back above, or still holding
  // it) is looked at again once its rows have drained in this run.
  if (auto pages = QueryInt(writer_, "PRAGMA page_count"); pages && *pages > kVacuumFreeMin) {
    peakRows_ = std::max(*rows, kVacuumBacklogRows);
  }
  lastEnqueuedAt_ = *last;
  return platform::Ok();
}

Status SQLiteQueue::recoverDamaged(const platform::Error& cause) {
  const std::string& path = sql_.DatabasePath;
  auto aside = SetAsideDamagedFile(path, platform::Now());
  if (!aside) {
    return platform::Fail(platform::Errorf("queue file {} is damaged ({}) and could not be set aside: {}", path,
                                           cause, aside.error()));
  }
  auto saved = SalvageRows(*aside, path, kSchema);
  if (!saved) {
    return platform::Fail(platform::Errorf("queue file {} is damaged ({}); it was set aside as {}, but a fresh one "
                                           "could not be made: {}",
                                           path, cause, *aside, saved.error()));
  }
  log_->Error("[Queue] The queue file {} is damaged ({}); it was set aside as {}, and the {} entries that could "
              "still be read were copied into a fresh queue file",
              path, cause, *aside, *saved);
  return open();
}


void SQLiteQueue::applyOptimizations(Database& db, bool first) {
  // Failures are ignored on purpose: every pragma here is a tuning, and the
  // store works (slower, or with the engine's defaults) without it.
  (void)db.Exec("PRAGMA temp_store = MEMORY");
  (void)db.Exec("PRAGMA locking_mode = NORMAL");
  if (first) (void)db.Exec("PRAGMA optimize");
  (void)db.Exec(fmt::format("PRAGMA busy_timeout = {}", sql_.BusyTimeout.Milliseconds()));
  (void)db.Exec("PRAGMA foreign_keys = ON");
  // Some builds of the engine zero deleted content by default, which turns
  // every acknowledged row into a second page write. The rows hold sealed
  // envelopes only (ciphertext, nonce, key id, times), never plaintext, so
  // there is nothing for the zeroing to protect.
  (void)db.Exec("PRAGMA secure_delete = OFF");
  if (first) (void)db.Exec("PRAGMA page_size = 4096");
  // A read transaction that starts after another connection committed drops
  // the connection's page cache and its whole file mapping, so the taking
  // connection would pay an unmap and fresh page faults on every take; it
  // reads through its own cache instead.
  (void)db.Exec(first ? "PRAGMA mmap_size = 268435456" : "PRAGMA mmap_size = 0");
  if (sql_.WALMode) {
    if (first) {
      (void)db.Exec("PRAGMA wal_autocheckpoint = 1000");
      (void)db.Exec("PRAGMA journal_mode = WAL");
      // After a burst the journal is cut back to this size once it restarts:
      // the reserve, which is what acknowledgements may need of it, so the
      // journal keeps that room for them and gives the rest back.
      (void)db.Exec(fmt::format("PRAGMA journal_size_limit = {}", reserve_ > 0 ? reserve_ : kJournalSizeLimit));
    }
  } else if (first) {
    (void)db.Exec("PRAGMA journal_mode = DELETE");
  }
  (void)db.Exec(fmt::format("PRAGMA synchronous = {}", sql_.SyncMode));
  if (!first) return;
  if (sql_.AutoVacuum) {
    auto tables = QueryInt(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table'");
    if (tables && *tables > 0) (void)db.Exec("PRAGMA incremental_vacuum(100)");
  }

  (void)db.Exec("ANALYZE");
}

void SQLiteQueue::settleTimeIndex() {
  // Whatever fails here leaves a store that works: the (enqueued_at, id)
  // queries are right with either index, only slower with the partial one.
  idOrder_ = false;
  auto ix = QueryText(writer_, "SELECT sql FROM sqlite_master WHERE type='index' AND name='idx_queue_entries_enqueued_at'");
  if (!ix) return;
  const bool partial = ix->find("WHERE") != std::string::npos;
  auto outOfOrder = QueryInt(writer_, partial ? kOutOfOrderByIdSQL : kOutOfOrderSQL);
  if (!outOfOrder) return;
  const bool inOrder = *outOfOrder == 0;
  if (inOrder != partial) {
    auto tx = Transaction::Begin(writer_, ReportRollbackFailure);
    Status st = tx ? writer_.Exec(inOrder ? kPartialTimeIndex : kFullTimeIndex) : Status(platform::Fail(tx.error()));
    if (st) st = tx->Commit();
    if (!st) dbLog_->Warn("could not rebuild the enqueued_at index: {}", st.error());
  }
  idOrder_ = inOrder;
}

Status SQLiteQueue::initializeSchema() {
  auto type = QueryText(writer_, "SELECT type FROM pragma_table_info('queue_entries') WHERE name='payload'");
  if (type && *type == "TEXT") {
    // A table of the older layout: its rows cannot be read as envelopes, but
    // they were accepted once, so they are kept aside rather than dropped.
    logger::GetGlobalLogger()->Info("[Queue] Migrating queue schema from TEXT to BLOB columns");
    auto count = QueryInt(writer_, "SELECT COUNT(*) FROM queue_entries");
    std::string aside = fmt::format("queue_entries_text_{}", platform::UnixSeconds(platform::Now()));
    auto tx = Transaction::Begin(writer_, ReportRollbackFailure);
    if (!tx) return platform::Fail(platform::Wrap("failed to recreate table after migration", tx.error()));
    // Index names are global in the schema: the old ones must go, or the new
    // table's indexes would not be created.
    std::string sql = fmt::format(
        "DROP INDEX IF EXISTS idx_queue_entries_enqueued_at;"
        "DROP INDEX IF EXISTS idx_queue_entries_retries;"
        "DROP INDEX IF EXISTS idx_queue_entries_key_id;"
        "ALTER TABLE queue_entries RENAME TO {};",
        aside);
    if (auto st = writer_.Exec(sql); !st) {
      return platform::Fail(platform::Wrap("failed to recreate table after migration", st.error()));
    }
    if (auto st = writer_.Exec(kSchema); !st) {
      return platform::Fail(platform::Wrap("failed to recreate table after migration", st.error()));
    }
    if (auto st = tx->Commit(); !st) {
      return platform::Fail(platform::Wrap("failed to recreate table after migration", st.error()));
    }
    logger::GetGlobalLogger()->Warn(
        "[Queue] The old queue table with {} entries was renamed to {}; its entries are not delivered",
        count ? *count : -1, aside);
    return platform::Ok();
  }
  if (auto st = writer_.Exec(kSchema); !st) return st;
  // A table made before the indexes became partial: rebuild the two (they
  // are small, only failed rows remain in them).
  auto ix = QueryText(writer_, "SELECT sql FROM sqlite_master WHERE type='index' AND name='idx_queue_entries_retries'");
  if (ix && ix->find("WHERE") == std::string::npos) {
    auto tx = Transaction::Begin(writer_, ReportRollbackFailure);
    if (!tx) return platform::Fail(tx.error());
    if (auto st = writer_.Exec(kPartialIndexes); !st) return st;
    return tx->Commit();
  }
  return platform::Ok();
}

void SQLiteQueue::dropStatements() {
  for (Statement* st : {&insertStmt_, &insertManyStmt_, &selectStmt_, &selectByIdStmt_, &deleteStmt_, &updateRetriesStmt_, &countStmt_,
                        &cleanupStmt_, &beginStmt_, &commitStmt_, &rollbackStmt_, &savepointStmt_, &releaseStmt_,
                        &rollbackToStmt_}) {
    *st = Statement{};
  }
}

Status SQLiteQueue::prepareStatements() {
  Database& rd = sharedConnection_ ? writer_ : reader_;
  struct Step {
    Statement* target;
    Database* db;
    std::string sql;
    const char* what;
  };
  const Step steps[] = {
      {&insertStmt_, &writer_, std::string(kInsertSQL), "failed to prepare insert statement"},
      {&insertManyStmt_, &writer_, MultiRowInsertSQL(kRowsPerInsert), "failed to prepare insert statement"},
      {&selectStmt_, &rd, std::string(kColumns) + std::string(idOrder_ ? kSelectByIdOrderWhere : kSelectWhere),
       "failed to prepare select statement"},
      {&selectByIdStmt_, &rd, std::string(kColumns) + std::string(kSelectByIdWhere),
       "failed to prepare select statement"},
      {&deleteStmt_, &writer_, std::string(kDeleteSQL), "failed to prepare delete statement"},
      {&updateRetriesStmt_, &writer_, std::string(kUpdateRetriesSQL), "failed to prepare update statement"},
      {&countStmt_, &rd, std::string(kCountSQL), "failed to prepare count statement"},
      {&cleanupStmt_, &writer_, std::string(idOrder_ ? kCleanupByIdSQL : kCleanupSQL),
       "failed to prepare cleanup statement"},
      {&beginStmt_, &writer_, "BEGIN IMMEDIATE", "failed to prepare insert statement"},
      {&commitStmt_, &writer_, "COMMIT", "failed to prepare insert statement"},
      {&rollbackStmt_, &writer_, "ROLLBACK", "failed to prepare insert statement"},
      {&savepointStmt_, &writer_, "SAVEPOINT producer_batch", "failed to prepare insert statement"},
      {&releaseStmt_, &writer_, "RELEASE producer_batch", "failed to prepare insert statement"},
      {&rollbackToStmt_, &writer_, "ROLLBACK TO producer_batch", "failed to prepare insert statement"},
  };
  for (const auto& s : steps) {
    auto stmt = s.db->Prepare(s.sql);
    if (!stmt) return platform::Fail(platform::Wrap(s.what, stmt.error()));
    *s.target = std::move(*stmt);
  }
  return platform::Ok();
}

}  // namespace vembrio::queue
