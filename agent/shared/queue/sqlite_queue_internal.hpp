// What the parts of SQLiteQueue share: the table's SQL, the tuning
// constants and small helpers over a connection. Internal to the queue
// package; nothing outside it includes this.
#pragma once

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "agent/shared/logger/logger.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/queue/sqlite_db.hpp"

namespace vembrio::queue::store {


inline constexpr std::string_view kSchema = R"sql(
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
inline constexpr std::string_view kFullTimeIndex = R"sql(
DROP INDEX IF EXISTS idx_queue_entries_enqueued_at;
CREATE INDEX idx_queue_entries_enqueued_at ON queue_entries(enqueued_at);
)sql";
inline constexpr std::string_view kPartialTimeIndex = R"sql(
DROP INDEX IF EXISTS idx_queue_entries_enqueued_at;
CREATE INDEX idx_queue_entries_enqueued_at ON queue_entries(enqueued_at) WHERE retries > 0;
)sql";
inline constexpr std::string_view kPartialIndexes = R"sql(
DROP INDEX IF EXISTS idx_queue_entries_retries;
DROP INDEX IF EXISTS idx_queue_entries_key_id;
CREATE INDEX idx_queue_entries_retries ON queue_entries(retries) WHERE retries > 0;
CREATE INDEX idx_queue_entries_key_id ON queue_entries(key_id) WHERE retries > 0;
)sql";

// Journal frames after which the checkpoint task copies the journal back
// into the database (the engine's own default point), and the bound past
// which the writer does it itself after its commit, so the journal cannot
// grow without limit when the task falls behind.
inline constexpr int kCheckpointFrames = 1000;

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
inline constexpr int64_t kVacuumRowsMax = 1000;
// What counts as a backlog: a queue in steady flow holds a few delivery
// batches and cycles a few thousand pages through its free list, which is
// no reason to rebuild the file (it would only grow back at once).
inline constexpr int64_t kVacuumBacklogRows = 10000;
// Fewer free pages than this (1 MiB of 4 KiB pages) are not worth a rebuild.
inline constexpr int64_t kVacuumFreeMin = 256;
inline constexpr int kWalHardFrames = 4000;
// At open the free pages are given back when they are over half the file
// and at least this many (512 KiB): an agent restarted after its backlog
// drained (or mostly drained) in an earlier run would otherwise keep the
// file at its peak until the next backlog.
inline constexpr int64_t kOpenVacuumFreeMin = 128;

// Back-off of the retried delete of acknowledged rows: a full disk is
// noticed again within seconds of room returning, and a failing attempt
// costs one small transaction.
inline constexpr auto kAckRetryFirst = std::chrono::milliseconds(100);
inline constexpr auto kAckRetryMax = std::chrono::seconds(5);

// How stale the last look at the free space may be before a producer looks
// again: statvfs costs a system call, and within this time a producer can
// write at most a small part of the reserve. Also a look after every 32nd of
// the reserve written, so a burst cannot eat it between two looks (a byte of
// envelope takes about three on disk: journal, table page, slack).
inline constexpr auto kFreeSpaceLookEvery = std::chrono::milliseconds(100);

// While space is tight the writer copies the journal back once this many
// frames (512 KiB) are in it, so the journal restarts from its beginning
// instead of growing into the room that deletes need.
inline constexpr int kTightCheckpointFrames = 128;
// A journal frame: its header and one page.
inline constexpr int64_t kFrameHeader = 24;
inline constexpr int64_t kWalHeader = 32;
// The journal's size limit when there is no reserve.
inline constexpr int64_t kJournalSizeLimit = int64_t{64} << 20;
// A give-back that waits for room is tried again at most this often.
inline constexpr auto kGiveBackRetryEvery = std::chrono::seconds(1);

inline std::string Mebibytes(int64_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20)); }

inline int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// enqueued_at is bound by the store (never earlier than the previous row's),
// so a clock stepping back cannot put new rows ahead of the take position.
inline constexpr std::string_view kInsertSQL =
    "INSERT INTO queue_entries (timestamp, entry_type, payload_type, payload, nonce, key_id, retries, "
    "created_at, enqueued_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Rows of one producer batch written by one statement: each INSERT
