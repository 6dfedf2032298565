#include "agent/plugins/filestream/filestream.hpp"

#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>

#include <cstdio>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/shared/platform/log.hpp"
#include "agent/shared/platform/sync.hpp"
#include "agent/shared/security/security.hpp"

namespace vembrio::filestream {

using platform::Fail;
using platform::Status;

namespace {

constexpr platform::Duration kPollEvery = std::chrono::milliseconds(100);

void Out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  const size_t b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

std::vector<std::string> SplitList(std::string_view option) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= option.size()) {
    size_t comma = option.find(',', start);
    if (comma == std::string_view::npos) comma = option.size();
    if (std::string piece = Trim(option.substr(start, comma - start)); !piece.empty()) out.push_back(piece);
    start = comma + 1;
  }
  return out;
}

const boost::json::array* PluginList(const pluginsdk::PluginConfig& config, std::string_view key) {
  auto it = config.Plugin.find(key);
  if (it == config.Plugin.end()) return nullptr;
  return it->value().if_array();
}

std::string_view TextOf(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return it->value().get_string();
}

std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return security::CleanPath(path.substr(0, slash + 1));
}

bool GlobMatches(const std::string& pattern, const std::string& path) {
  return ::fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME) == 0;
}

}  // namespace

pluginsdk::PluginInfo Info() {
  return {std::string(kProgram), std::string(kPluginName), std::string(kTitle)};
}

void DefineOptions(platform::OptionSet& set, Options& o) {
  set.String("files", &o.files, "Comma-separated list of files to stream");
  set.String("patterns", &o.patterns, "Comma-separated list of glob patterns");
  set.Bool("follow", &o.follow, "Follow files and stream new content (tail -f)");
  set.Bool("beginning", &o.beginning, "Read files from beginning instead of end");
  set.Bool("include-filename", &o.include_filename, "Include filename in metadata");
  set.Int("batch-size", &o.batch_size, "Number of messages to batch before sending");
  set.Duration("flush-interval", &o.flush_interval, "Maximum time between batch flushes");
  set.Bool("no-batch", &o.no_batch, "Disable batching and send messages immediately");
}

void ApplyBatchOptions(pluginsdk::PluginConfig& config, const Options& o) {
  if (o.batch_size != 100) config.Batch.MaxSize = o.batch_size;
  if (o.flush_interval != platform::Duration(std::chrono::seconds(5))) config.Batch.FlushInterval = o.flush_interval;
  if (o.no_batch) config.Batch.Enabled = false;
}

std::string HelpText(const pluginsdk::Frame& frame) {
  return frame.HelpHeader() +
         "\nEXAMPLES:\n"
         "    vembrio-filestream -files /var/log/app.log,/var/log/db.log\n"
         "    vembrio-filestream -patterns '/var/log/*.log' -beginning\n"
         "    vembrio-filestream -config configs/filestream.yaml -verbose\n"
         "\nFEATURES:\n"
         "    - follows files as tail -f does, across rotation and truncation\n"
         "    - files named one by one or by glob patterns (expanded at start)\n"
         "    - per-file source and tags from the configuration's plugin.files\n"
         "    - only files under /var/log, /tmp, /home, /opt, /usr/local/var/log,\n"
         "      ./logs or the working directory are read\n";
}

FileList parseFileList(std::string_view option, const pluginsdk::PluginConfig& config) {
  FileList out;
  out.files = SplitList(option);
  const auto* list = PluginList(config, "files");
  if (list == nullptr) return out;
  for (const auto& item : *list) {
    if (const auto* s = item.if_string()) {
      if (!s->empty()) out.files.emplace_back(*s);
      continue;
    }
    const auto* o = item.if_object();
    if (o == nullptr) continue;
    const std::string file(TextOf(*o, "file"));
    if (file.empty()) continue;
    out.files.push_back(file);
    if (std::string source(TextOf(*o, "source")); !source.empty()) out.sources[file] = source;
    if (auto it = o->find("tags"); it != o->end() && it->value().is_array()) {
      std::vector<std::string> tags;
      for (const auto& t : it->value().get_array()) {
        if (t.is_string()) tags.emplace_back(t.get_string());
      }
      if (!tags.empty()) out.tags[file] = std::move(tags);
    }
  }
  return out;
}

std::vector<std::string> parsePatternList(std::string_view option, const pluginsdk::PluginConfig& config) {
  std::vector<std::string> out = SplitList(option);
  const auto* list = PluginList(config, "patterns");
  if (list == nullptr) return out;
  for (const auto& item : *list) {
    if (const auto* s = item.if_string()) {
      if (!s->empty()) out.emplace_back(*s);
    } else if (const auto* o = item.if_object()) {
      if (std::string file(TextOf(*o, "file")); !file.empty()) out.push_back(file);
    }
  }
  return out;
}

