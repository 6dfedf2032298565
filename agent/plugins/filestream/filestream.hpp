// vembrio-filestream: follows local text files and sends every non-empty
// line to the agent as one log entry with the file's path, the line's number
// and the file's configured source and tags.
//
// Promise:
// - No line is lost to a restart: the read position of each file is saved
//   (see positions.hpp) only after the agent took the lines before it, and a
//   file resumes there on start (-beginning applies only to files without a
//   saved position). Every file of a path not yet finished keeps its own
//   position, and files rotated from the path while stopped are found and
//   read too, oldest first (see resume.hpp). A line is sent again only after SIGKILL or a lost
//   connection, never skipped. An unreadable positions file is set aside and
//   every file is then read from its start: a duplicate rather than a loss.
// - No line is lost to rotation, also while the agent holds reading back:
//   every file met at a followed path stays open (known by device and inode)
//   until it has been read to its end, whether it was renamed, compressed
//   away or deleted meanwhile, and a new file at the path is opened as soon
//   as it appears. The files of one path are read oldest first. At most
//   max-generations of them are kept per path; past that the oldest is left
//   with a warning that says how much of it went unread. A truncation is
//   seen by the size falling below the read offset or by the file's first
//   bytes changing; the rest of a copy-and-truncate copy is read first, so
//   only lines written between the copy and the truncation can be lost.
// - While the agent cannot take lines, reading stops: the files are the
//   backlog.
// - A file that no longer has any name is closed once read to its end and
//   quiet for delete-grace, and then nothing is kept of it: what is kept
//   per file is bounded by the files that exist.
// - File names are bytes: one that is not valid UTF-8 reaches the agent
//   escaped (EscapeName), so two such names stay apart.
// - A line that cannot fit in one request to the agent once encoded is
//   skipped with one warning naming its file and offset.
// - Lines of one file are sent in file order.
//
// How: one event thread watches the followed files' folders with inotify,
// opens new files at a path the moment they appear, and hands files with
// something to read to a small pool of reader threads (one file is read by
// one reader at a time). It also looks at every file every 5 s (every
// second without inotify), in case a notification was missed, and matches
// patterns again when a folder gains a file and every 10 s. An idle file costs a descriptor and
// a few hundred bytes, never a thread.
//
// FileStreamer is driven from one thread (Start, Stop); its readers share
// the client, which is safe for concurrent use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/plugins/filestream/positions.hpp"
#include "agent/plugins/filestream/resume.hpp"
#include "agent/plugins/filestream/tail_reader.hpp"
#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/options.hpp"
#include "agent/shared/pluginsdk/batch_client.hpp"
#include "agent/shared/pluginsdk/frame.hpp"
#include "agent/shared/pluginsdk/narrow_client.hpp"
#include "agent/shared/pluginsdk/plugin_config.hpp"

