// The few looks at the file system that decide which files a followed path
// stands for (status by name, folder listing, first bytes), behind an
// interface so that a simulated file system with its own clock can stand in
// for the real one in tests. Reading lines does not go through it.
//
// Thread-safety: RealFileSystem() may be used from any thread; other
// implementations say so themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vembrio::filestream {

struct FileStat {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;  // last change of the content, since the epoch
  int64_t btime_ns = 0;  // birth, since the epoch; 0 when not known
  bool regular = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The status of what `path` names (links followed), or nullopt.
  virtual std::optional<FileStat> Stat(const std::string& path) const = 0;
  // The names in the folder (not "." or ".."), in no fixed order.
  virtual std::vector<std::string> List(const std::string& dir) const = 0;
  // Up to `n` first bytes of the file (fewer when it is shorter), or
  // nullopt when it cannot be read.
  virtual std::optional<std::string> Head(const std::string& path, size_t n) const = 0;
};

const FileSystem& RealFileSystem();

// The birth time of an open file in nanoseconds since the epoch, or 0 when
// the file system does not keep it.
int64_t FileBirthNs(int fd);

// Joins a folder and a name.
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace vembrio::filestream
