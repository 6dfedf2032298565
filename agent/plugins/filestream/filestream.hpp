// vembrio-filestream: follows local text files and sends every non-empty
// line to the agent as one log entry with the file's path, the line's number
// and the file's configured source and tags.
//
// One tailing task per file wakes every 100 ms, notices rotation (the path
// names another file: the old one is read to its end first) and truncation
// (the file became shorter), and reads whatever was appended. Lines of one
// file are sent in file order.
//
// FileStreamer is driven from one thread (Start, Stop); its tailing tasks
// share the client, which is safe for concurrent use.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
};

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
  // Exactly one of `batch_client` (flushed at Stop) and `simple_client`;
  // neither is owned.
  FileStreamer(pluginsdk::PluginConfig config, Options opts, FileList files, std::vector<std::string> patterns,
               pluginsdk::BatchClient* batch_client, LogClient* simple_client);
  ~FileStreamer();
  FileStreamer(const FileStreamer&) = delete;
  FileStreamer& operator=(const FileStreamer&) = delete;

  // Start, wait_for_stop(), the shutdown line, Stop.
  platform::Status StartStreaming(const std::function<void()>& wait_for_stop);
  // Opens every file ("no files are being watched" when none) and starts
  // one tailing task per file.
  platform::Status Start();
  // Stops and joins the tasks (each finishes its pass and hands out a held
  // partial line), flushes the batching client, closes the files.
  void Stop();
  // True once every tailing task has ended by itself (follow off).
  bool AllTasksEnded() const { return running_tasks_.load() == 0; }

  std::vector<std::string> expandFiles() const;
  platform::Status addFileWatcher(const std::string& path);
  platform::Status sendLogLine(const std::string& path, std::string_view line, int64_t number);
  std::vector<std::string> findTagsForFile(const std::string& path) const;
  std::string findSourceForFile(const std::string& path) const;
  pluginsdk::LogEntry BuildEntry(const std::string& path, std::string_view line, int64_t number) const;

 private:
  void streamFile(const platform::Context& ctx, TailReader& reader);

  pluginsdk::PluginConfig config_;
  Options opts_;
  pluginsdk::BatchClient* batch_client_;
  LogClient* simple_client_;
  std::vector<std::string> files_;
  std::vector<std::string> patterns_;
  std::map<std::string, std::unique_ptr<TailReader>> watchers_;
  std::map<std::string, std::vector<std::string>> file_tags_;
  std::map<std::string, std::string> file_sources_;

  platform::Context ctx_;
  platform::CancelFunc cancel_;
  std::vector<std::jthread> tasks_;
  std::atomic<int> running_tasks_{0};
  bool stopped_ = false;
};

}  // namespace vembrio::filestream
