// The journal cursor of the last record the agent took, kept in a file so
// that a restarted program resumes exactly after it (journalctl
// --after-cursor) instead of sending records again or skipping some.
//
// Promise: the file holds the cursor of a record the agent answered "ok"
// for, or does not exist; it is replaced atomically, so a crash leaves the
// old cursor or the new one. To keep the cost per record low it is written
// at most once per kSaveEvery while records flow, and at once by Save (the
// program calls it when it stops). After a crash a restart may therefore
// send again up to kSaveEvery worth of records; it never skips one.
//
// Thread-safety: all methods may be called from any thread (the agent
// client's sender thread reports deliveries while the reader reads).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/shared/platform/error.hpp"

namespace vembrio::plugins::journald {

// A cursor as journalctl prints it: "s=...;i=...;b=...;m=...;t=...;x=...".
// Only letters, digits, "=" and ";" are accepted, which is all it holds.
bool IsJournalCursor(std::string_view text);

class CursorFile {
 public:
  static constexpr std::chrono::seconds kSaveEvery{1};
  // Where a failed write or an unreadable file is reported; default: the
  // process log.
  using LogFn = std::function<void(std::string_view)>;

  // An empty path keeps nothing.
  explicit CursorFile(std::string path, LogFn log = {});

  // The saved cursor, or "" when there is none (an unreadable file is
  // reported and ignored).
  std::string Load();
  // The agent took the record with this cursor.
  void Delivered(std::string cursor);
  // Writes the newest delivered cursor if it is not on disk yet.
  platform::Status Save();
  // Save, when kSaveEvery has passed since the last write.
  void SaveIfDue();

 private:
  platform::Status saveLocked();

  const std::string path_;
  LogFn log_;
  std::mutex mu_;
  std::string latest_;
  bool dirty_ = false;
  bool failing_ = false;  // the last write failed (reported once)
  std::chrono::steady_clock::time_point written_{};
};

}  // namespace vembrio::plugins::journald