namespace vembrio::filestream {

inline constexpr std::string_view kProgram = "vembrio-filestream";
inline constexpr std::string_view kPluginName = "filestream";
inline constexpr std::string_view kTitle = "Vembrio Agent - File Stream Plugin";

pluginsdk::PluginInfo Info();

struct Options {
  std::string files;
  std::string patterns;
  bool follow = true;
  bool beginning = false;
  bool include_filename = true;
  int64_t batch_size = 100;
  platform::Duration flush_interval = std::chrono::seconds(5);
  bool no_batch = false;
  std::string state_file;  // empty: the configuration's "state_file", else DefaultStateFile
  int64_t readers = 0;      // reader threads; 0 or less: the number of cores, at most 8
  int64_t max_generations = 16;  // files kept open per path (the one there and those rotated away)
  platform::Duration delete_grace = std::chrono::seconds(5);  // a deleted file read to its end is closed after this
  int64_t max_open_files = 0;  // followed files open at once; 0 or less: what the descriptor limit allows
};

// The plugin map's "readers", "max_generations" and "delete_grace" apply
// where the options were left at their defaults.
void ApplyTailSettings(Options& opts, const pluginsdk::PluginConfig& config);

// The state file in force: the option, else the plugin map's "state_file",
// else DefaultStateFile.
std::string StateFilePath(const Options& opts, const pluginsdk::PluginConfig& config);
// Ok when the glob pattern is well formed (an unclosed "[", a class with
// nothing in it, or a trailing "\\" is not).
platform::Status ValidateGlobPattern(std::string_view pattern);

// A file name as entries carry it: unchanged when it is valid UTF-8;
// otherwise each byte that is not part of a valid UTF-8 character is
// written as \xHH (two upper-case hex digits) and each backslash as \\,
// so two such names never read the same.
std::string EscapeName(std::string_view name);

// Defines the program's own options on the frame's option set.
void DefineOptions(platform::OptionSet& set, Options& opts);
// The batch options act on the loaded configuration only when they differ
// from their defaults (no-batch turns batching off).
void ApplyBatchOptions(pluginsdk::PluginConfig& config, const Options& opts);
std::string HelpText(const pluginsdk::Frame& frame);

struct FileList {
  std::vector<std::string> files;
  std::map<std::string, std::vector<std::string>> tags;
  std::map<std::string, std::string> sources;
};

FileList parseFileList(std::string_view option, const pluginsdk::PluginConfig& config);
std::vector<std::string> parsePatternList(std::string_view option, const pluginsdk::PluginConfig& config);

// The program's narrow view of a client: what the tailing tasks need.
using LogClient = pluginsdk::NarrowLogClient;

// Adapts any pluginsdk client (not owned) to the narrow view.
using SdkClient = pluginsdk::NarrowClient<LogClient>;

class FileStreamer {
 public:
  // Exactly one of `batch_client` and `simple_client`; neither is owned,
  // but Stop closes the one given (its last deliveries commit positions
  // that Stop then saves).
  FileStreamer(pluginsdk::PluginConfig config, Options opts, FileList files, std::vector<std::string> patterns,
               pluginsdk::BatchClient* batch_client, LogClient* simple_client);
  ~FileStreamer();
  FileStreamer(const FileStreamer&) = delete;
  FileStreamer& operator=(const FileStreamer&) = delete;

  // Start, wait_for_stop(), the shutdown line, Stop.
  platform::Status StartStreaming(const std::function<void()>& wait_for_stop);
  // Opens every file ("no files are being watched" when there is none and
  // no pattern that could match one later) and starts the tasks. Fails when
  // the positions cannot be written.
  platform::Status Start();
  // Stops and joins the tasks, closes the client (what it still holds goes
  // to the agent, up to its close time-out), saves the positions.
  void Stop();
  // True once every file has been read to its end (follow off).
  bool AllTasksEnded() const { return running_tasks_.load() == 0; }

  std::vector<std::string> expandFiles() const;
  // A file found at start: its saved position, else its end (its start with
  // -beginning, or when the saved positions were lost).
  platform::Status addFileWatcher(const std::string& path);
  platform::Status sendLogLine(const std::string& path, std::string_view line, int64_t number);
  std::vector<std::string> findTagsForFile(const std::string& path) const;
  std::string findSourceForFile(const std::string& path) const;
  pluginsdk::LogEntry BuildEntry(const std::string& path, std::string_view line, int64_t number) const;

  // The paths being followed.
  std::vector<std::string> WatchedPaths() const;
  // What is kept per file (for checking that it shrinks as files go): the
  // sources, and the files read to their end that are remembered.
  size_t TrackedSources() const;
  size_t TrackedFinished() const;

