// Where a followed path picks up after a restart: which files it stands for
// now and where each is read from, worked out from the saved positions and
// what the folder holds.
//
// Promise:
// - Every saved file still there is read from its saved offset: found by
//   device and inode (at the path or renamed within its folder) and
//   confirmed by its first bytes, so a new file on a reused inode is never
//   taken for it.
// - A saved file whose content was replaced meanwhile (copied and
//   truncated) is read from its offset in the copy, when one is there.
// - Files rotated from the path while this program was stopped, of which
//   nothing was saved (any number of them), are read whole: the files of the
//   folder named after the path that changed since the save, hold text and
//   are no copy of a saved content or of the path's present one.
// - The order is the order of writing: the saved files as saved, then the
//   rotated ones by age, then the path's present file from its start.
//
// Thread-safety: pure functions over the given file system; FolderIndex is
// not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/plugins/filestream/file_system.hpp"
#include "agent/plugins/filestream/positions.hpp"

namespace vembrio::filestream {

struct ResumeStep {
  std::string file;  // where it is now
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t offset = 0;  // where reading starts

  bool operator==(const ResumeStep&) const = default;
};

struct ResumePlan {
  std::vector<ResumeStep> steps;  // oldest first
  int64_t lost = 0;               // saved files that are nowhere to be found
};

// Folder listings with the status of each entry, taken once per folder:
// a restart of thousands of files in one folder lists it once.
class FolderIndex {
 public:
  struct Entry {
    std::string name;
    FileStat st;
  };
  explicit FolderIndex(const FileSystem& fs) : fs_(fs) {}
  const std::vector<Entry>& Get(const std::string& dir);

 private:
  const FileSystem& fs_;
  std::map<std::string, std::vector<Entry>> dirs_;
};

ResumePlan PlanResume(const FileSystem& fs, FolderIndex& index, const std::string& path,
                      const std::vector<FilePosition>& saved, int64_t saved_at_ns);

// Files that took `path` and were rotated away again between two looks of
// a running tailer: named after the path, holding text, born from
// `after_ns` to `before_ns` (both included: the caller leaves out the files
// it has); oldest first, each from its start.
std::vector<ResumeStep> FindMissedGenerations(const FileSystem& fs, const std::string& path, int64_t after_ns,
                                              int64_t before_ns);

// The FNV-1a hash of the first `len` bytes of `head`, or nullopt when it is
// shorter.
std::optional<uint64_t> HashPrefix(const std::string& head, int64_t len);

}  // namespace vembrio::filestream
