// SQLiteQueue: removing undelivered rows older than the retention time.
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

// ---- retention ----

Result<int64_t> SQLiteQueue::RunRetention() {
  std::lock_guard wl(writeMu_);
  // Holding the reader too keeps Dequeue from handing out a row that this
  // delete is removing.
  std::unique_lock<RankedMutex> rl;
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

}  // namespace vembrio::queue