FileStreamer::FileStreamer(pluginsdk::PluginConfig config, Options opts, FileList files,
                           std::vector<std::string> patterns, pluginsdk::BatchClient* batch_client,
                           LogClient* simple_client)
    : config_(std::move(config)),
      opts_(std::move(opts)),
      batch_client_(batch_client),
      simple_client_(simple_client),
      files_(std::move(files.files)),
      patterns_(std::move(patterns)),
      file_tags_(std::move(files.tags)),
      file_sources_(std::move(files.sources)),
      ctx_(platform::Context::Background()) {
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

FileStreamer::~FileStreamer() { Stop(); }

std::vector<std::string> FileStreamer::expandFiles() const {
  std::vector<std::string> out;
  auto seen = [&](const std::string& p) { return std::find(out.begin(), out.end(), p) != out.end(); };
  for (const auto& f : files_) {
    if (!seen(f)) out.push_back(f);
  }
  for (const auto& pattern : patterns_) {
    glob_t g{};
    const int rc = ::glob(pattern.c_str(), GLOB_ERR, nullptr, &g);
    if (rc != 0 && rc != GLOB_NOMATCH) {
      platform::log::Printf("Invalid glob pattern {}: {}", pattern,
                            rc == GLOB_NOSPACE ? "out of memory" : "read error");
    }
    for (size_t i = 0; rc == 0 && i < g.gl_pathc; ++i) {
      const std::string match = g.gl_pathv[i];
      struct stat st{};
      if (::stat(match.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !seen(match)) out.push_back(match);
    }
    ::globfree(&g);
  }
  return out;
}

Status FileStreamer::addFileWatcher(const std::string& path) {
  auto reader = TailReader::Open(path, opts_.beginning);
  if (!reader) return Fail(reader.error());
  if (config_.Logging.Verbose) {
    Out(fmt::format("Started watching file: {} (from position: {})\n", path, reader->Offset()));
  }
  watchers_[path] = std::make_unique<TailReader>(std::move(*reader));
  return platform::Ok();
}

std::vector<std::string> FileStreamer::findTagsForFile(const std::string& path) const {
  if (auto it = file_tags_.find(path); it != file_tags_.end()) return it->second;
  for (const auto& [key, tags] : file_tags_) {
    if (GlobMatches(key, path)) return tags;
  }
  return {};
}

std::string FileStreamer::findSourceForFile(const std::string& path) const {
  if (auto it = file_sources_.find(path); it != file_sources_.end()) return it->second;
  for (const auto& [key, source] : file_sources_) {
    if (GlobMatches(key, path)) return source;
  }
  return "unknown";
}

pluginsdk::LogEntry FileStreamer::BuildEntry(const std::string& path, std::string_view line, int64_t number) const {
  pluginsdk::LogEntry e = pluginsdk::NewLogEntry(std::string(line));
  e.Source = "filestream";
  e.EntryType = pluginsdk::TypeLog;
  e.LogLevel = pluginsdk::LevelInfo;
  auto set = [&](const std::string& k, std::string v) {
    if (!v.empty()) e.Metadata[k] = std::move(v);
  };
  set("source_type", "plugin");
  set("source_name", "filestream");
  set("file_path", path);
  set("line_number", std::to_string(number));
  set("log_source", findSourceForFile(path));
  if (opts_.include_filename) {
    set("filename", BaseName(path));
    set("directory", DirName(path));
  }
  for (const auto& [k, v] : config_.Logging.Labels) set(k, v);
  if (auto tags = findTagsForFile(path); !tags.empty()) {
    set("tags", fmt::format("{}", fmt::join(tags, ",")));
    for (size_t i = 0; i < tags.size(); ++i) set(fmt::format("tag_{}", i), tags[i]);
  }
  return e;
}

Status FileStreamer::sendLogLine(const std::string& path, std::string_view line, int64_t number) {
  auto e = BuildEntry(path, line, number);
  if (batch_client_ != nullptr) return batch_client_->SendLogEntry(e);
  return simple_client_->SendLogEntry(e);
}

void FileStreamer::streamFile(const platform::Context& ctx, TailReader& r) {
  const bool verbose = config_.Logging.Verbose;
  auto send = [&](std::string_view line, int64_t number) {
    if (line.empty()) return;
    if (auto st = sendLogLine(r.Path(), line, number); !st) {
      platform::log::Printf("Failed to send log line from {}: {}", r.Path(), st.error());
    }
  };
  auto read = [&] {
    if (auto st = r.ReadAvailable(send); !st) platform::log::Printf("Scanner error for file {}: {}", r.Path(), st.error());
  };
  platform::Ticker ticker(kPollEvery);
  while (ticker.Wait(ctx)) {
    if (r.Size() < 0) continue;
    if (r.Rotated()) {
      if (verbose) Out(fmt::format("File {} rotated (inode changed), reopening\n", r.Path()));
      // Whatever reached the old file before the switch is read first.
      read();
      r.FlushPartial(send);
      if (auto st = r.Reopen(); !st) {
        platform::log::Printf("Failed to reopen rotated file {}: {}", r.Path(), st.error());
        return;
      }
    } else if (r.Truncated()) {
      if (verbose) Out(fmt::format("File {} was truncated, seeking to beginning\n", r.Path()));
      r.FlushPartial(send);
      r.Rewind();
    }
    read();
    if (!opts_.follow) {
      const int64_t size = r.Size();
      if (size >= 0 && size <= r.Offset()) {
        r.FlushPartial(send);
        return;
      }
    }
  }
  // Stopping: a held last line is handed out rather than lost.
  read();
  r.FlushPartial(send);
}

Status FileStreamer::Start() {
  for (const auto& path : expandFiles()) {
    if (auto st = addFileWatcher(path); !st) platform::log::Printf("Failed to watch file {}: {}", path, st.error());
  }
  if (watchers_.empty()) return Fail("no files are being watched");
  for (auto& [path, reader] : watchers_) {
    TailReader* r = reader.get();
    running_tasks_.fetch_add(1);
    tasks_.emplace_back([this, r] {
      streamFile(ctx_, *r);
      running_tasks_.fetch_sub(1);
    });
  }
  return platform::Ok();
}

void FileStreamer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  cancel_();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  tasks_.clear();
  if (batch_client_ != nullptr) {
    if (auto st = batch_client_->Flush(); !st) platform::log::Printf("Failed to flush final batch: {}", st.error());
  }
  watchers_.clear();
}

Status FileStreamer::StartStreaming(const std::function<void()>& wait_for_stop) {
  if (auto st = Start(); !st) return st;
  wait_for_stop();
  Out("\nShutting down file streamer...\n");
  Stop();
  return platform::Ok();
}

}  // namespace vembrio::filestream
