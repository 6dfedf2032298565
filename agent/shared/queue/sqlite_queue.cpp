#include "agent/shared/queue/sqlite_queue.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "agent/shared/queue/db_time.hpp"
#include "agent/shared/queue/frame_write_vfs.hpp"
#include "agent/shared/queue/queue_file.hpp"

namespace vembrio::queue {

namespace {

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS queue_entries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  entry_type INTEGER NOT NULL DEFAULT 1,
  payload_type INTEGER NOT NULL DEFAULT 1,
  payload BLOB NOT NULL,
  nonce BLOB NOT NULL,
  key_id TEXT NOT NULL,
  retries INTEGER NOT NULL DEFAULT 0,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  enqueued_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_queue_entries_enqueued_at ON queue_entries(enqueued_at) WHERE retries > 0;
CREATE INDEX IF NOT EXISTS idx_queue_entries_retries ON queue_entries(retries) WHERE retries > 0;
CREATE INDEX IF NOT EXISTS idx_queue_entries_key_id ON queue_entries(key_id) WHERE retries > 0;
)sql";
// The retries and key_id indexes serve looking at rows whose delivery failed
// (by attempt count, or by the key they were sealed with after a key was
// refused). Fresh rows are nearly all of the table and are never looked up
// that way, so they stay out of both. The enqueued_at index is partial in the
// same way while the row ids follow enqueued_at, as they do for every row this
// store writes: the take, the age limit and the newest time then go by id,
// and each insert and delete touches the table's B-tree alone. A table whose
// ids do not follow enqueued_at (rows of an older writer under a clock that
// went back) gets the whole index back; see kFullTimeIndex.
constexpr std::string_view kFullTimeIndex = R"sql(
DROP INDEX IF EXISTS idx_queue_entries_enqueued_at;
CREATE INDEX idx_queue_entries_enqueued_at ON queue_entries(enqueued_at);
)sql";
constexpr std::string_view kPartialTimeIndex = R"sql(
DROP INDEX IF EXISTS idx_queue_entries_enqueued_at;
CREATE INDEX idx_queue_entries_enqueued_at ON queue_entries(enqueued_at) WHERE retries > 0;
)sql";
constexpr std::string_view kPartialIndexes = R"sql(
DROP INDEX IF EXISTS idx_queue_entries_retries;
DROP INDEX IF EXISTS idx_queue_entries_key_id;
CREATE INDEX idx_queue_entries_retries ON queue_entries(retries) WHERE retries > 0;
CREATE INDEX idx_queue_entries_key_id ON queue_entries(key_id) WHERE retries > 0;
)sql";

// Journal frames after which the checkpoint task copies the journal back
// into the database (the engine's own default point), and the bound past
// which the writer does it itself after its commit, so the journal cannot
// grow without limit when the task falls behind.
constexpr int kCheckpointFrames = 1000;

// Free pages are given back once the queue holds at most kVacuumRowsMax
// rows while more than kVacuumFreeMin pages, and more than half of the
// file, are free: the file is rebuilt with its few live rows. A queue in
// steady flow reuses its free pages at once and never gets there; after a
// backlog drains it does, once.
//
// Not the engine's incremental auto-vacuum mode: in that mode every page
// allocation searches the free list for a page near its neighbours, which
// with the free list a drained backlog leaves cost more than the rest of
// the write path together and let the next backlog build up.
constexpr int64_t kVacuumRowsMax = 1000;
// What counts as a backlog: a queue in steady flow holds a few delivery
// batches and cycles a few thousand pages through its free list, which is
// no reason to rebuild the file (it would only grow back at once).
constexpr int64_t kVacuumBacklogRows = 10000;
// Fewer free pages than this (1 MiB of 4 KiB pages) are not worth a rebuild.
constexpr int64_t kVacuumFreeMin = 256;
constexpr int kWalHardFrames = 4000;
// At open the free pages are given back when they are over half the file
// and at least this many (512 KiB): an agent restarted after its backlog
// drained (or mostly drained) in an earlier run would otherwise keep the
// file at its peak until the next backlog.
constexpr int64_t kOpenVacuumFreeMin = 128;

