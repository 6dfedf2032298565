/*
 * Wraps SQLite connections, prepared statements and transactions in move-only owners and turns
 * engine result codes into error values. Open configures the engine and yields a Database; Prepare
 * hands out a Statement, which is bound, stepped, read and reset; Transaction runs BEGIN, COMMIT
 * and ROLLBACK through Exec. A null handle marks an object as closed, finished or moved from, and
 * the destructors act only on a non-null one. Statements borrow the raw connection for their error
 * text, so they should be finalized before it is closed.
 */
#include "agent/shared/queue/sqlite_db.hpp"

#include <sqlite3.h>

#include <mutex>
#include <utility>

#include "agent/shared/queue/frame_write_vfs.hpp"

namespace vembrio::queue {

namespace {

// The low byte of an extended code is its primary code: 266 (SQLITE_IOERR_READ) is stored as 10
// (SQLITE_IOERR).
platform::Error CodedError(std::string message, int rc) {
  return platform::Error::WithDetail(std::move(message), SQLiteCode{rc & 0xff});
}

// The connection's message is used only while its current code equals rc; otherwise it may
// describe another call, and the generic text for rc is taken.
platform::Error ErrorOf(sqlite3* db, int rc) {
  if (db != nullptr && sqlite3_errcode(db) == rc) {
    return CodedError(sqlite3_errmsg(db), rc);
  }
  return CodedError(sqlite3_errstr(rc), rc);
}

}  // namespace

// An error without an engine code, such as the one for a closed database, is not damage.
bool IsDamaged(const platform::Error& err) {
  const auto* c = err.As<SQLiteCode>();
  return c != nullptr && (c->code == SQLITE_CORRUPT || c->code == SQLITE_NOTADB);
}

platform::Error DamagedError(std::string_view detail) {
  return CodedError(std::string(sqlite3_errstr(SQLITE_CORRUPT)) + ": " + std::string(detail), SQLITE_CORRUPT);
}

// ---- Database ----

Database::~Database() {
  // The v2 close defers the real closing until the last statement is finalized, so a Statement may
  // outlive its Database.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Database::Database(Database&& o) noexcept : db_(std::exchange(o.db_, nullptr)), hook_(std::move(o.hook_)) {}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    // Close before replacing hook_: the engine holds a raw pointer to the old record until then.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    hook_ = std::move(o.hook_);
  }
  return *this;
}

void Database::SetWalHook(WalHook fn, void* ctx) {
  if (db_ == nullptr) return;
  // Replacing an earlier hook frees its record before the engine learns of the new one, so no
  // commit may run on this connection meanwhile.
  hook_ = std::make_unique<Hook>(Hook{fn, ctx});
  sqlite3_wal_hook(
      db_,
      [](void* arg, sqlite3*, const char*, int frames) -> int {
        auto* h = static_cast<Hook*>(arg);
        h->fn(h->ctx, frames);
        // Any other code would surface as an error of the statement that committed, although the
        // commit has already happened.
        return SQLITE_OK;
      },
      hook_.get());
}

platform::Status Database::CheckpointPassive() {
  if (db_ == nullptr) return platform::Fail("sql: database is closed");
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc == SQLITE_OK || rc == SQLITE_BUSY) return platform::Ok();
  return platform::Fail(ErrorOf(db_, rc));
}

platform::Result<Database::WalFrames> Database::CheckpointFrames() {
  if (db_ == nullptr) return platform::Fail("sql: database is closed");
  WalFrames out;
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &out.log, &out.copied);
  // Busy also returns the counts, so success does not prove a full copy. A caller that needs one
  // compares them, as removeAcked does: log 120 with copied 80 is not enough.
  if (rc == SQLITE_OK || rc == SQLITE_BUSY) return out;
  return platform::Fail(ErrorOf(db_, rc));
}

platform::Status Database::CheckpointTruncate() {
  if (db_ == nullptr) return platform::Fail("sql: database is closed");
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  // Unlike the passive forms, busy is a failure here, because the journal file was not cut.
  if (rc == SQLITE_OK) return platform::Ok();
  return platform::Fail(ErrorOf(db_, rc));
}

