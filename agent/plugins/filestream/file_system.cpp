/*
 * Asks the kernel about files through statx, readdir and pread, and keeps no state between calls,
 * so one shared instance serves every caller. Failures carry no reason: they come back as nullopt,
 * an empty list or a birth time of 0.
 */
#include "agent/plugins/filestream/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/shared/platform/net.hpp"

namespace vembrio::filestream {

namespace {

int64_t Ns(const struct statx_timestamp& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

class Real final : public FileSystem {
 public:
  std::optional<FileStat> Stat(const std::string& path) const override {
    struct statx x{};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_BTIME, &x) != 0) {
      return std::nullopt;
    }
    FileStat st;
    st.dev = ::makedev(x.stx_dev_major, x.stx_dev_minor);
    st.ino = x.stx_ino;
    st.size = static_cast<int64_t>(x.stx_size);
    st.mtime_ns = Ns(x.stx_mtime);
    // The mask bit tells whether the file system supplied a birth time at all.
    st.btime_ns = (x.stx_mask & STATX_BTIME) != 0 ? Ns(x.stx_btime) : 0;
    st.regular = S_ISREG(x.stx_mode);
    return st;
  }

  std::vector<std::string> List(const std::string& dir) const override {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    // A folder that cannot be opened looks the same as an empty one.
    if (d == nullptr) return out;
    while (const struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      out.emplace_back(e->d_name);
    }
    ::closedir(d);
    return out;
  }

  std::optional<std::string> Head(const std::string& path, size_t n) const override {
    // O_NONBLOCK keeps a FIFO without a writer from hanging the open. O_NOFOLLOW refuses a symlink
    // as the last component, although Stat follows it.
    platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return std::nullopt;
    std::string buf(n, '\0');
    size_t got = 0;
    while (got < n) {
      // Continues after a short read: with n 10 and got 4, it asks for 6 bytes at offset 4.
      const ssize_t r = ::pread(fd.Get(), buf.data() + got, n - got, static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::nullopt;
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    buf.resize(got);
    return buf;
  }
};

}  // namespace

const FileSystem& RealFileSystem() {
  static const Real real;
  return real;
}

int64_t FileBirthNs(int fd) {
  struct statx x{};
  // The empty path with AT_EMPTY_PATH queries the descriptor itself, so a rename does not matter.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &x) != 0 || (x.stx_mask & STATX_BTIME) == 0) return 0;
  return Ns(x.stx_btime);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace vembrio::filestream
