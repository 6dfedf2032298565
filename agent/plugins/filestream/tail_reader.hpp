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

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/net.hpp"

namespace vembrio::filestream {

// A line with its line feed must fit in this many bytes.
inline constexpr size_t MaxLineBytes = 1048576;

// The folder allow-list test on the path's resolved form. Ok when admitted.
platform::Status validateLogFilePath(std::string_view path);

// Checks and opens `path` read-only as described above.
platform::Result<platform::Fd> OpenLogFile(const std::string& path);

class TailReader {
 public:
  // Receives each line (without its line end) and its number, counted from
  // the start of tailing, of the rotation or of the truncation.
  using LineFn = std::function<void(std::string_view line, int64_t number)>;

  // Opens the file and starts at its end, or at 0 with `from_beginning`.
  static platform::Result<TailReader> Open(const std::string& path, bool from_beginning);

  // Reads every complete line appended since the last call.
  platform::Status ReadAvailable(const LineFn& fn);
  // Hands out a held partial line, if any.
  void FlushPartial(const LineFn& fn);

  // True when the path now names another file than the open one (a failed
  // look-up of the path, such as a file renamed away, is not a rotation).
  bool Rotated() const;
  // Opens the path again (all checks repeated) and starts at its beginning.
  platform::Status Reopen();
  // True when the open file is now shorter than what was read of it.
  bool Truncated() const;
  // Starts again at offset 0, numbering from 1.
  void Rewind();

  const std::string& Path() const { return path_; }
  // Offset of the next byte to read.
  int64_t Offset() const { return pos_; }
  // Size of the open file, or -1 when its status cannot be read.
  int64_t Size() const;

 private:
  TailReader(std::string path, platform::Fd fd);
  void Emit(std::string_view line, const LineFn& fn);

  std::string path_;
  platform::Fd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int64_t pos_ = 0;
  int64_t line_no_ = 0;
  std::string partial_;
  bool skipping_ = false;
  std::string buf_;
};

// The inode number of a status record.
uint64_t getFileInode(const struct stat& st);

}  // namespace vembrio::filestream
