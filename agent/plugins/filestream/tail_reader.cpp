#include "agent/plugins/filestream/tail_reader.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "agent/shared/platform/log.hpp"
#include "agent/shared/security/security.hpp"

namespace vembrio::filestream {

using platform::Error;
using platform::Errorf;
using platform::Fail;
using platform::Status;

namespace {

constexpr size_t kReadChunk = 65536;

Error Errno(int err) { return Error(std::strerror(err)); }

std::string WorkingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

// Absolute and cleaned; empty when the working directory is unknown.
std::string Absolute(std::string_view path) {
  if (!path.empty() && path[0] == '/') return security::CleanPath(path);
  std::string cwd = WorkingDir();
  if (cwd.empty()) return {};
  return security::CleanPath(cwd + "/" + std::string(path));
}

// Symbolic links resolved; the input unchanged when that fails.
std::string Resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

bool Inside(const std::string& r, const std::string& folder) {
  if (folder == "/") return !r.empty() && r[0] == '/';
  return r.size() > folder.size() && r.compare(0, folder.size(), folder) == 0 && r[folder.size()] == '/';
}

// The allow-list test on an already absolute, resolved path.
bool Admitted(const std::string& r) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpdir = (tmp != nullptr && *tmp != '\0') ? std::string(tmp) : "/tmp";
  if (std::string abs = Absolute(tmpdir); !abs.empty() && Inside(r, Resolved(abs))) return true;
  static const char* const kFolders[] = {"/var/log/", "/tmp/", "/home/", "/opt/", "/usr/local/var/log/",
                                         "./logs/", "./"};
  for (const char* f : kFolders) {
    std::string abs = Absolute(f);
    if (abs.empty()) continue;
    if (Inside(r, Resolved(abs))) return true;
  }
  return false;
}

}  // namespace

uint64_t getFileInode(const struct stat& st) { return static_cast<uint64_t>(st.st_ino); }

Status validateLogFilePath(std::string_view path) {
  if (path.find("..") != std::string_view::npos) return Fail("path traversal not allowed");
  std::string abs = Absolute(path);
  if (abs.empty()) return Fail(platform::Wrap("failed to resolve absolute path", Errno(errno)));
  if (!Admitted(Resolved(abs))) return Fail("log file path not in allowed directory");
  return platform::Ok();
}

platform::Result<platform::Fd> OpenLogFile(const std::string& path) {
  if (auto st = validateLogFilePath(path); !st) return Fail(platform::Wrapf(st.error(), "invalid file path {}", path));
  // Open what the check saw, refusing a final link swapped in since.
  const std::string resolved = Resolved(Absolute(path));
  platform::Fd fd(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return Fail(platform::Wrapf(Errno(errno), "failed to open file {}", path));
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0) return Fail(platform::Wrapf(Errno(errno), "failed to stat file {}", path));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("failed to open file {}: not a regular file", path));
  // A folder on the way could have been swapped for a link meanwhile: check
  // the file that was really opened.
  char buf[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd.Get());
  const ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = '\0';
    if (!Admitted(buf)) {
      return Fail(platform::Wrapf(Error("log file path not in allowed directory"), "invalid file path {}", path));
    }
  }
  return fd;
}

TailReader::TailReader(std::string path, platform::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {
  struct stat st{};
  if (::fstat(fd_.Get(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
}

platform::Result<TailReader> TailReader::Open(const std::string& path, bool from_beginning) {
  auto fd = OpenLogFile(path);
  if (!fd) return Fail(fd.error());
  TailReader r(path, std::move(*fd));
  if (!from_beginning) {
    const int64_t size = r.Size();
    if (size < 0) return Fail(platform::Wrapf(Errno(errno), "failed to stat file {}", path));
    r.pos_ = size;
  }
  return r;
}

int64_t TailReader::Size() const {
  struct stat st{};
  if (::fstat(fd_.Get(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool TailReader::Truncated() const {
  const int64_t size = Size();
  return size >= 0 && size < pos_;
}

bool TailReader::Rotated() const {
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0) return false;
  return st.st_dev != dev_ || getFileInode(st) != static_cast<uint64_t>(ino_);
}

void TailReader::Rewind() {
  pos_ = 0;
  line_no_ = 0;
  partial_.clear();
  skipping_ = false;
}

Status TailReader::Reopen() {
  auto fd = OpenLogFile(path_);
  if (!fd) return Fail(fd.error());
  *this = TailReader(path_, std::move(*fd));
  return platform::Ok();
}

void TailReader::Emit(std::string_view line, const LineFn& fn) {
  ++line_no_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  fn(line, line_no_);
}

void TailReader::FlushPartial(const LineFn& fn) {
  if (!partial_.empty() && !skipping_) Emit(partial_, fn);
  partial_.clear();
  skipping_ = false;
}

Status TailReader::ReadAvailable(const LineFn& fn) {
  buf_.resize(kReadChunk);
  while (true) {
    const ssize_t n = ::pread(fd_.Get(), buf_.data(), buf_.size(), pos_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(platform::Wrapf(Errno(errno), "failed to read file {}", path_));
    }
    if (n == 0) return platform::Ok();
    pos_ += n;
    std::string_view chunk(buf_.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t lf = chunk.find('\n');
      if (skipping_) {
        if (lf == std::string_view::npos) break;
        skipping_ = false;
        chunk.remove_prefix(lf + 1);
        continue;
      }
      const size_t piece = lf == std::string_view::npos ? chunk.size() : lf;
      if (partial_.size() + piece + 1 > MaxLineBytes) {
        ++line_no_;
        platform::log::Printf("Skipping line {} of {}: longer than {} bytes", line_no_, path_, MaxLineBytes);
        partial_.clear();
        skipping_ = true;
        continue;  // the same chunk is scanned again for the line's end
      }
      if (lf == std::string_view::npos) {
        partial_.append(chunk);
        break;
      }
      if (partial_.empty()) {
        Emit(chunk.substr(0, lf), fn);
      } else {
        partial_.append(chunk.substr(0, lf));
        Emit(partial_, fn);
        partial_.clear();
      }
      chunk.remove_prefix(lf + 1);
    }
  }
}

}  // namespace vembrio::filestream