// Back-off of the retried delete of acknowledged rows: a full disk is
// noticed again within seconds of room returning, and a failing attempt
// costs one small transaction.
constexpr auto kAckRetryFirst = std::chrono::milliseconds(100);
constexpr auto kAckRetryMax = std::chrono::seconds(5);

// How stale the last look at the free space may be before a producer looks
// again: statvfs costs a system call, and within this time a producer can
// write at most a small part of the reserve. Also a look after every 32nd of
// the reserve written, so a burst cannot eat it between two looks (a byte of
// envelope takes about three on disk: journal, table page, slack).
constexpr auto kFreeSpaceLookEvery = std::chrono::milliseconds(100);

// While space is tight the writer copies the journal back once this many
// frames (512 KiB) are in it, so the journal restarts from its beginning
// instead of growing into the room that deletes need.
constexpr int kTightCheckpointFrames = 128;
// A journal frame: its header and one page.
constexpr int64_t kFrameHeader = 24;
constexpr int64_t kWalHeader = 32;
// The journal's size limit when there is no reserve.
constexpr int64_t kJournalSizeLimit = int64_t{64} << 20;
// A give-back that waits for room is tried again at most this often.
constexpr auto kGiveBackRetryEvery = std::chrono::seconds(1);

std::string Mebibytes(int64_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20)); }

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// enqueued_at is bound by the store (never earlier than the previous row's),
// so a clock stepping back cannot put new rows ahead of the take position.
constexpr std::string_view kInsertSQL =
    "INSERT INTO queue_entries (timestamp, entry_type, payload_type, payload, nonce, key_id, retries, "
    "created_at, enqueued_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Rows of one producer batch written by one statement: each INSERT
// statement also reads and rewrites the AUTOINCREMENT counter and runs the
// statement machinery once, which for small rows cost about as much as the
// row itself.
constexpr int kRowsPerInsert = 32;
std::string MultiRowInsertSQL(int rows) {
  std::string sql(kInsertSQL);
  for (int r = 1; r < rows; ++r) sql += ", (?, ?, ?, ?, ?, ?, ?, ?, ?)";
  return sql;
}
constexpr std::string_view kColumns =
    "SELECT id, timestamp, entry_type, payload_type, payload, nonce, key_id, retries, created_at, enqueued_at "
    "FROM queue_entries ";
// Rows after the take position, oldest first; the (enqueued_at, id) pair is
// the order the enqueued_at index already holds (it carries the row id).
constexpr std::string_view kSelectWhere = "WHERE (enqueued_at, id) > (?, ?) ORDER BY enqueued_at ASC, id ASC LIMIT ?";
// The same order when the ids follow enqueued_at, as they do for every row
// this store writes: the take then walks the table's own B-tree leaf by leaf
// instead of stepping through the index and looking each row up by id.
constexpr std::string_view kSelectByIdOrderWhere = "WHERE id > ? ORDER BY id ASC LIMIT ?";
// Whether some row has a smaller id than a row written before it (a clock
// that went back under an older writer); read from the whole enqueued_at
// index, or, when the index is partial, from the table in id order (no sort).
constexpr std::string_view kOutOfOrderSQL =
    "SELECT EXISTS (SELECT 1 FROM (SELECT id < LAG(id) OVER (ORDER BY enqueued_at, id) AS back "
    "FROM queue_entries) WHERE back)";
constexpr std::string_view kOutOfOrderByIdSQL =
    "SELECT EXISTS (SELECT 1 FROM (SELECT enqueued_at < LAG(enqueued_at) OVER (ORDER BY id) AS back "
    "FROM queue_entries) WHERE back)";
