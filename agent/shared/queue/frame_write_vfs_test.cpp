// The store's file layer must leave on disk what the engine's default layer
// leaves: a process killed right after its commits, its journal never
// checkpointed, is opened by the default layer with every commit in it.
#include "agent/shared/queue/frame_write_vfs.hpp"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "agent/shared/queue/queue_test_util.hpp"

namespace vembrio::queue {
namespace {

constexpr int kRows = 2000;

int Exec(sqlite3* db, const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }

int64_t Int(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return -1;
  const int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  return v;
}

std::string Text(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "prepare failed";
  std::string v = sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "";
  sqlite3_finalize(st);
  return v;
}

// Child: commits through the layer, then dies without closing (no checkpoint,
// the journal holds every commit). Exit code 0 only if each step worked.
[[noreturn]] void WriteAndDie(const std::string& path) {
  const char* vfs = FrameWriteVfsName();
  if (vfs == nullptr) _exit(2);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs) != SQLITE_OK) _exit(3);
  sqlite3_vfs* used = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &used) != SQLITE_OK || used == nullptr ||
      std::strcmp(used->zName, vfs) != 0) {
    _exit(4);
  }
  // A cache of a few pages makes the big transaction spill pages into the
  // journal before its commit and then change them again, so the engine
  // rewrites those frames' headers at the commit.
  if (Exec(db, "PRAGMA journal_mode = WAL") != SQLITE_OK || Exec(db, "PRAGMA wal_autocheckpoint = 0") != SQLITE_OK ||
      Exec(db, "PRAGMA cache_size = 8") != SQLITE_OK || Exec(db, "PRAGMA synchronous = NORMAL") != SQLITE_OK ||
      Exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB NOT NULL, n INTEGER NOT NULL)") != SQLITE_OK) {
    _exit(5);
  }
  for (int i = 0; i < 20; ++i) {
    if (Exec(db, "INSERT INTO t VALUES (" + std::to_string(kRows + 1 + i) + ", randomblob(100), -1)") != SQLITE_OK) {
      _exit(6);
    }
  }
  // Last before the kill, so nothing written after it could carry a header
  // the layer still held at its commit.
  if (Exec(db, "BEGIN") != SQLITE_OK ||
      Exec(db, "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " + std::to_string(kRows) +
                   ") INSERT INTO t SELECT i, randomblob(300), 0 FROM c") != SQLITE_OK ||
      Exec(db, "UPDATE t SET n = id * 2 WHERE n >= 0") != SQLITE_OK ||
      Exec(db, "DELETE FROM t WHERE id % 10 = 0 AND n >= 0") != SQLITE_OK || Exec(db, "COMMIT") != SQLITE_OK) {
    _exit(7);
  }
  _exit(0);
}

TEST(FrameWriteVfs, CommitsOfAKilledWriterAreReadByTheDefaultLayer) {
  testing::TempDir dir;
  const std::string path = dir.File("t.db");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) WriteAndDie(path);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the writer failed a step";

  // The default layer recovers the journal, which checks every frame's
  // header: a header that never reached the file would end the journal there.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(Text(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(Int(db, "SELECT COUNT(*) FROM t WHERE n >= 0"), kRows - kRows / 10);
  EXPECT_EQ(Int(db, "SELECT COUNT(*) FROM t WHERE n >= 0 AND n <> id * 2"), 0);
  EXPECT_EQ(Int(db, "SELECT COUNT(*) FROM t WHERE n = -1"), 20);
  sqlite3_close(db);
}

}  // namespace
}  // namespace vembrio::queue