 private:
  struct Generation;
  struct Source;
  struct DirWatch;
  // `index`, when given, holds the folder listings of this start.
  platform::Status addSource(const std::string& path, bool discovered, FolderIndex* index = nullptr);
  // Logs why a path is not followed (with the allowed folders when that is why).
  void reportRefused(const std::string& path, const platform::Error& why) const;
  // Event thread: drops what is kept of files that are gone: the record of
  // files read to their end, and sources found by a pattern whose files are
  // all finished and whose path no longer exists.
  void forgetGone();
  // Event thread: drops the record of finished files that no longer exist.
  void forgetFinished();
  // Event thread: a file at the path that no generation of `s` holds yet is
  // opened from its start.
  void checkPath(Source& s);
  void schedule(Source& s);
  // Event thread: hands the sources scheduled while deferring_ to the readers.
  void flushDeferred();
  void readerLoop(std::stop_token st);
  // One reader pass over the files of `s`; true when more is left to read.
  bool readSource(Source& s);
  void retire(Source& s, Generation& g, std::string_view why);
  // Looks at the file's size and first bytes; a truncation found is queued
  // for the reader with the copy it left, if any. Under the source's lock.
  void observeLocked(Source& s, Generation& g);
  // Counts a newly opened file, and closes it again at once (under the
  // source's lock, or before the source is shared) when over the budget.
  void countOpenedLocked(Generation& g);
  platform::Status sendLine(Source& s, Generation& g, std::string_view line, int64_t number, int64_t end);
  class Outbox;
  // The line's entry from the source's template into `json`; false (and
  // logged) when it cannot fit in one request.
  bool encodeLine(Source& s, std::string& json, std::string_view line, int64_t number, int64_t end);
  // Hands an encoded line to the batching client (taking `json`'s text);
  // its delivery moves the position to `end`.
  platform::Status addEncoded(Source& s, Generation& g, std::string& json, int64_t end);
  void delivered(Source& s, uint32_t gen, int64_t offset);
  void commitLocked(Source& s);
  // Records what identifies the file for positions; `new_file` also marks it
  // seen and open.
  void publishIdentity(Source& s, Generation& g, bool new_file = true);
  void eventLoop(std::stop_token st);
  void onEvent(int wd, uint32_t mask, std::string_view name);
  // Event thread: something was renamed away from the path of `s`. Files
  // named after the path, made since the newest file met there, that are
  // neither open, finished nor a copy of what is being read, took the path
  // and left it between two looks: they become generations, read whole.
  void adoptMissed(Source& s);
  // Full: every file is looked at; else only files waiting to be left.
  void sweep(bool full);
  void watchDir(const std::string& dir);
  void rematch();
  void consider(const std::string& path);
  int64_t requestLimit() const;

  pluginsdk::PluginConfig config_;
  Options opts_;
  pluginsdk::BatchClient* batch_client_;
  LogClient* simple_client_;
  std::vector<std::string> files_;
  std::vector<std::string> patterns_;  // the well-formed ones
  std::map<std::string, std::vector<std::string>> file_tags_;
  std::map<std::string, std::string> file_sources_;
  std::unique_ptr<PositionStore> positions_;
  bool from_start_ = false;  // the saved positions were lost: every file found is read from its start

  platform::Context ctx_;
  platform::CancelFunc cancel_;
  mutable std::mutex mu_;  // the source list, the folder watches and finished_
  std::vector<std::unique_ptr<Source>> sources_;  // kept until Stop: callbacks point at them
  std::map<std::string, Source*> by_path_;
  // Files read to their end and left while they still had a name, by
  // (device, inode), with their folder and first bytes: kept only while the
  // file exists, and never trusted without its first bytes.
  struct Finished {
    std::string dir;
    uint64_t head_hash = 0;
    int64_t head_len = 0;
  };
  std::map<std::pair<uint64_t, uint64_t>, Finished> finished_;
  std::map<std::pair<uint64_t, uint64_t>, Source*> open_ids_;  // (device, inode) of every open generation
  platform::Fd inotify_;
  std::map<int, std::unique_ptr<DirWatch>> dir_wds_;
  std::map<std::string, DirWatch*> dirs_;
  std::set<std::string> pattern_dirs_;

  std::mutex ready_mu_;
  std::condition_variable_any ready_cv_;
  std::deque<Source*> ready_;
  std::vector<std::jthread> readers_;
  bool deferring_ = false;          // event thread only
  std::vector<Source*> deferred_;   // event thread only
  std::jthread events_;
  std::atomic<int> running_tasks_{0};
  // Descriptors of followed files now open, and how many may be: past it,
  // files read to their end are closed and opened again when they change.
  std::atomic<int64_t> open_files_{0};
  int64_t fd_budget_ = INT64_MAX;
  std::atomic<bool> stopping_{false};
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace vembrio::filestream
