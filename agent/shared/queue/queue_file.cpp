#include "agent/shared/queue/queue_file.hpp"
#include "agent/shared/queue/sqlite_db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

namespace vembrio::queue {

namespace {

constexpr const char* kJournalSuffixes[] = {"-wal", "-shm"};

std::string ErrnoText(int err) { return std::strerror(err); }

// Narrows a file that group or others may use to its owner alone.
platform::Status NarrowMode(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return platform::Ok();
    return platform::Fail(platform::Errorf("stat {}: {}", file, ErrnoText(errno)));
  }
  if ((st.st_mode & 077) == 0) return platform::Ok();
  if (::chmod(file.c_str(), st.st_mode & 0700) != 0) {
    return platform::Fail(platform::Errorf("chmod {}: {}", file, ErrnoText(errno)));
  }
  return platform::Ok();
}

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

platform::Error SqlError(sqlite3* db, std::string_view what) {
  return platform::Errorf("{}: {}", what, db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

platform::Result<DbPtr> OpenDb(const std::string& path) {
  ConfigureEngine();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK) return platform::Fail(SqlError(raw, fmt::format("open {}", path)));
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

platform::Result<StmtPtr> PrepareStmt(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  StmtPtr s(raw);
  if (rc != SQLITE_OK) return platform::Fail(SqlError(db, "prepare"));
  return s;
}

constexpr std::string_view kSalvageColumns =
    "id, timestamp, entry_type, payload_type, payload, nonce, key_id, retries, created_at, enqueued_at";
constexpr int kSalvageColumnCount = 10;
// Rows copied per transaction of the fresh file.
constexpr int kSalvageRowsPerCommit = 1000;

// Whether a read of the rows from id `from` on gets past its first step:
// false when the way to them leads through a damaged page.
bool Readable(sqlite3_stmt* probe, int64_t from) {
  sqlite3_reset(probe);
  sqlite3_bind_int64(probe, 1, from);
  const int rc = sqlite3_step(probe);
  sqlite3_reset(probe);
  return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

// The first id after `failedAt` from which rows can be read again, or none.
// A damaged page hides one contiguous run of ids (one subtree of the table),
// so the run's end is found by doubling the step past it and then halving
// back: a few dozen probes however sparse the ids are.
std::optional<int64_t> NextReadable(sqlite3_stmt* probe, int64_t failedAt, int64_t maxId) {
  int64_t bad = failedAt;
  int64_t good = 0;
  for (int64_t step = 1;; step *= 2) {
    const int64_t at = maxId - failedAt <= step ? maxId + 1 : failedAt + step;
    if (Readable(probe, at)) {
      good = at;
      break;
    }
    if (at > maxId) return std::nullopt;
    bad = at;
  }
  while (good - bad > 1) {
    const int64_t mid = bad + (good - bad) / 2;
    (Readable(probe, mid) ? good : bad) = mid;
  }
  return good;
}

}  // namespace

platform::Status PrepareQueueFile(const std::string& path) {
  auto dir = std::filesystem::path(path).parent_path();
  const std::string folder = dir.empty() ? std::string(".") : dir.string();
  // The engine creates its journal files beside the database, and in the
  // delete-journal mode a fresh one for every transaction.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return platform::Fail(platform::Errorf("queue folder {} is not writable: {}", folder, ErrnoText(errno)));
  }
  // The engine opens a file it cannot write for reading only, without a
  // word; every write would fail later instead.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return platform::Fail(platform::Errorf("queue file {} is not writable: {}", path, ErrnoText(errno)));
  }
  ::close(fd);
  for (const std::string& f : {path, path + kJournalSuffixes[0], path + kJournalSuffixes[1]}) {
    if (auto st = NarrowMode(f); !st) return st;
  }
  return platform::Ok();
}

platform::Result<std::string> SetAsideDamagedFile(const std::string& path, platform::Time now) {
  const std::time_t secs = platform::UnixSeconds(now);
  std::tm tm {};
  ::gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string aside = fmt::format("{}.damaged-{}", path, stamp);
  // Two damaged opens within one second must not overwrite the first copy.
  for (int n = 2; ::access(aside.c_str(), F_OK) == 0; ++n) aside = fmt::format("{}.damaged-{}-{}", path, stamp, n);

  if (::rename(path.c_str(), aside.c_str()) != 0) {
    return platform::Fail(platform::Errorf("rename {} to {}: {}", path, aside, ErrnoText(errno)));
  }
  for (const char* suffix : kJournalSuffixes) {
    const std::string from = path + suffix;
    const std::string to = aside + suffix;
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      return platform::Fail(platform::Errorf("rename {} to {}: {}", from, to, ErrnoText(errno)));
    }
  }
  return aside;
}