void ConfigureEngine() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The engine's allocation statistics (on by default) take one process-wide
    // lock on every allocation and free of every connection, so the writer,
    // the taking reader and the checkpointer contend on it; nothing here reads
    // those statistics or sets a heap limit. Refused (and harmless) when the
    // engine was already started by someone else.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  });
}

platform::Result<Database> Database::Open(const std::string& path, const char* vfs) {
  // Must come before the open, which initialises the engine; sqlite3_config is refused after that.
  ConfigureEngine();
  sqlite3* raw = nullptr;
  // The store guards each connection with its own lock, so SQLite's
  // per-connection mutex would only add cost.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, vfs != nullptr ? vfs : FrameWriteVfsName());
  if (rc != SQLITE_OK) {
    platform::Error err = raw != nullptr ? CodedError(sqlite3_errmsg(raw), rc) : CodedError(sqlite3_errstr(rc), rc);
    // A failed open can still leave a handle that must be closed, but only after its message has
    // been read. Closing null does nothing.
    sqlite3_close_v2(raw);
    return platform::Fail(err);
  }
  // Keeps the codes primary, so the direct comparisons with SQLITE_BUSY and SQLITE_OK and the
  // match in ErrorOf hold.
  sqlite3_extended_result_codes(raw, 0);
  return Database(raw);
}

platform::Status Database::Exec(std::string_view sql) {
  if (db_ == nullptr) return platform::Fail("sql: database is closed");
  // sqlite3_exec needs a terminated string, which a view does not guarantee. It stops at the first
  // failing statement; outside a transaction, the earlier ones stay in effect.
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    platform::Error err = CodedError(msg != nullptr ? msg : sqlite3_errstr(rc), rc);
    sqlite3_free(msg);
    return platform::Fail(err);
  }
  return platform::Ok();
}

platform::Result<Statement> Database::Prepare(std::string_view sql) {
  if (db_ == nullptr) return platform::Fail("sql: database is closed");
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in the text is compiled, as the tail is not requested. Text holding
  // just a comment succeeds with a null handle, which Step then reports as closed.
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return platform::Fail(ErrorOf(db_, rc));
  }
  return Statement(stmt, db_);
}

bool Database::IsReadOnly() const { return db_ != nullptr && sqlite3_db_readonly(db_, "main") == 1; }

int Database::LastCode() const { return db_ != nullptr ? (sqlite3_errcode(db_) & 0xff) : SQLITE_MISUSE; }

int64_t Database::Changes() const { return db_ != nullptr ? sqlite3_changes64(db_) : 0; }

// The engine turns autocommit back on when it rolls back by itself, which is how Rollback notices
// that nothing is left to undo.
bool Database::InTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

platform::Status Database::Close() {
  if (db_ == nullptr) return platform::Ok();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    // The message has to be read while the handle is still valid, so this precedes the second
    // close. The connection counts as closed even when an error is returned.
    platform::Error err = ErrorOf(db_, rc);
    // A busy handle (an unfinalized statement) must still not leak; the
    // zombie form closes it once the last statement goes.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return platform::Fail(err);
  }
  db_ = nullptr;
  return platform::Ok();
}

// Carries the message without an SQLiteCode, so IsDamaged is false for this error whatever went
// wrong.
platform::Error Database::LastError() const {
  if (db_ == nullptr) return platform::Error("sql: database is closed");
  return platform::Error(sqlite3_errmsg(db_));
}

