// Read positions of the followed files, kept across restarts in one small
// state file.
//
// Promise:
// - A position is recorded only for lines the agent has taken (the caller
//   commits it from the client's delivery callback), so a restart never
//   skips a line that was not delivered: after SIGTERM nothing is lost or
//   repeated; after SIGKILL nothing is lost and at most the lines taken in
//   the last save interval (a tenth of a second, longer with thousands of
//   files: twenty times what one save takes) are sent again.
// - The state file is replaced atomically (written beside it, then renamed),
//   so a crash leaves the old or the new file, never a torn one. The final
//   save at Stop is also synced to disk.
// - A position names the file by device, inode, birth time and a hash of
//   its first bytes, so a file replaced under the same name, or a reused
//   inode, is never resumed at a stale offset.
// - A followed path keeps one position per file met there and not yet
//   finished (the one at the path and those rotated away), oldest first;
//   a path whose files are all finished keeps none.
// - Paths are kept as bytes: one that is not valid UTF-8 is written in
//   Base64 ("path_base64"), so two such paths never share an entry.
// - Files written by earlier versions (one position per path under a
//   "files" object, version 1) are read as before; version 2 is written.
// - A positions file that cannot be read (cut short, not JSON, not ours) is
//   never silently dropped: it is renamed aside with a time suffix, logged
//   at ERROR, and Lost() tells the caller to read every file from its start.
// - A state location that cannot be written is refused at start
//   (CheckWritable), not found out at the first save.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/shared/platform/error.hpp"

namespace vembrio::filestream {

// Where positions are kept when nothing else is configured.
inline constexpr std::string_view DefaultStateFile = "/var/lib/vembrio-agent/filestream.positions";

struct FilePosition {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t offset = 0;      // the byte after the last delivered line
  uint64_t head_hash = 0;  // FNV-1a of the file's first head_len bytes
  int64_t head_len = 0;
  int64_t born_ns = 0;  // the file's birth time, since the epoch; 0 when not known

  bool operator==(const FilePosition&) const = default;
};

class PositionStore {
 public:
  // Reads the state file; a missing file means no positions; an unreadable
  // one is set aside as told above. A file that exists but cannot be opened
  // is an error. An empty path keeps positions in memory only.
  static platform::Result<std::unique_ptr<PositionStore>> Open(std::string path);
  ~PositionStore();

  const std::string& Path() const { return path_; }
  // True when an unreadable positions file was set aside.
  bool Lost() const { return lost_; }
  // Makes the state folder if need be and proves a file can be written
  // there (written, synced and removed again).
  platform::Status CheckWritable() const;
  // The positions of the files met at `path`, oldest first; empty when none.
  std::vector<FilePosition> Get(const std::string& path) const;
  // Every path that has positions.
  std::vector<std::string> Paths() const;
  // Replaces the positions of `path` in memory (none: the path is
  // forgotten); the saver writes them soon.
  void Commit(const std::string& path, std::vector<FilePosition> gens);
  // Keeps only the positions of paths for which `keep` is true.
  void Retain(const std::function<bool(const std::string&)>& keep);
  // When the positions in the file read at Open last changed, in
  // nanoseconds since the epoch (0 when there was no file): a file changed
  // since may hold lines written while this program was stopped.
  int64_t SavedAtNs() const { return saved_at_ns_; }

  // Starts the saver: it writes the file at most every `every` while
  // positions change.
  // Each save writes a whole file and renames it over the old one (that is
  // what keeps it whole), and doing that a hundred times a second took a
  // fifth of a busy tailer's CPU.
  void Start(std::chrono::milliseconds every = std::chrono::milliseconds(100));
  // Stops the saver and writes the last positions, synced.
  platform::Status Stop();
  // Writes the file now (synced when `sync`).
  platform::Status Save(bool sync);

 private:
  explicit PositionStore(std::string path) : path_(std::move(path)) {}
  void saverLoop(std::stop_token st, std::chrono::milliseconds every);

  const std::string path_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  // The pause between saves waits here, not on changed_: every delivered
  // batch notifies changed_, and each would wake the saver only to sleep again.
  std::condition_variable_any spacing_;
  std::map<std::string, std::vector<FilePosition>> positions_;
  int64_t saved_at_ns_ = 0;    // as read at Open
  int64_t changed_at_ns_ = 0;  // the last change of the positions: what a save says
  void noteChangeLocked();
  uint64_t version_ = 0;        // bumped by every Commit
  uint64_t saved_version_ = 0;  // what the file holds
  std::mutex save_mu_;          // one writer of the file at a time
  bool warned_ = false;
  bool lost_ = false;
  std::jthread saver_;
};

}  // namespace vembrio::filestream