constexpr std::string_view kSelectByIdWhere = "WHERE id = ?";
// Acknowledged ids come in runs (a batch is taken in id order), and one
// statement per run costs far less than one per row.
constexpr std::string_view kDeleteSQL = "DELETE FROM queue_entries WHERE id BETWEEN ? AND ?";
constexpr std::string_view kUpdateRetriesSQL = "UPDATE queue_entries SET retries = ? WHERE id = ?";
constexpr std::string_view kCountSQL = "SELECT COUNT(*) FROM queue_entries";
constexpr std::string_view kCleanupSQL = "DELETE FROM queue_entries WHERE enqueued_at < ? RETURNING id";
// With ids following enqueued_at the expired rows are the oldest ids: the
// first row not expired is found walking from the oldest, and everything
// before it goes.
constexpr std::string_view kCleanupByIdSQL =
    "DELETE FROM queue_entries WHERE id < COALESCE((SELECT id FROM queue_entries WHERE enqueued_at >= ?1 "
    "ORDER BY id LIMIT 1), 9223372036854775807) RETURNING id";

void ReportRollbackFailure(const platform::Error& err) {
  logger::GetGlobalLogger()->WithPrefix("SQLITE_QUEUE")->Error("failed to rollback batch transaction: {}", err);
}

// The synchronous pragma's value is spliced into SQL text, so only the
// values SQLite defines may pass.
bool ValidSyncMode(std::string_view mode) {
  std::string up;
  for (char c : mode) up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return up == "OFF" || up == "NORMAL" || up == "FULL" || up == "EXTRA" || up == "0" || up == "1" || up == "2" ||
         up == "3";
}

// Creates `dir` and any missing parents with mode 0750 (before the umask).
platform::Status MakeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return platform::Ok();
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(partial.c_str(), 0750) != 0 && errno != EEXIST) {
      return platform::Fail(platform::Errorf("mkdir {}: {}", partial.string(), std::strerror(errno)));
    }
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return platform::Fail(platform::Errorf("mkdir {}: not a directory", dir.string()));
  }
  return platform::Ok();
}

// Resets a statement when the scope ends, so no read transaction stays open
// on the reader connection (an open one would keep the journal from being
// checkpointed).
struct ResetOnExit {
  Statement& stmt;
  ~ResetOnExit() { stmt.Reset(); }
};

platform::Result<int64_t> QueryInt(Database& db, std::string_view sql) {
  auto stmt = db.Prepare(sql);
  if (!stmt) return platform::Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return platform::Fail(row.error());
  return *row ? stmt->ColumnInt(0) : 0;
}

platform::Result<std::string> QueryText(Database& db, std::string_view sql) {
  auto stmt = db.Prepare(sql);
  if (!stmt) return platform::Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return platform::Fail(row.error());
  if (!*row || stmt->ColumnIsNull(0)) return std::string();
  return std::string(stmt->ColumnText(0));
}

}  // namespace

// ---- construction ----

