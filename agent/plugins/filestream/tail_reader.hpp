// Following one log file: the allow-list of folders a file must resolve
// into, opening it safely, and reading complete lines from an offset this
// reader tracks itself.
//
// Guarantees:
// - No line is lost or split by this reader: a last line without its line
//   feed is held until the line feed arrives (or the file is retired at
//   rotation, truncation or stop, when it is handed out as it is).
// - A line longer than MaxLineBytes (line feed included) is skipped up to its
//   line feed with one process-log warning; reading goes on right after it.
// - A file is opened only after its resolved path passed the allow-list, by
//   that resolved path without following a final symbolic link, and what was
//   actually opened (read back from the descriptor) is checked again; only
//   regular files are accepted. Every reopen repeats all of it.
//
// Not thread-safe: a reader belongs to one tailing task.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <optional>
#include <vector>
#include <utility>

#include "agent/plugins/filestream/positions.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/net.hpp"

namespace vembrio::filestream {

// A line with its line feed must fit in this many bytes.
inline constexpr size_t MaxLineBytes = 1048576;
// The first bytes of a file whose hash tells one file from another that
// took its name or its inode.
inline constexpr int64_t HeadBytes = 256;

// The folders a followed file must resolve into, as they resolve now:
// $TMPDIR (else /tmp), /var/log, /tmp, /home, /opt, /usr/local/var/log,
// ./logs and the working folder.
std::vector<std::string> AllowedFolders();

// The folder allow-list test on the path's resolved form. Ok when admitted.
platform::Status validateLogFilePath(std::string_view path);

// Checks and opens `path` read-only as described above.
platform::Result<platform::Fd> OpenLogFile(const std::string& path);

class TailReader {
 public:
  // Receives each line (without its line end), its number, counted from
  // the start of tailing, of the rotation or of the truncation, and the
  // offset of the byte after its line end.
  using LineFn = std::function<void(std::string_view line, int64_t number, int64_t end)>;

  // Opens the file and starts at its end, or at 0 with `from_beginning`.
  static platform::Result<TailReader> Open(const std::string& path, bool from_beginning);
  // Opens the file where `saved` left it. When the path now names another
  // file, the saved one is looked for in the same folder (rotated while this
  // program was stopped): found, it is read from the saved offset first and
  // the path's file follows from its start; not found, the path's file is
  // read from its start. A file that shrank or whose first bytes changed is
  // read from its start.
  static platform::Result<TailReader> Resume(const std::string& path, const FilePosition& saved);

  // Opens `file`, one of the files met at the followed `path` (it may have
  // been renamed away), from `offset`; fails when `file` is no longer the
  // file of that device and inode.
  static platform::Result<TailReader> OpenAt(const std::string& path, const std::string& file, uint64_t dev,
                                             uint64_t ino, int64_t offset);

  // Reads the complete lines appended since the last call, stopping after
  // about `max_bytes` (a busy file must not keep its reader from the others).
  // `still`, when given, is asked after each read and before its lines go
  // out whether the file still holds what was being read; when not, the
  // bytes are put back and reading stops.
  platform::Status ReadAvailable(const LineFn& fn, int64_t max_bytes = INT64_MAX,
                                 const std::function<bool()>& still = {});
  // Hands out a held partial line, if any.
  void FlushPartial(const LineFn& fn);
  // Forgets a held partial line; returns how many bytes it held.
  size_t DropPartial();