// statement also reads and rewrites the AUTOINCREMENT counter and runs the
// statement machinery once, which for small rows cost about as much as the
// row itself.
inline constexpr int kRowsPerInsert = 32;
inline std::string MultiRowInsertSQL(int rows) {
  std::string sql(kInsertSQL);
  for (int r = 1; r < rows; ++r) sql += ", (?, ?, ?, ?, ?, ?, ?, ?, ?)";
  return sql;
}
inline constexpr std::string_view kColumns =
    "SELECT id, timestamp, entry_type, payload_type, payload, nonce, key_id, retries, created_at, enqueued_at "
    "FROM queue_entries ";
// Rows after the take position, oldest first; the (enqueued_at, id) pair is
// the order the enqueued_at index already holds (it carries the row id).
inline constexpr std::string_view kSelectWhere = "WHERE (enqueued_at, id) > (?, ?) ORDER BY enqueued_at ASC, id ASC LIMIT ?";
// The same order when the ids follow enqueued_at, as they do for every row
// this store writes: the take then walks the table's own B-tree leaf by leaf
// instead of stepping through the index and looking each row up by id.
inline constexpr std::string_view kSelectByIdOrderWhere = "WHERE id > ? ORDER BY id ASC LIMIT ?";
// Whether some row has a smaller id than a row written before it (a clock
// that went back under an older writer); read from the whole enqueued_at
// index, or, when the index is partial, from the table in id order (no sort).
inline constexpr std::string_view kOutOfOrderSQL =
    "SELECT EXISTS (SELECT 1 FROM (SELECT id < LAG(id) OVER (ORDER BY enqueued_at, id) AS back "
    "FROM queue_entries) WHERE back)";
inline constexpr std::string_view kOutOfOrderByIdSQL =
    "SELECT EXISTS (SELECT 1 FROM (SELECT enqueued_at < LAG(enqueued_at) OVER (ORDER BY id) AS back "
    "FROM queue_entries) WHERE back)";
inline constexpr std::string_view kSelectByIdWhere = "WHERE id = ?";
// Acknowledged ids come in runs (a batch is taken in id order), and one
// statement per run costs far less than one per row.
inline constexpr std::string_view kDeleteSQL = "DELETE FROM queue_entries WHERE id BETWEEN ? AND ?";
inline constexpr std::string_view kUpdateRetriesSQL = "UPDATE queue_entries SET retries = ? WHERE id = ?";
inline constexpr std::string_view kCountSQL = "SELECT COUNT(*) FROM queue_entries";
inline constexpr std::string_view kCleanupSQL = "DELETE FROM queue_entries WHERE enqueued_at < ? RETURNING id";
// With ids following enqueued_at the expired rows are the oldest ids: the
// first row not expired is found walking from the oldest, and everything
// before it goes.
inline constexpr std::string_view kCleanupByIdSQL =
    "DELETE FROM queue_entries WHERE id < COALESCE((SELECT id FROM queue_entries WHERE enqueued_at >= ?1 "
    "ORDER BY id LIMIT 1), 9223372036854775807) RETURNING id";

inline void ReportRollbackFailure(const platform::Error& err) {
  logger::GetGlobalLogger()->WithPrefix("SQLITE_QUEUE")->Error("failed to rollback batch transaction: {}", err);
}

// The synchronous pragma's value is spliced into SQL text, so only the
// values SQLite defines may pass.
inline bool ValidSyncMode(std::string_view mode) {
  std::string up;
  for (char c : mode) up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return up == "OFF" || up == "NORMAL" || up == "FULL" || up == "EXTRA" || up == "0" || up == "1" || up == "2" ||
         up == "3";
}

// Creates `dir` and any missing parents with mode 0750 (before the umask).
inline platform::Status MakeDirs(const std::filesystem::path& dir) {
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

inline platform::Result<int64_t> QueryInt(Database& db, std::string_view sql) {
  auto stmt = db.Prepare(sql);
  if (!stmt) return platform::Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return platform::Fail(row.error());
  return *row ? stmt->ColumnInt(0) : 0;
}

inline platform::Result<std::string> QueryText(Database& db, std::string_view sql) {
  auto stmt = db.Prepare(sql);
  if (!stmt) return platform::Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return platform::Fail(row.error());
  if (!*row || stmt->ColumnIsNull(0)) return std::string();
  return std::string(stmt->ColumnText(0));
}


inline Status RunOnce(Statement& stmt) {
  ResetOnExit reset{stmt};
  return stmt.Run();
}

}  // namespace vembrio::queue::store