SQLiteQueue::SQLiteQueue(Config cfg)
    : config_(std::move(cfg)),
      sql_(*config_.SQLite),
      log_(logger::GetGlobalLogger()->WithPrefix("QUEUE")),
      dbLog_(logger::GetGlobalLogger()->WithPrefix("SQLITE_QUEUE")),
      refusals_(log_, "[Queue] The queue is") {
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

void SQLiteQueue::giveBackFreePagesAtOpen() {
  if (!sql_.AutoVacuum) return;
  if (giveBackLocked(kOpenVacuumFreeMin, "at open") == GiveBack::NoRoom) giveBackPending_ = true;
}

void SQLiteQueue::truncateJournalLocked(std::string_view when) {
  if (!sql_.WALMode || !writer_.IsOpen()) return;
  if (auto st = writer_.CheckpointTruncate(); !st) {
    dbLog_->Warn("cutting back the journal {} failed: {}", when, st.error());
  }
}

SQLiteQueue::InsideRoom SQLiteQueue::roomInsideFiles() {
  std::lock_guard wl(writeMu_);
  return roomInsideFilesLocked();
}

SQLiteQueue::InsideRoom SQLiteQueue::roomInsideFilesLocked() {
  InsideRoom room;
  if (!writer_.IsOpen()) return room;
  if (sql_.WALMode) {
    // The copy runs here, not only in the checkpoint task: a journal whose
    // frames are all copied starts over at the next write, so all of it is
    // room, and one that is not is made so while space is short.
    auto frames = writer_.CheckpointFrames();
    // A copy running in the checkpoint task turns this one away; it ends
    // soon, and with the writer held here no frame can be added meanwhile,
    // so the next try copies the rest.
    for (int i = 0; i < 100 && frames && frames->log < 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      frames = writer_.CheckpointFrames();
    }
    std::error_code ec;
    const auto size = static_cast<int64_t>(std::filesystem::file_size(sql_.DatabasePath + "-wal", ec));
    if (frames && frames->log >= 0 && !ec) {
      const int64_t used = frames->copied >= frames->log ? 0 : kWalHeader + frames->log * (pageSize_ + kFrameHeader);
      room.journal = std::max<int64_t>(0, size - used);
    }
  }
  if (auto free = QueryInt(writer_, "PRAGMA freelist_count"); free) room.freePages = *free * pageSize_;
  // Pages past the end of the database file live in the journal only until
  // they are copied back, and the copy grows the file by them.
  if (auto pages = QueryInt(writer_, "PRAGMA page_count"); pages) {
    std::error_code ec;
    const auto size = static_cast<int64_t>(std::filesystem::file_size(sql_.DatabasePath, ec));
    if (!ec) room.growth = std::max<int64_t>(0, *pages * pageSize_ - size);
  }
  return room;
}

SQLiteQueue::GiveBack SQLiteQueue::giveBackLocked(int64_t minFree, std::string_view when) {
  auto free = QueryInt(writer_, "PRAGMA freelist_count");
  auto pages = QueryInt(writer_, "PRAGMA page_count");
  if (!free || !pages || *free <= minFree || *free * 2 <= *pages) return GiveBack::NotWorth;
  auto mode = QueryInt(writer_, "PRAGMA auto_vacuum");
  auto pageSize = QueryInt(writer_, "PRAGMA page_size");
  if (!mode || !pageSize || *mode == 1) return GiveBack::NotWorth;  // full auto-vacuum gives pages back itself
  giveBackTriedAt_ = SteadyNanos();
  if (reserve_ > 0 && sql_.WALMode) {
    // The rebuild writes every live page to the journal before the file
    // shrinks; without that room it would fail half-way and leave the
    // journal grown into the last free bytes. Entries are still taken into
    // the free pages meanwhile.
    const int64_t need = (*pages - *free) * (*pageSize + kFrameHeader) + reserve_ / 2;
    auto fs = probe_(dir_);
    const InsideRoom inside = roomInsideFilesLocked();
    const int64_t have = (fs ? fs->Free : 0) - inside.growth + inside.journal;
    if (have < need) {
      if (!giveBackPending_.load()) {
        log_->Info("[Queue] Giving back {} free pages ({}) {} waits for room: the rebuild needs {}, {} free", *free,
                   Mebibytes(*free * *pageSize), when, Mebibytes(need), Mebibytes(have));
      }
      return GiveBack::NoRoom;
    }
  }
  Status st;
  if (*mode == 2) {
    st = writer_.Exec("PRAGMA incremental_vacuum");
  } else {
    // The page size asked for by the open's pragmas must not reach the
    // rebuilt file: its layout stays as it was.
    (void)writer_.Exec(fmt::format("PRAGMA page_size = {}", *pageSize));
    st = writer_.Exec("VACUUM");
  }
  if (!st) {
    errorCount_ += 1;
    dbLog_->Warn("giving back {} free pages {} failed: {}", *free, when, st.error());
    return GiveBack::Failed;
  }
  giveBackPending_ = false;
  spaceWasLow_ = false;
  (void)QueryInt(writer_, "PRAGMA wal_checkpoint(TRUNCATE)");
  log_->Info("[Queue] Gave back {} free pages of {} ({}) {}", *free, *pages, Mebibytes(*free * *pageSize), when);
  return GiveBack::Done;
}

void SQLiteQueue::resolveFreeSpaceReserve() {
  auto dir = std::filesystem::path(sql_.DatabasePath).parent_path();
  dir_ = dir.empty() ? std::string(".") : dir.string();
  probe_ = sql_.FreeSpaceProbe ? sql_.FreeSpaceProbe : ReadFreeSpace;
  if (sql_.FreeSpaceReserve < 0) return;
  reserve_ = sql_.FreeSpaceReserve;
  if (reserve_ == 0) {
    auto fs = probe_(dir_);
    reserve_ = DefaultFreeSpaceReserve(fs ? fs->Total : int64_t{1} << 40);
  }
}

Status SQLiteQueue::checkFreeSpace(int64_t incomingBytes) {
  if (reserve_ <= 0) return platform::Ok();
  const int64_t now = SteadyNanos();
  const int64_t written = bytesSinceCheck_.fetch_add(incomingBytes) + incomingBytes;
  const int64_t checkedAt = spaceCheckedAt_.load();
  const bool stale = checkedAt == 0 || now - checkedAt >= std::chrono::nanoseconds(kFreeSpaceLookEvery).count() ||
                     written >= reserve_ / 32;
  if (stale) {
    // One producer looks; the others go by the last look meanwhile.
    std::unique_lock lk(spaceMu_, std::try_to_lock);
    if (lk.owns_lock()) lookAtRoom(now);
  }
  if (!spaceLow_.load()) return platform::Ok();
  return platform::Fail(platform::Error(fmt::format("{}: {} free in {}, below the queue's reserve of {}",
                                                    ErrLowDiskSpace().Message(), Mebibytes(lastFree_.load()), dir_,
                                                    Mebibytes(reserve_)),
                                        ErrLowDiskSpace()));
}

void SQLiteQueue::lookAtRoom(int64_t now) {
  auto fs = probe_(dir_);
  spaceCheckedAt_ = now;
  bytesSinceCheck_ = 0;
  if (!fs) {
    // Better to take entries than to refuse all of them on a failed look.
    if (!probeFailed_) log_->Warn("[Queue] Cannot read the free space in {}: {}", dir_, fs.error());
    probeFailed_ = true;
    spaceLow_ = false;
    spaceTight_ = false;
    return;
  }
  probeFailed_ = false;
  int64_t room = fs->Free;
  // The room inside the files is read (on the writer) only when the file
  // system's own free bytes, less what copying the journal back may still
  // add to the database file, might not be enough.
  if (room - walFramesNow_.load() * pageSize_ < 2 * reserve_) {
    const InsideRoom inside = roomInsideFiles();
    // Pages past the end of the file wait in the journal and take their
    // room when copied back. New rows land in pages that delivered rows
    // left free (at once, without the file growing) or in new pages; every
    // change passes through the journal first, which reuses its whole file
    // once copied back. Both must have room: the journal's is what lets
    // acknowledgements commit.
    const int64_t afterCopy = fs->Free - inside.growth;
    room = std::min(afterCopy + inside.freePages, afterCopy + inside.journal);
  }
  lastFree_ = std::max<int64_t>(room, 0);
  spaceTight_ = room < 2 * reserve_;
  const bool low = room < reserve_;
  if (low) spaceWasLow_ = true;
  if (spaceLow_.exchange(low) != low) {
    if (low) {
      log_->Warn("[Queue] Only {} free in {}, below the reserve of {}: new entries are refused until there "
                 "is room again",
                 Mebibytes(std::max<int64_t>(room, 0)), dir_, Mebibytes(reserve_));
    } else {
      log_->Info("[Queue] {} free in {} again: new entries are taken", Mebibytes(room), dir_);
    }
  }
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
  (void)refusals_.Refused(err.Message(), static_cast<uint64_t>(envelopes), static_cast<uint64_t>(Size()));
  refusing_ = true;
}

void SQLiteQueue::noteTaken() {
  // Cleared before the episode is ended: a refusal racing with this sets it
  // again after its own report, so an episode it opens is not left unseen.
  if (refusing_.exchange(false)) (void)refusals_.Taken(static_cast<uint64_t>(Size()));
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

namespace {

Status RunOnce(Statement& stmt) {
  ResetOnExit reset{stmt};
  return stmt.Run();
}

}  // namespace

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

  std::unique_lock<std::mutex> wl;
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

std::unique_lock<std::mutex> SQLiteQueue::lockWriterForConsumer() {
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

void SQLiteQueue::giveBackFreePages() {
  if (!sql_.AutoVacuum || rows_.load() > kVacuumRowsMax) return;
  // A drained backlog, one that filled the disk however few rows that took,
  // or a give-back that waits for room (tried again at most once a second).
  const bool pending = giveBackPending_.load();
  if (peakRows_.load() < kVacuumBacklogRows && !spaceWasLow_.load() && !pending) return;
  if (pending && SteadyNanos() - giveBackTriedAt_.load() < std::chrono::nanoseconds(kGiveBackRetryEvery).count()) {
    return;
  }
  {
    auto wl = lockWriterForConsumer();
    if (!writer_.IsOpen() || closed_.load() || rows_.load() > kVacuumRowsMax) return;
    // Looked at once per drained backlog, whatever is found.
    peakRows_ = rows_.load();
    // Row ids survive the rebuild (they are the table's primary key), so
    // the take marks held in memory stay valid.
    switch (giveBackLocked(kVacuumFreeMin, "after the queue drained")) {
      case GiveBack::Done:
        break;
      case GiveBack::NoRoom:
      case GiveBack::Failed:
        giveBackPending_ = true;
        return;
      case GiveBack::NotWorth:
        spaceWasLow_ = false;
        giveBackPending_ = false;
        return;
    }
  }
  // The file shrinks only when the journal is copied back in full. Done here
  // with the writer held, so no new frame can keep the copy from reaching
  // the journal's end, and the journal file is cut back to nothing as well.
  // A copy already running in the checkpoint task started before the vacuum
  // and would leave the file at its old size: this one is tried again until
  // it is not turned away.
  for (int attempt = 0; attempt < 100; ++attempt) {
    {
      auto wl = lockWriterForConsumer();
      if (!writer_.IsOpen() || closed_.load()) return;
      auto busy = QueryInt(writer_, "PRAGMA wal_checkpoint(TRUNCATE)");
      if (!busy) {
        dbLog_->Warn("checkpoint after vacuum failed: {}", busy.error());
        return;
      }
      if (*busy == 0) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
  std::unique_lock<std::mutex> rl;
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

// ---- retention ----

Result<int64_t> SQLiteQueue::RunRetention() {
  std::lock_guard wl(writeMu_);
  // Holding the reader too keeps Dequeue from handing out a row that this
  // delete is removing.
  std::unique_lock<std::mutex> rl;
  if (!sharedConnection_) rl = std::unique_lock(readMu_);
  if (!writer_.IsOpen() || closed_.load()) return 0;

  const std::string cutoff = FormatRowTime(platform::Now() - sql_.RetentionTime.Chrono());
  std::vector<int64_t> ids;
  {
    ResetOnExit reset{cleanupStmt_};
    if (auto st = cleanupStmt_.BindText(1, cutoff); !st) {
      errorCount_ += 1;
      return platform::Fail(st.error());
    }
    for (;;) {
      auto row = cleanupStmt_.Step();
      if (!row) {
        errorCount_ += 1;
        return platform::Fail(platform::Wrap("failed to delete expired entries", row.error()));
      }
      if (!*row) break;
      ids.push_back(cleanupStmt_.ColumnInt(0));
    }
  }
  if (!ids.empty()) {
    std::sort(ids.begin(), ids.end());
    {
      std::lock_guard sl(stateMu_);
      ledger_.Removed(ids);
      rows_ -= static_cast<int64_t>(ids.size());
    }
    // Removing undelivered data is worth a line an operator can find.
    retentionRemoved_ += static_cast<int64_t>(ids.size());
    log_->Warn("[Queue] Retention removed {} undelivered entries older than {}", ids.size(), sql_.RetentionTime);
  }
  return static_cast<int64_t>(ids.size());
}

void SQLiteQueue::cleanupRoutine() {
  while (!batchStopChan_.WaitFor(sql_.CleanupInterval)) {
    if (closed_.load()) return;
    (void)RunRetention();
  }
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
