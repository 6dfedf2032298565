// Small state files: private folders, whole-file replacement that a crash
// cannot leave half written, and lock files.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"

namespace vembrio::platform {

// Makes each missing folder of `dir` with mode 0700, as a private state
// folder should be; existing ones are left as they are.
Status MakePrivateDirs(const std::string& dir);

// Writes `data` to a temporary file (mode 0600) beside `path`, syncs it and
// renames it over `path`, then syncs the folder so the rename itself
// survives a crash: a reader sees the old content or the new, never a mix.
Status ReplaceFileAtomically(const std::string& path, std::string_view data);

// An exclusive lock on a lock file, held while the object lives. It is an
// open-file lock (flock), so the kernel drops it when the holder ends,
// however it ends, and it is not passed on to child processes.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Creates `path` (mode 0600) when missing and takes its lock, looking again
  // every 50 ms for up to `wait` while another holder has it; `waiting` is
  // called once, with the holder's process id (0 when unknown), when the
  // first look finds it taken. Once held, the file holds this process's id.
  // Errors: "{path} is held by process {pid}" (or "by another process") after
  // the wait, and the failures to open or lock the file.
  static Result<FileLock> Acquire(const std::string& path, Duration wait,
                                  const std::function<void(long holder)>& waiting = {});

  bool Held() const { return fd_ >= 0; }
  // Gives the lock up now (the destructor does it otherwise).
  void Release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vembrio::platform
