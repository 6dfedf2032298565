/*
 * Reads the lines of a file that is being appended to and keeps track of which file that is. Files
 * to be read are opened through OpenLogFile, which admits regular files in the allowed folders.
 * readFd then reads at pos_ and hands on finished lines, while partial_ and skipping_ carry an
 * unfinished or too long line from one call to the next. Device, inode and a hash of the first
 * bytes identify the file, so the rest of its content can be found after a rename or a copy. Such
 * leftovers must be read before Rewind or Reopen resets that state.
 */
#include "agent/plugins/filestream/tail_reader.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>
#include <algorithm>

#include "agent/plugins/filestream/file_system.hpp"
#include "agent/shared/platform/fnv.hpp"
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

// r must go on with a slash right after the folder: /var/log admits /var/log/app.log, but not
// /var/logs/app.log and not /var/log itself. The root is apart because it already ends in that
// slash.
bool Inside(const std::string& r, const std::string& folder) {
  if (folder == "/") return !r.empty() && r[0] == '/';
  return r.size() > folder.size() && r.compare(0, folder.size(), folder) == 0 && r[folder.size()] == '/';
}

// The allow-list test on an already absolute, resolved path.
bool Admitted(const std::string& r) {
  for (const auto& f : AllowedFolders()) {
    if (Inside(r, f)) return true;
  }
  return false;
}

}  // namespace

