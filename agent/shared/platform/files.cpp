/*
 * Makes private folders, replaces small files whole, and holds lock files, all through POSIX calls
 * whose failures become errors naming the operation, the path and the system's message. A
 * replacement is written and synced under a temporary name, and only then renamed over the target.
 * A lock lives exactly as long as its descriptor stays open, so FileLock is a move-only owner of
 * that descriptor. Acquire polls for the lock without blocking and leaves the process id in the
 * file for waiters to read.
 */
#include "agent/shared/platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

namespace vembrio::platform {

namespace {

Error SystemError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::system_category().message(err));
}

// A write may take only part of the data, so the loop drops what was accepted and offers the rest.
// A signal before any byte is written gives EINTR and the same piece is tried again.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(std::system_category().message(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Status MakePrivateDirs(const std::string& dir) {
  if (dir.empty()) return Ok();
  std::filesystem::path partial;
  // Walks the path from the top: "/s/a/b" tries "/", "/s", "/s/a" and "/s/a/b". Calling mkdir
  // first and accepting EEXIST also copes with another process making the same folder at that
  // moment.
  for (const auto& part : std::filesystem::path(dir)) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0) {
      const int err = errno;
      if (err == EEXIST) continue;
      return Fail(SystemError("mkdir", partial.string(), err));
    }
  }
  return Ok();
}

Status ReplaceFileAtomically(const std::string& path, std::string_view data) {
  const std::filesystem::path target(path);
  // The temporary file must share the target's folder, since rename works only within one
  // filesystem. A bare file name has no parent and uses the current folder.
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  std::string tmpl = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("create", tmpl, errno));
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(std::move(e));
  };
  // The argument, errno included, is evaluated before fail runs, so its close and unlink cannot
  // overwrite the cause.
  if (::fchmod(fd, 0600) != 0) return fail(SystemError("chmod", tmpl, errno));
  if (auto st = WriteAll(fd, data); !st) return fail(Wrapf(st.error(), "write {}", tmpl));
  if (::fsync(fd) != 0) return fail(SystemError("sync", tmpl, errno));
  if (::close(fd) != 0) {
    // The descriptor is already given up here, so this path only unlinks instead of using fail,
    // which would close it twice.
    const int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(SystemError("close", tmpl, err));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(SystemError("rename", path, err));
  }
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

// The source is left with -1, so its destructor closes nothing and the lock has one owner.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { Release(); }

void FileLock::Release() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor drops the lock
  fd_ = -1;
}

namespace {

// The process id a holder wrote into the lock file; 0 when there is none yet.
long HolderOf(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  // pread leaves the file offset alone. The buffer has no terminator, so parsing is bounded by the
  // bytes read, and an empty or non-numeric file keeps the 0.
  long pid = 0;
  if (n > 0) std::from_chars(buf, buf + n, pid);
  return pid;
}

}  // namespace

Result<FileLock> FileLock::Acquire(const std::string& path, Duration wait,
                                   const std::function<void(long holder)>& waiting) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(SystemError("open lock file", path, errno));
  // From here the object owns the descriptor, so each error return below closes it.
  FileLock lock(fd);
  const auto until = std::chrono::steady_clock::now() + wait.Chrono();
  bool told = false;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return Fail(SystemError("lock", path, err));
    if (!told && waiting) waiting(HolderOf(fd));
    told = true;
    // The time is checked after a failed try, so even a zero wait gets one real attempt.
    if (std::chrono::steady_clock::now() >= until) {
      const long holder = HolderOf(fd);
      return Fail(holder > 0 ? Errorf("{} is held by process {}", path, holder)
                             : Errorf("{} is held by another process", path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Only the holder writes: a waiter reads the id of the one it waits for.
  const std::string pid = std::to_string(::getpid());
  // Truncating first matters when ids differ in length: "987" written over "12345" would read as
  // 98745.
  if (::ftruncate(fd, 0) == 0) (void)::pwrite(fd, pid.data(), pid.size(), 0);
  return lock;
}

}  // namespace vembrio::platform