  // True when the path now names another file than the open one (a failed
  // look-up of the path, such as a file renamed away, is not a rotation).
  bool Rotated() const;
  // Opens the path again (all checks repeated) and starts at its beginning;
  // once the new file is open, a held partial line of the old one goes to
  // `flush` (when given), since nothing can complete it any more.
  // With `expected` (the device and inode that took the name when the
  // rotation was first seen), that file is opened even if it has been moved
  // on since, so that it is not skipped.
  platform::Status Reopen(const LineFn& flush = {},
                          std::optional<std::pair<uint64_t, uint64_t>> expected = std::nullopt);
  // True when the open file is now shorter than what was read of it.
  bool Truncated() const;
  // After a truncation: reads, from the read offset to its end, a copy of
  // the file as it was before (what a copy-and-truncate rotation leaves in
  // the same folder), found by its first bytes and a size of at least the
  // read offset. Lines the truncation took before they were read are so
  // kept; only those written between the copy and the truncation are not.
  platform::Status ReadTruncatedCopy(const LineFn& fn);
  // Reads another file (a copy of the open one) from the read offset to its
  // end, as if it were the open one.
  platform::Status ReadFrom(int fd, const LineFn& fn);
  // Starts again at offset 0, numbering from 1.
  void Rewind();
  // True when the first bytes hashed so far now read differently (the file
  // was truncated and grew again past the read offset meanwhile).
  bool HeadChanged() const;
  // Hashes more of the first bytes while fewer than HeadBytes are known.
  void RefreshHead();
  // True when the open file has no name left.
  bool Deleted() const;

  // Closes the file but keeps everything else (offset, held partial line,
  // identity): for when more files are followed than can be open at once.
  void Park();
  // Opens the same file again (device and inode checked): by the path, or,
  // when something else has taken the path meanwhile, where it was moved to
  // in the same folder. Fails when it is nowhere to be found.
  platform::Status Unpark();
  bool Parked() const { return !fd_; }

  // What identifies the open file in a saved position.
  FilePosition Identity(int64_t offset) const;
  // Counts reopenings and rewinds: what a line was read from.
  uint32_t Generation() const { return generation_; }

  const std::string& Path() const { return path_; }
  uint64_t Dev() const { return static_cast<uint64_t>(dev_); }
  uint64_t Ino() const { return static_cast<uint64_t>(ino_); }
  // The open file's descriptor (for looking at its status).
  int FdNum() const { return fd_.Get(); }
  // Offset of the next byte to read.
  int64_t Offset() const { return pos_; }
  // Size of the open file, or -1 when its status cannot be read.
  int64_t Size() const;

 private:
  TailReader(std::string path, platform::Fd fd);
  void Emit(std::string_view line, int64_t end, const LineFn& fn);
  platform::Status readFd(int fd, const LineFn& fn, int64_t max_bytes = INT64_MAX,
                          const std::function<bool()>& still = {});

  std::string path_;
  platform::Fd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int64_t pos_ = 0;
  int64_t line_no_ = 0;
  std::string partial_;
  bool skipping_ = false;
  uint64_t head_hash_ = 0;
  int64_t head_len_ = 0;
  uint32_t generation_ = 0;
  int64_t born_ns_ = 0;
};

// The hash of a file's first `len` bytes (at most HeadBytes), or nullopt
// when fewer can be read.
std::optional<uint64_t> HashHead(int fd, int64_t len);
// The newest regular file in `dir`, other than `was` itself (device and
// inode), of at least `was.offset` bytes whose first bytes hash as `was`
// says: the copy a copy-and-truncate rotation made of it.
std::optional<std::string> FindCopy(const std::string& dir, const FilePosition& was);
// Copies of contents that came and went between two looks at the file at
// `path`: when it was truncated more than once unseen, `first` (the copy of
// the content last seen) is followed by a copy per content never seen. They
// are the regular files named after the followed one, born once `first` was
// written, holding text, that are neither the file itself (`self`, device and
// inode) nor a copy of its present content (`now_head`, `now_len` bytes);
// oldest first.
std::vector<std::string> FindLaterCopies(const std::string& path, const std::string& first,
                                         std::pair<uint64_t, uint64_t> self, uint64_t now_head, int64_t now_len);

// The folder part of a path ("." when it has none).
std::string FolderOf(const std::string& path);

// The inode number of a status record.
uint64_t getFileInode(const struct stat& st);

}  // namespace vembrio::filestream