// Built anew on each call, so a changed TMPDIR or working directory counts at once. Links are
// resolved in the folders too, because they are compared with resolved paths. When the working
// directory is unknown, relative entries drop out and the absolute ones stay.
std::vector<std::string> AllowedFolders() {
  std::vector<std::string> out;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpdir = (tmp != nullptr && *tmp != '\0') ? std::string(tmp) : "/tmp";
  if (std::string abs = Absolute(tmpdir); !abs.empty()) out.push_back(Resolved(abs));
  static const char* const kFolders[] = {"/var/log/", "/tmp/", "/home/", "/opt/", "/usr/local/var/log/",
                                         "./logs/", "./"};
  for (const char* f : kFolders) {
    std::string abs = Absolute(f);
    if (abs.empty()) continue;
    out.push_back(Resolved(abs));
  }
  return out;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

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
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the regular-file
  // test below then turns it away.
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

// Gives a hash only when exactly len bytes could be read from the start. A file shorter than len
// gives none, which HeadMatches and HeadChanged take as different content.
std::optional<uint64_t> HashHead(int fd, int64_t len) {
  char buf[HeadBytes];
  if (len <= 0 || len > HeadBytes) return std::nullopt;
  ssize_t n;
  do {
    n = ::pread(fd, buf, static_cast<size_t>(len), 0);
  } while (n < 0 && errno == EINTR);
  if (n != len) return std::nullopt;
  return platform::Fnv1a64(std::string_view(buf, static_cast<size_t>(n)));
}

namespace {

bool HeadMatches(int fd, const FilePosition& p) {
  if (p.head_len <= 0) return true;
  auto h = HashHead(fd, p.head_len);
  return h && *h == p.head_hash;
}

// A regular file in `dir` that is the saved one, found by device and inode
// and confirmed by its first bytes.
std::optional<std::string> FindMoved(const std::string& dir, const FilePosition& p) {
  // Only device and inode are compared here. Inode numbers are given out again after a delete, so
  // Resume compares the head itself after opening what this returns. A folder that cannot be
  // opened has no entries, hence no result.
  std::error_code ec;
  for (const auto& de : std::filesystem::directory_iterator(dir, ec)) {
    struct stat st{};
    if (::stat(de.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (static_cast<uint64_t>(st.st_dev) != p.dev || static_cast<uint64_t>(st.st_ino) != p.ino) continue;
    return de.path().string();
  }
  return std::nullopt;
}

}  // namespace

TailReader::TailReader(std::string path, platform::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {
  struct stat st{};
  if (::fstat(fd_.Get(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  born_ns_ = FileBirthNs(fd_.Get());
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
  r.RefreshHead();
  return r;
}

platform::Result<TailReader> TailReader::Resume(const std::string& path, const FilePosition& saved) {
  auto fd = OpenLogFile(path);
  if (!fd) return Fail(fd.error());
  TailReader r(path, std::move(*fd));
  const int64_t size = r.Size();
  if (size < 0) return Fail(platform::Wrapf(Errno(errno), "failed to stat file {}", path));
  if (static_cast<uint64_t>(r.dev_) == saved.dev && static_cast<uint64_t>(r.ino_) == saved.ino) {
    // A file now shorter than the saved offset, or with another head, no longer holds what was
    // read, so pos_ stays 0. Saved at 500 with 300 bytes there now, reading starts over.
    if (size >= saved.offset && HeadMatches(r.fd_.Get(), saved)) r.pos_ = saved.offset;
    r.RefreshHead();
    return r;
  }
  // Rotated while stopped: finish the old file first when it is still there.
  const std::string dir = FolderOf(path);
  if (auto moved = FindMoved(dir, saved)) {
    if (auto old = OpenLogFile(*moved); old && HeadMatches(old->Get(), saved)) {
      // The reader keeps path, not the moved name. Rotated then compares path with this old file
      // and reports true while another file is there, so the switch with Reopen can follow.
      TailReader o(path, std::move(*old));
      const int64_t old_size = o.Size();
      if (old_size >= saved.offset) o.pos_ = saved.offset;
      o.RefreshHead();
      return o;
    }
  }
  r.RefreshHead();
  return r;
}

platform::Result<TailReader> TailReader::OpenAt(const std::string& path, const std::string& file, uint64_t dev,
                                                uint64_t ino, int64_t offset) {
  auto fd = OpenLogFile(file);
  if (!fd) return Fail(fd.error());
  TailReader r(path, std::move(*fd));
  if (static_cast<uint64_t>(r.dev_) != dev || static_cast<uint64_t>(r.ino_) != ino) {
    return Fail(Errorf("{} changed while it was being opened", file));
  }
  r.pos_ = offset;
  r.RefreshHead();
  return r;
}

// The hash covers as much of the head as the file has: first taken over 5 bytes, it is taken anew
// when the file has grown, until HeadBytes are covered. A failed size or read leaves the last hash
// in place.
void TailReader::RefreshHead() {
  if (head_len_ >= HeadBytes) return;
  const int64_t size = Size();
  const int64_t len = std::min<int64_t>(size, HeadBytes);
  if (len <= head_len_) return;
  if (auto h = HashHead(fd_.Get(), len)) {
    head_hash_ = *h;
    head_len_ = len;
  }
}

bool TailReader::HeadChanged() const {
  if (head_len_ <= 0) return false;
  auto h = HashHead(fd_.Get(), head_len_);
  return !h || *h != head_hash_;
}

bool TailReader::Deleted() const {
  struct stat st{};
  return ::fstat(fd_.Get(), &st) == 0 && st.st_nlink == 0;
}

// The caller gives the offset because pos_ also counts bytes waiting in partial_; saving pos_
// would skip the start of that unfinished line after a restart.
FilePosition TailReader::Identity(int64_t offset) const {
  FilePosition p;
  p.dev = static_cast<uint64_t>(dev_);
  p.ino = static_cast<uint64_t>(ino_);
  p.offset = offset;
  p.head_hash = head_hash_;
  p.head_len = head_len_;
  p.born_ns = born_ns_;
  return p;
}

int64_t TailReader::Size() const {
  struct stat st{};
  if (::fstat(fd_.Get(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// pos_ at 500 and a size of 120 is a truncation. A file that has grown to 500 or more again is not
// noticed here; HeadChanged can tell it by its first bytes.
bool TailReader::Truncated() const {
  const int64_t size = Size();
  return size >= 0 && size < pos_;
}

bool TailReader::Rotated() const {
  struct stat st{};
  // Between the rename and the making of a new file the path names nothing. That does not count as
  // a rotation yet, as there is nothing to switch to.
  if (::stat(path_.c_str(), &st) != 0) return false;
  return st.st_dev != dev_ || getFileInode(st) != static_cast<uint64_t>(ino_);
}

void TailReader::Rewind() {
  pos_ = 0;
  line_no_ = 0;
  partial_.clear();
  skipping_ = false;
  // The old head has to go before RefreshHead runs: that returns early once HeadBytes are covered,
  // and would keep the hash of the content that was cut off.
  head_hash_ = 0;
  head_len_ = 0;
  ++generation_;
  RefreshHead();
}

Status TailReader::Reopen(const LineFn& flush, std::optional<std::pair<uint64_t, uint64_t>> expected) {
  std::string open_path = path_;
  if (expected) {
    // The file that took the name first may have been moved on again
    // before it was opened: it is read before the one there now.
    struct stat st{};
    const bool still = ::stat(path_.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == expected->first &&
                       static_cast<uint64_t>(st.st_ino) == expected->second;
    if (!still) {
      // No head is set, as the file is known here by device and inode alone. If it is not found,
      // the file at path_ is opened.
      FilePosition want;
      want.dev = expected->first;
      want.ino = expected->second;
      const std::string dir = FolderOf(path_);
      if (auto moved = FindMoved(dir, want)) open_path = *moved;
    }
  }
  // Opened before any state is touched, so a failure leaves the reader on the old file with its
  // unfinished line.
  auto fd = OpenLogFile(open_path);
  if (!fd) return Fail(fd.error());
  if (flush) FlushPartial(flush);
  // The assignment that follows replaces partial_ and generation_ too: the flush must come before
  // it, and the count is carried across.
  const uint32_t next = generation_ + 1;
  *this = TailReader(path_, std::move(*fd));
  generation_ = next;
  RefreshHead();
  return platform::Ok();
}

// end is the offset just after the line, newline included where there is one. The view points into
// partial_ or the read buffer and holds only during the call to fn.
void TailReader::Emit(std::string_view line, int64_t end, const LineFn& fn) {
  ++line_no_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  fn(line, line_no_, end);
}

void TailReader::FlushPartial(const LineFn& fn) {
  if (!partial_.empty() && !skipping_) Emit(partial_, pos_, fn);
  partial_.clear();
  skipping_ = false;
}

size_t TailReader::DropPartial() {
  const size_t n = partial_.size();
  partial_.clear();
  skipping_ = false;
  return n;
}

Status TailReader::ReadAvailable(const LineFn& fn, int64_t max_bytes, const std::function<bool()>& still) {
  return readFd(fd_.Get(), fn, max_bytes, still);
}

std::optional<std::string> FindCopy(const std::string& dir, const FilePosition& was) {
  // Without a head HeadMatches accepts anything, and any other file that is large enough would
  // pass as the copy.
  if (was.head_len <= 0) return std::nullopt;
  std::optional<std::string> best;
  struct timespec newest{};
  std::error_code ec;
  for (const auto& de : std::filesystem::directory_iterator(dir, ec)) {
    struct stat st{};
    if (::stat(de.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (static_cast<uint64_t>(st.st_dev) == was.dev && static_cast<uint64_t>(st.st_ino) == was.ino) continue;
    if (st.st_size < was.offset) continue;
    const bool newer = st.st_mtim.tv_sec > newest.tv_sec ||
                       (st.st_mtim.tv_sec == newest.tv_sec && st.st_mtim.tv_nsec > newest.tv_nsec);
    if (best && !newer) continue;
    platform::Fd probe(::open(de.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!probe || !HeadMatches(probe.Get(), was)) continue;
    best = de.path().string();
    newest = st.st_mtim;
  }
  return best;
}

std::vector<std::string> FindLaterCopies(const std::string& path, const std::string& first,
                                         std::pair<uint64_t, uint64_t> self, uint64_t now_head, int64_t now_len) {
  struct statx fx{};
  if (::statx(AT_FDCWD, first.c_str(), 0, STATX_MTIME | STATX_INO, &fx) != 0) return {};
  const auto key = [](const struct statx_timestamp& t) { return std::pair<int64_t, uint32_t>(t.tv_sec, t.tv_nsec); };
  // Copies made after first was last written are wanted: a file born before that moment is older
  // and is left out.
  const auto written = key(fx.stx_mtime);
  const std::string name = std::filesystem::path(path).filename().string();
  std::vector<std::pair<std::pair<int64_t, uint32_t>, std::string>> found;
  std::error_code ec;
  for (const auto& de : std::filesystem::directory_iterator(FolderOf(path), ec)) {
    const std::string p = de.path().string();
    if (!de.path().filename().string().starts_with(name)) continue;
    struct statx x{};
    if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_SIZE | STATX_BTIME, &x) != 0) {
      continue;
    }
    // Without a birth time nothing tells a copy made since from an older file.
    if (!S_ISREG(x.stx_mode) || (x.stx_mask & STATX_BTIME) == 0 || x.stx_size == 0) continue;
    const uint64_t dev = ::makedev(x.stx_dev_major, x.stx_dev_minor);
    if ((dev == self.first && x.stx_ino == self.second) ||
        (x.stx_dev_major == fx.stx_dev_major && x.stx_dev_minor == fx.stx_dev_minor && x.stx_ino == fx.stx_ino)) {
      continue;
    }
    if (key(x.stx_btime) < written) continue;
    platform::Fd probe(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!probe) continue;
    char head[HeadBytes];
    const ssize_t n = ::pread(probe.Get(), head, sizeof head, 0);
    if (n <= 0) continue;
    // A compressed copy made meanwhile is no content of the file.
    if (std::memchr(head, '\0', static_cast<size_t>(n)) != nullptr) continue;
    // A copy being made of the present content is read when its truncation comes.
    if (now_len > 0) {
      if (const auto h = HashHead(probe.Get(), now_len); h && *h == now_head) continue;
    }
    found.emplace_back(key(x.stx_btime), p);
  }
  // Oldest birth first, so the copies come in the order they were made; equal times fall back to
  // the name.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

Status TailReader::ReadTruncatedCopy(const LineFn& fn) {
  if (head_len_ <= 0 || pos_ <= 0) return platform::Ok();
  const std::string dir = FolderOf(path_);
  // Reads on from pos_ in the copy, with partial_ as it stands: 400 bytes read and a copy of 520
  // deliver bytes 400 to 519, joined to a line begun before the truncation. This must come before
  // Rewind, which clears the position, head and partial line needed here.
  auto best = FindCopy(dir, Identity(pos_));
  if (!best) return platform::Ok();
  auto copy = OpenLogFile(*best);
  if (!copy) return Fail(copy.error());
  return readFd(copy->Get(), fn);
}

void TailReader::Park() { fd_ = platform::Fd(); }

Status TailReader::Unpark() {
  if (fd_) return platform::Ok();
  auto same = [&](const platform::Fd& fd) {
    struct stat st{};
    return ::fstat(fd.Get(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
  };
  if (auto fd = OpenLogFile(path_); fd && same(*fd)) {
    fd_ = std::move(*fd);
    return platform::Ok();
  }
  const std::string dir = FolderOf(path_);
  if (auto moved = FindMoved(dir, Identity(0))) {
    if (auto fd = OpenLogFile(*moved); fd && same(*fd)) {
      fd_ = std::move(*fd);
      return platform::Ok();
    }
  }
  return Fail(Errorf("{} is no longer there (device {}, inode {})", path_, static_cast<uint64_t>(dev_),
                     static_cast<uint64_t>(ino_)));
}

// fd must hold the same content as the followed file, since pos_ and partial_ of this reader are
// used and moved on.
Status TailReader::ReadFrom(int fd, const LineFn& fn) { return readFd(fd, fn); }

Status TailReader::readFd(int fd, const LineFn& fn, int64_t max_bytes, const std::function<bool()>& still) {
  // One buffer per reading thread, not per file: ten thousand idle files
  // must not hold 64 KiB each.
  thread_local std::string buf_;
  // Lines given to fn can point into this buffer, so fn must not start another read on the same
  // thread: it would overwrite the chunk still being split.
  buf_.resize(kReadChunk);
  // The limit is tested between chunks and can be overshot: with 100000 allowed, a second chunk of
  // 65536 is still read, up to 131072.
  for (int64_t taken = 0; taken < max_bytes;) {
    const ssize_t n = ::pread(fd, buf_.data(), buf_.size(), pos_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(platform::Wrapf(Errno(errno), "failed to read file {}", path_));
    }
    if (n == 0) return platform::Ok();
    // Asked after the read but before pos_ moves, so a refusal leaves these bytes to be read again
    // later.
    if (still && !still()) return platform::Ok();
    taken += n;
    const int64_t chunk_start = pos_;
    pos_ += n;
    std::string_view chunk(buf_.data(), static_cast<size_t>(n));
    // Offset of the byte after a line end found at `lf` in what is left.
    auto end_at = [&](size_t lf) {
      // With chunk_start 1000, 20 bytes of the chunk used up and lf at 9, the result is 1030.
      return chunk_start + static_cast<int64_t>(chunk.data() - buf_.data()) + static_cast<int64_t>(lf) + 1;
    };
    while (!chunk.empty()) {
      const size_t lf = chunk.find('\n');
      if (skipping_) {
        if (lf == std::string_view::npos) break;
        skipping_ = false;
        chunk.remove_prefix(lf + 1);
        continue;
      }
      const size_t piece = lf == std::string_view::npos ? chunk.size() : lf;
      // The 1 is the newline, which counts toward the limit: a line of MaxLineBytes - 1 bytes
      // passes, one byte more is skipped. The test comes before the append, so partial_ stays
      // below the limit.
      if (partial_.size() + piece + 1 > MaxLineBytes) {
        ++line_no_;
        const int64_t line_start = chunk_start + static_cast<int64_t>(chunk.data() - buf_.data()) -
                                   static_cast<int64_t>(partial_.size());
        platform::log::Printf("Skipping line {} of {} at offset {}: longer than {} bytes; reading goes on after it",
                              line_no_, path_, line_start, MaxLineBytes);
        partial_.clear();
        skipping_ = true;
        continue;  // the same chunk is scanned again for the line's end
      }
      if (lf == std::string_view::npos) {
        partial_.append(chunk);
        break;
      }
      if (partial_.empty()) {
        Emit(chunk.substr(0, lf), end_at(lf), fn);
      } else {
        partial_.append(chunk.substr(0, lf));
        Emit(partial_, end_at(lf), fn);
        partial_.clear();
      }
      chunk.remove_prefix(lf + 1);
    }
  }
  return platform::Ok();
}

}  // namespace vembrio::filestream