platform::Result<int64_t> SalvageRows(const std::string& damaged, const std::string& path, std::string_view schema) {
  if (auto st = PrepareQueueFile(path); !st) return platform::Fail(st.error());
  auto out = OpenDb(path);
  if (!out) return platform::Fail(out.error());
  sqlite3* dst = out->get();
  // The store's own page size, set before the schema makes the file.
  (void)sqlite3_exec(dst, "PRAGMA page_size = 4096", nullptr, nullptr, nullptr);
  const std::string schemaText(schema);
  if (sqlite3_exec(dst, schemaText.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return platform::Fail(SqlError(dst, "create the fresh queue table"));
  }

  auto in = OpenDb(damaged);
  if (!in) return int64_t{0};
  sqlite3* src = in->get();
  // Leaves the set-aside copy as it was found, journal included.
  (void)sqlite3_db_config(src, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  auto select = PrepareStmt(
      src, fmt::format("SELECT {} FROM queue_entries WHERE id >= ?1 ORDER BY id", kSalvageColumns));
  auto probe = PrepareStmt(src, "SELECT id FROM queue_entries WHERE id >= ?1 ORDER BY id LIMIT 1");
  if (!select || !probe) return int64_t{0};  // not even the table can be found
  auto insert = PrepareStmt(dst, fmt::format("INSERT OR IGNORE INTO queue_entries ({}) VALUES "
                                             "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                             kSalvageColumns));
  if (!insert) return platform::Fail(insert.error());

  // The largest id the table's counter ever gave out bounds the search for
  // readable rows past a damaged page.
  int64_t maxId = int64_t{1} << 62;
  if (auto seq = PrepareStmt(src, "SELECT seq FROM sqlite_sequence WHERE name = 'queue_entries'");
      seq && sqlite3_step(seq->get()) == SQLITE_ROW) {
    maxId = std::max<int64_t>(sqlite3_column_int64(seq->get(), 0), 1);
  }

  int64_t copied = 0;
  int inTx = 0;
  auto commit = [&]() -> platform::Status {
    if (inTx == 0) return platform::Ok();
    inTx = 0;
    if (sqlite3_exec(dst, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return platform::Fail(SqlError(dst, "commit saved rows"));
    }
    return platform::Ok();
  };

  int64_t from = 0;  // the table's ids start at 1
  for (;;) {
    sqlite3_stmt* sel = select->get();
    sqlite3_reset(sel);
    sqlite3_bind_int64(sel, 1, from);
    int rc;
    while ((rc = sqlite3_step(sel)) == SQLITE_ROW) {
      const int64_t id = sqlite3_column_int64(sel, 0);
      from = id + 1;
      if (inTx == 0 && sqlite3_exec(dst, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return platform::Fail(SqlError(dst, "begin saving rows"));
      }
      ++inTx;
      sqlite3_stmt* ins = insert->get();
      for (int c = 0; c < kSalvageColumnCount; ++c) sqlite3_bind_value(ins, c + 1, sqlite3_column_value(sel, c));
      // A row whose values cannot be stored (a NULL read out of a damaged
      // overflow page) is one lost envelope; the others still go over.
      if (sqlite3_step(ins) == SQLITE_DONE && sqlite3_changes(dst) > 0) ++copied;
      sqlite3_reset(ins);
      sqlite3_clear_bindings(ins);
      if (inTx >= kSalvageRowsPerCommit) {
        if (auto st = commit(); !st) return platform::Fail(st.error());
      }
    }
    sqlite3_reset(sel);
    if (rc == SQLITE_DONE) break;
    auto next = NextReadable(probe->get(), from, maxId);
    if (!next) break;
    from = *next;
  }
  if (auto st = commit(); !st) return platform::Fail(st.error());
  return copied;
}

platform::Result<FreeSpace> ReadFreeSpace(const std::string& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) {
    return platform::Fail(platform::Errorf("statvfs {}: {}", dir, ErrnoText(errno)));
  }
  const auto unit = static_cast<int64_t>(vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize);
  FreeSpace out;
  out.Free = static_cast<int64_t>(::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail) * unit;
  out.Total = static_cast<int64_t>(vfs.f_blocks) * unit;
  return out;
}

int64_t DefaultFreeSpaceReserve(int64_t fileSystemBytes) {
  constexpr int64_t kMax = int64_t{64} << 20;
  // While space is tight the store checkpoints every kTightCheckpointFrames
  // frames, so deleting rows needs that much journal plus one acknowledgement;
  // 2 MiB covers it with room to spare.
  constexpr int64_t kForDeletes = int64_t{2} << 20;
  const int64_t fs = std::max<int64_t>(fileSystemBytes, 0);
  return std::min(kMax, std::max(fs / 100, std::min(kForDeletes, fs / 8)));
}

}  // namespace vembrio::queue
