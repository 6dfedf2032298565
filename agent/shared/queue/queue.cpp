/*
 * Holds the parts of the queue that do not depend on how rows are stored: the shared error values,
 * the test that sorts refusals from other failures, the default settings, the factory and the
 * checked way in. SafeEnqueue validates an envelope before the store sees it, then uses the
 * refusal test to pick the log level of a failure. The factory hands out the SQLite store behind
 * the Queue interface.
 */
#include "agent/shared/queue/queue.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "agent/shared/constants/constants.hpp"
#include "agent/shared/logger/logger.hpp"
#include "agent/shared/queue/sqlite_db.hpp"
#include "agent/shared/queue/sqlite_queue.hpp"

namespace vembrio::queue {

// The static is built on the first call, which C++ makes safe between threads, and later calls
// return a reference to the same object.
const platform::Error& ErrQueueClosed() {
  static const platform::Error err("queue is closed");
  return err;
}

const platform::Error& ErrLowDiskSpace() {
  static const platform::Error err("disk space low");
  return err;
}

const platform::Error& ErrQueueFull() {
  static const platform::Error err("queue is full");
  return err;
}

bool IsRefusal(const platform::Error& err) {
  if (err.Is(ErrQueueClosed())) return false;
  if (err.Is(ErrQueueFull()) || err.Is(ErrLowDiskSpace())) return true;
  // The file could not take the write at that moment; a row the table
  // refuses (a constraint) is a fault of that entry instead.
  const auto* code = err.As<SQLiteCode>();
  if (code == nullptr) return false;
  // The labels are primary result codes; an extended code is a different number and would reach
  // the default branch.
  switch (code->code) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
      return true;
    default:
      return false;
  }
}

Config DefaultConfig() {
  Config cfg;
  cfg.QueueSize = 10000;
  cfg.Type = "sqlite";
  cfg.SQLite = SQLiteConfig{};
  return cfg;
}

Result<std::unique_ptr<Queue>> NewQueue(std::optional<Config> cfg) {
  // An absent config falls back to the defaults; a given one is moved, since cfg is this
  // function's own copy.
  auto q = NewSQLiteQueue(cfg ? std::move(*cfg) : DefaultConfig());
  if (!q) return platform::Fail(q.error());
  return std::unique_ptr<Queue>(std::move(*q));
}

Status ValidateLogEnvelope(const models::LogEnvelope& env) {
  if (env.Payload.empty()) return platform::Fail("payload is required");
  // Both ends are allowed: 1 and 5 pass, 0 and 6 fail.
  if (env.EntryType < 1 || env.EntryType > 5) {
    return platform::Fail(platform::Errorf("entry_type must be between {}-{}", 1, 5));
  }
  if (env.PayloadType != 1 && env.PayloadType != 2) {
    return platform::Fail(platform::Errorf("payload_type must be {} ({}) or {} ({})", 1,
                                           constants::GetPayloadTypeName(1), 2, constants::GetPayloadTypeName(2)));
  }
  if (env.Nonce.empty()) return platform::Fail("nonce is required for encrypted payloads");
  if (env.KeyID.empty()) return platform::Fail("key_id is required for encrypted payloads");
  return platform::Ok();
}

Status SafeEnqueue(Queue& q, const models::LogEnvelope& env) {
  auto log = logger::GetGlobalLogger()->WithPrefix("QUEUE");
  log->Debug("[Queue] SafeEnqueue: validating envelope with key_id={}", env.KeyID);
  if (auto st = ValidateLogEnvelope(env); !st) {
    log->Error("[Queue] Envelope validation failed: {}", st.error());
    return platform::Fail(platform::Wrap("validation failed", st.error()));
  }
  log->Debug("[Queue] Enqueueing envelope: key_id={}, size={} bytes, retries={}", env.KeyID, env.Payload.size(),
             env.Retries);
  const bool debug = log->Enabled(logger::LogLevelDebug);
  // The size is read only when it will be logged. Other producers or the consumer may change it
  // between the two reads, so the logged difference need not be 1.
  const int64_t before = debug ? q.Size() : 0;
  if (auto st = q.Enqueue(env); !st) {
    // A refusal is logged by the queue as one episode; a line per envelope
    // would bury its cause during an outage.
    const auto level = IsRefusal(st.error()) ? logger::LogLevelDebug : logger::LogLevelError;
    // The level is tested first so that the text is not formatted when it would be dropped.
    if (log->Enabled(level)) log->Write(level, fmt::format("[Queue] Failed to enqueue: {}", st.error()));
    // Returned without a wrapper, unlike a validation failure, so the caller gets the store's own
    // error and can pass it to IsRefusal.
    return st;
  }
  if (debug) {
    log->Debug("[Queue] Successfully enqueued envelope, queue size changed from {} to {}", before, q.Size());
  }
  return platform::Ok();
}

}  // namespace vembrio::queue
