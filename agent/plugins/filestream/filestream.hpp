// vembrio-filestream: follows local text files and sends every non-empty
// line to the agent as one log entry with the file's path, the line's number
// and the file's configured source and tags.
//
// Promise:
// - No line is lost to a restart: the read position of each file is saved
//   (see positions.hpp) only after the agent took the lines before it, and a
//   file resumes there on start (-beginning applies only to files without a
//   saved position). A line is sent again only after SIGKILL or a lost
//   connection, never skipped.
// - No line is lost to rotation: a renamed or deleted file is read to its
//   end (until its writer has moved to the new file) before the new file at
//   the path is followed from its start; a truncation is seen by the size
//   falling below the read offset or by the file's first bytes changing, so
//   a truncate that grows again at once is seen too. Only lines a
//   copy-and-truncate rotation removes before they could be read are lost.
// - While the agent cannot take lines, reading stops: the file is the
//   backlog.
// - Changes are noticed at once through inotify on the files and their
//   folders; every file is also looked at every 100 ms in case a
//   notification is missed or unavailable. Patterns are matched again when
//   their folder changes and every 10 s; a file that begins to match later
//   is read from its start.
// - Lines of one file are sent in file order.
//
// FileStreamer is driven from one thread (Start, Stop); its tailing tasks
// share the client, which is safe for concurrent use.
#pragma once

#include <atomic>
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
};

// The state file in force: the option, else the plugin map's "state_file",
// else DefaultStateFile.
std::string StateFilePath(const Options& opts, const pluginsdk::PluginConfig& config);
// Ok when the glob pattern is well formed (an unclosed "[", a class with
// nothing in it, or a trailing "\\" is not).
platform::Status ValidateGlobPattern(std::string_view pattern);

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
class LogClient {
 public:
  virtual ~LogClient() = default;
  virtual platform::Status Close() = 0;
  virtual platform::Status Connect(const platform::Context& ctx) = 0;
  virtual platform::Status SendLogEntry(const pluginsdk::LogEntry& entry) = 0;
};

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
  // no pattern that could match one later) and starts the tasks.
  platform::Status Start();
  // Stops and joins the tasks, closes the client (what it still holds goes
  // to the agent, up to its close time-out), saves the positions.
  void Stop();
  // True once every tailing task has ended by itself (follow off).
  bool AllTasksEnded() const { return running_tasks_.load() == 0; }

  std::vector<std::string> expandFiles() const;
  // A file found at start: its saved position, else its end (its start with
  // -beginning).
  platform::Status addFileWatcher(const std::string& path);
  platform::Status sendLogLine(const std::string& path, std::string_view line, int64_t number);
  std::vector<std::string> findTagsForFile(const std::string& path) const;
  std::string findSourceForFile(const std::string& path) const;
  pluginsdk::LogEntry BuildEntry(const std::string& path, std::string_view line, int64_t number) const;

  // The paths being followed.
  std::vector<std::string> WatchedPaths() const;

 private:
  struct Watcher;
  platform::Status addWatcher(const std::string& path, bool discovered);
  void startTask(Watcher& w);
  void streamFile(Watcher& w);
  platform::Status sendLine(Watcher& w, std::string_view line, int64_t number, int64_t end);
  void delivered(Watcher& w, uint64_t mark);
  void publishIdentity(Watcher& w);
  void notifyLoop(std::stop_token st);
  void watchFile(Watcher& w);
  void watchDir(const std::string& dir);
  void rematch();

  pluginsdk::PluginConfig config_;
  Options opts_;
  pluginsdk::BatchClient* batch_client_;
  LogClient* simple_client_;
  std::vector<std::string> files_;
  std::vector<std::string> patterns_;  // the well-formed ones
  std::map<std::string, std::vector<std::string>> file_tags_;
  std::map<std::string, std::string> file_sources_;
  std::unique_ptr<PositionStore> positions_;

  platform::Context ctx_;
  platform::CancelFunc cancel_;
  mutable std::mutex mu_;  // the watcher lists and the notification maps
  std::vector<std::unique_ptr<Watcher>> watchers_;  // kept until Stop: callbacks point at them
  std::map<std::string, Watcher*> by_path_;
  std::set<std::pair<uint64_t, uint64_t>> seen_;  // (device, inode) of every file read
  platform::Fd inotify_;
  std::map<int, std::vector<Watcher*>> file_wds_;
  std::map<int, std::string> dir_wds_;
  std::set<std::string> pattern_dirs_;
  std::jthread notifier_;
  std::atomic<int> running_tasks_{0};
  std::atomic<bool> stopping_{false};
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace vembrio::filestream