// ---- Statement ----

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)), db_(std::exchange(o.db_, nullptr)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

// On an empty Statement the bind call returns SQLITE_MISUSE, and ErrorOf falls back to the generic
// text because db_ is null.
platform::Status Statement::Check(int rc) const {
  if (rc == SQLITE_OK) return platform::Ok();
  return platform::Fail(ErrorOf(db_, rc));
}

platform::Status Statement::BindInt(int index, int64_t value) {
  return Check(sqlite3_bind_int64(stmt_, index, value));
}

platform::Status Statement::BindText(int index, std::string_view value) {
  return Check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

platform::Status Statement::BindBlob(int index, std::span<const uint8_t> value) {
  // An empty span still binds a zero-length blob, not NULL.
  static const uint8_t kEmpty = 0;
  const void* data = value.empty() ? &kEmpty : value.data();
  return Check(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}

platform::Status Statement::BindTextRef(int index, std::string_view value) {
  return Check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
}

platform::Status Statement::BindBlobRef(int index, std::span<const uint8_t> value) {
  // Must be static: the engine keeps this pointer after the call instead of copying the byte.
  static const uint8_t kEmpty = 0;
  const void* data = value.empty() ? &kEmpty : value.data();
  return Check(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_STATIC));
}

platform::Status Statement::BindNull(int index) { return Check(sqlite3_bind_null(stmt_, index)); }

platform::Result<bool> Statement::Step() {
  if (stmt_ == nullptr) return platform::Fail("sql: statement is closed");
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Busy ends up here too; nothing at this level retries.
  return platform::Fail(ErrorOf(db_, rc));
}

// Leaves the bindings in place; Reset is what drops them.
platform::Status Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return platform::Fail(row.error());
    if (!*row) return platform::Ok();
  }
}

void Statement::Reset() {
  if (stmt_ == nullptr) return;
  // The reset repeats the last step's error, which Step has already returned. Clearing the
  // bindings also drops pointers set by the Ref forms, so they cannot outlast their bytes.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int64_t Statement::ColumnInt(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string_view Statement::ColumnText(int col) const {
  // Fetch the text before its length: the call may convert the value to UTF-8, which changes the
  // byte count. The view lasts only until the next step, reset or finalize.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(n)};
}

std::span<const uint8_t> Statement::ColumnBlob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  // A zero-length blob also comes back as null, so NULL and empty look the same here; ColumnIsNull
  // tells them apart.
  if (p == nullptr) return {};
  return {static_cast<const uint8_t*>(p), static_cast<size_t>(n)};
}

bool Statement::ColumnIsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

platform::Status Statement::Finalize() {
  if (stmt_ == nullptr) return platform::Ok();
  // sqlite3_finalize repeats the last step's error; only a misuse matters here.
  int rc = sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  if (rc == SQLITE_MISUSE) return platform::Fail(platform::Error(sqlite3_errstr(rc)));
  return platform::Ok();
}

// ---- Transaction ----

platform::Result<Transaction> Transaction::Begin(Database& db, RollbackReport on_rollback_error, bool immediate) {
  // IMMEDIATE takes the write lock up front, so contention shows at BEGIN rather than at a write
  // halfway through.
  auto st = db.Exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!st) return platform::Fail(st.error());
  // Keeps the address of the Database object itself, which must therefore not be moved or
  // destroyed while the transaction lives.
  return Transaction(&db, on_rollback_error);
}

Transaction::Transaction(Transaction&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), report_(o.report_) {}

Transaction::~Transaction() {
  if (db_ == nullptr) return;
  auto st = Rollback();
  // Without a callback the rollback error is dropped.
  if (!st && report_ != nullptr) report_(st.error());
}

platform::Status Transaction::Commit() {
  if (db_ == nullptr) return platform::Fail("sql: transaction has already been committed or rolled back");
  auto st = db_->Exec("COMMIT");
  if (st) db_ = nullptr;  // on failure the destructor rolls back
  return st;
}

platform::Status Transaction::Rollback() {
  if (db_ == nullptr) return platform::Ok();
  // Cleared before the ROLLBACK runs, so a failed one is returned once and the destructor does not
  // try again.
  Database* db = std::exchange(db_, nullptr);
  // A failed COMMIT may already have rolled back on its own.
  if (!db->InTransaction()) return platform::Ok();
  return db->Exec("ROLLBACK");
}

}  // namespace vembrio::queue
