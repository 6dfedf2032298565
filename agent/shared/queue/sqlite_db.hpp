// A thin RAII layer over the SQLite C API for the queue store: a connection,
// prepared statements and a transaction guard.
//
// Errors come back as platform::Error values carrying SQLite's own message.
// None of these objects is thread-safe: the owner serialises use of a
// connection and of the statements made from it (connections are opened in
// multi-thread mode, without SQLite's own per-connection mutex).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "agent/shared/platform/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vembrio::queue {

class Statement;

// The engine's primary result code behind an error of this layer; found
// through wrappers with Error::As<SQLiteCode>().
struct SQLiteCode {
  int code = 0;
};

// True when the error says the file is damaged or is not a database at all
// (SQLITE_CORRUPT, SQLITE_NOTADB), as opposed to a failure of the moment.
bool IsDamaged(const platform::Error& err);
// An error that IsDamaged: "database disk image is malformed: <detail>".
platform::Error DamagedError(std::string_view detail);

// Process-wide settings of the engine, made once before its first
// connection (later calls do nothing). Every opening of a queue file goes
// through it.
void ConfigureEngine();

class Database {
 public:
  Database() = default;
  ~Database();
  Database(Database&& o) noexcept;
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens (creating when missing) the file for reading and writing, through
  // the store's file layer, or through the layer named `vfs` when given.
  static platform::Result<Database> Open(const std::string& path, const char* vfs = nullptr);

  bool IsOpen() const { return db_ != nullptr; }
  // True when the engine opened the main file for reading only (it does so
  // silently when the file cannot be written).
  bool IsReadOnly() const;
  // Runs one or more statements without results.
  platform::Status Exec(std::string_view sql);
  platform::Result<Statement> Prepare(std::string_view sql);
  // The engine's primary result code of the connection's last failure.
  int LastCode() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  // True inside an explicit transaction.
  bool InTransaction() const;
  // Closes the connection; statements made from it must be finalized first.
  platform::Status Close();

  // SQLite's message for the connection's last failure.
  platform::Error LastError() const;

  // Called after every commit of this connection with the number of frames
  // in the write-ahead journal. Installing it turns off the engine's own
  // checkpoint after commits (the owner takes that job over). `fn` runs in
  // the committing thread and must not use this connection.
  using WalHook = void (*)(void* ctx, int frames);
  void SetWalHook(WalHook fn, void* ctx);
  // A passive checkpoint: copies what it can without waiting for any lock.
  // SQLITE_BUSY (another checkpoint running) counts as success.
  platform::Status CheckpointPassive();

  // Frames of the write-ahead journal after a checkpoint: `log` in the
  // journal, `copied` of them copied into the database (-1 each when the
  // file has no such journal). When all are copied the next write starts
  // the journal over from its beginning, so its whole file can be reused.
  struct WalFrames {
    int log = -1;
    int copied = -1;
  };
  // A passive checkpoint that reports the journal's frames.
  platform::Result<WalFrames> CheckpointFrames();
  // Copies the whole journal back and cuts its file to nothing, waiting for
  // readers up to the busy time-out. SQLITE_BUSY when it could not finish.
  platform::Status CheckpointTruncate();

 private:
  struct Hook {
    WalHook fn = nullptr;
    void* ctx = nullptr;
  };
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::unique_ptr<Hook> hook_;  // stable address for the engine across moves
};

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool IsValid() const { return stmt_ != nullptr; }

  // Parameters are numbered from 1. Binding copies the value.
  platform::Status BindInt(int index, int64_t value);
  platform::Status BindText(int index, std::string_view value);
  platform::Status BindBlob(int index, std::span<const uint8_t> value);
  // Without the copy: the bytes must stay unchanged until the statement is
  // reset (for a row written by one Run, that is until Run returns).
  platform::Status BindTextRef(int index, std::string_view value);
  platform::Status BindBlobRef(int index, std::span<const uint8_t> value);
  platform::Status BindNull(int index);

  // One step: true when a row is ready, false when the statement is done.
  platform::Result<bool> Step();
  // Steps to completion, ignoring any rows.
  platform::Status Run();
  // Makes the statement ready to run again and clears its bindings.
  void Reset();

  // Columns are numbered from 0; valid only after Step() returned true.
  int64_t ColumnInt(int col) const;
  std::string_view ColumnText(int col) const;
  std::span<const uint8_t> ColumnBlob(int col) const;
  bool ColumnIsNull(int col) const;

  platform::Status Finalize();

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  platform::Status Check(int rc) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// BEGIN on construction through Begin(); rolls back in the destructor unless
// committed. A rollback failure is reported through the callback given to
// Begin, since a destructor has nowhere to return it.
class Transaction {
 public:
  using RollbackReport = void (*)(const platform::Error&);

  static platform::Result<Transaction> Begin(Database& db, RollbackReport on_rollback_error,
                                             bool immediate = true);
  ~Transaction();
  Transaction(Transaction&& o) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;

  platform::Status Commit();
  platform::Status Rollback();

 private:
  Transaction(Database* db, RollbackReport report) : db_(db), report_(report) {}
  Database* db_ = nullptr;
  RollbackReport report_ = nullptr;
};

}  // namespace vembrio::queue
