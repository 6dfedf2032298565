#include "agent/plugins/filestream/filestream.hpp"

#include <fnmatch.h>
#include <glob.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cstdio>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/log.hpp"
#include "agent/shared/platform/time.hpp"
#include "agent/shared/platform/sync.hpp"
#include "agent/shared/security/security.hpp"

namespace vembrio::filestream {

using platform::Error;
using platform::Errorf;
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
  set.String("state-file", &o.state_file,
             "File that keeps read positions across restarts (default: plugin.state_file, else " +
                 std::string(DefaultStateFile) + ")");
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
         "    - resumes where it stopped: read positions are saved once the agent took the lines\n"
         "    - files named one by one or by glob patterns (matched again as files appear)\n"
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

std::string StateFilePath(const Options& opts, const pluginsdk::PluginConfig& config) {
  if (!opts.state_file.empty()) return opts.state_file;
  if (auto it = config.Plugin.find("state_file"); it != config.Plugin.end() && it->value().is_string()) {
    if (std::string v(it->value().get_string()); !v.empty()) return v;
  }
  return std::string(DefaultStateFile);
}

Status ValidateGlobPattern(std::string_view p) {
  const Error bad("syntax error in pattern");
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i >= p.size()) return Fail(bad);
      continue;
    }
    if (p[i] != '[') continue;
    size_t j = i + 1;
    if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
    const size_t first = j;
    bool closed = false;
    for (; j < p.size(); ++j) {
      if (p[j] == '\\') {
        if (++j >= p.size()) return Fail(bad);
        continue;
      }
      if (p[j] == ']' && j > first) {
        closed = true;
        break;
      }
    }
    // Unclosed, the shell would take "[" literally; a pattern that silently
    // names a file called "a[" is a mistake worth reporting.
    if (!closed) return Fail(bad);
    i = j;
  }
  return platform::Ok();
}

namespace {

constexpr std::string_view kPayloadMark = "VBFSPAYLOADMARK";
constexpr std::string_view kLineMark = "VBFSLINEMARK";
constexpr auto kRematchEvery = std::chrono::seconds(10);
// A renamed file whose writer has not moved to the new file yet is still
// being written; it is left once it has been quiet this long.
constexpr auto kRotatedQuiet = std::chrono::seconds(1);
// Positions pack the read generation above the offset.
constexpr int kOffsetBits = 48;
constexpr uint64_t kOffsetMask = (uint64_t{1} << kOffsetBits) - 1;

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool HasGlob(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

}  // namespace

// One followed file: its reader, the entry it sends in pre-encoded pieces,
// and the identities its lines were read from, for the position callbacks.
struct FileStreamer::Watcher {
  FileStreamer* owner = nullptr;
  std::string path;
  std::string dir;
  std::unique_ptr<TailReader> reader;
  std::jthread task;

  // An entry is seg[0] + payload + seg[1] + time + seg[2] + number + seg[3].
  std::string seg[4];
  bool numbered = true;

  std::mutex mu;  // below
  std::condition_variable cv;
  bool kicked = false;
  std::map<uint32_t, FilePosition> identities;  // by read generation

  void Kick() {
    {
      std::lock_guard g(mu);
      kicked = true;
    }
    cv.notify_one();
  }
};

FileStreamer::FileStreamer(pluginsdk::PluginConfig config, Options opts, FileList files,
                           std::vector<std::string> patterns, pluginsdk::BatchClient* batch_client,
                           LogClient* simple_client)
    : config_(std::move(config)),
      opts_(std::move(opts)),
      batch_client_(batch_client),
      simple_client_(simple_client),
      files_(std::move(files.files)),
      file_tags_(std::move(files.tags)),
      file_sources_(std::move(files.sources)),
      ctx_(platform::Context::Background()) {
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  for (auto& p : patterns) {
    if (auto st = ValidateGlobPattern(p); !st) {
      platform::log::Printf("Invalid glob pattern {}: {}", p, st.error());
      continue;
    }
    patterns_.push_back(std::move(p));
  }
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

std::vector<std::string> FileStreamer::WatchedPaths() const {
  std::lock_guard g(mu_);
  std::vector<std::string> out;
  for (const auto& w : watchers_) out.push_back(w->path);
  return out;
}

Status FileStreamer::addFileWatcher(const std::string& path) { return addWatcher(path, false); }

Status FileStreamer::addWatcher(const std::string& path, bool discovered) {
  std::optional<FilePosition> saved = positions_ ? positions_->Get(path) : std::nullopt;
  auto reader = saved ? TailReader::Resume(path, *saved) : TailReader::Open(path, discovered || opts_.beginning);
  if (!reader) return Fail(reader.error());
  if (config_.Logging.Verbose) {
    Out(fmt::format("Started watching file: {} (from position: {})\n", path, reader->Offset()));
  }
  auto w = std::make_unique<Watcher>();
  w->owner = this;
  w->path = path;
  w->dir = FolderOf(path);
  w->reader = std::make_unique<TailReader>(std::move(*reader));

  // The entry as this file's lines will carry it, with marks where the
  // payload, the time and the line number go.
  pluginsdk::LogEntry proto = BuildEntry(path, kPayloadMark, 1);
  proto.Timestamp = platform::Now();
  if (auto it = proto.Metadata.find("line_number"); it != proto.Metadata.end() && it->second == "1") {
    it->second = std::string(kLineMark);
  } else {
    w->numbered = false;  // a label took the key
  }
  std::string json;
  pluginsdk::AppendJson(json, proto);
  const std::string payload_mark = "\"" + std::string(kPayloadMark) + "\"";
  constexpr std::string_view kTimeKey = "\"timestamp\":\"";
  const size_t p = json.find(payload_mark);
  const size_t t = json.find(kTimeKey, p);
  const size_t t_end = json.find('"', t + kTimeKey.size());
  const size_t l = w->numbered ? json.find(kLineMark, t_end) : std::string::npos;
  if (p == std::string::npos || t == std::string::npos || t_end == std::string::npos ||
      (w->numbered && l == std::string::npos)) {
    return Fail(Errorf("cannot build the entry form for {}", path));
  }
  w->seg[0] = json.substr(0, p);
  w->seg[1] = json.substr(p + payload_mark.size(), t + kTimeKey.size() - (p + payload_mark.size()));
  if (w->numbered) {
    w->seg[2] = json.substr(t_end, l - t_end);
    w->seg[3] = json.substr(l + kLineMark.size());
  } else {
    w->seg[2] = json.substr(t_end);
  }

  Watcher* raw = w.get();
  {
    std::lock_guard g(mu_);
    watchers_.push_back(std::move(w));
    by_path_[path] = raw;
  }
  publishIdentity(*raw);
  return platform::Ok();
}

void FileStreamer::publishIdentity(Watcher& w) {
  const FilePosition id = w.reader->Identity(0);
  {
    std::lock_guard g(w.mu);
    w.identities[w.reader->Generation()] = id;
  }
  std::lock_guard g(mu_);
  seen_.emplace(id.dev, id.ino);
}

void FileStreamer::delivered(Watcher& w, uint64_t mark) {
  const auto gen = static_cast<uint32_t>(mark >> kOffsetBits);
  const auto offset = static_cast<int64_t>(mark & kOffsetMask);
  FilePosition pos;
  {
    std::lock_guard g(w.mu);
    auto it = w.identities.find(gen);
    if (it == w.identities.end()) return;
    // Deliveries come in order: older reads are all delivered now.
    w.identities.erase(w.identities.begin(), it);
    pos = it->second;
  }
  pos.offset = offset;
  if (positions_) positions_->Commit(w.path, pos);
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
  if (batch_client_ != nullptr) return batch_client_->Add(ctx_, std::move(e));
  return simple_client_->SendLogEntry(e);
}

Status FileStreamer::sendLine(Watcher& w, std::string_view line, int64_t number, int64_t end) {
  const uint64_t mark = (uint64_t{w.reader->Generation()} << kOffsetBits) | (static_cast<uint64_t>(end) & kOffsetMask);
  if (batch_client_ == nullptr) {
    auto st = simple_client_->SendLogEntry(BuildEntry(w.path, line, number));
    if (st) delivered(w, mark);
    return st;
  }
  thread_local std::string stamp;
  thread_local platform::Time stamped{};
  const platform::Time now = platform::Now();
  // One formatted time serves the lines of the same millisecond.
  if (stamp.empty() || now - stamped >= std::chrono::milliseconds(1) || now < stamped) {
    stamp.clear();
    platform::AppendRFC3339Nano(stamp, now);
    stamped = now;
  }
  std::string json;
  json.reserve(w.seg[0].size() + line.size() + 16 + w.seg[1].size() + stamp.size() + w.seg[2].size() + 20 +
               w.seg[3].size());
  json.append(w.seg[0]);
  platform::AppendJsonString(json, line);
  json.append(w.seg[1]);
  json.append(stamp);
  json.append(w.seg[2]);
  if (w.numbered) {
    fmt::format_to(std::back_inserter(json), "{}", number);
    json.append(w.seg[3]);
  }
  Watcher* wp = &w;
  return batch_client_->AddEncoded(ctx_, std::move(json), [wp, mark] { wp->owner->delivered(*wp, mark); });
}

void FileStreamer::streamFile(Watcher& w) {
  TailReader& r = *w.reader;
  const bool verbose = config_.Logging.Verbose;
  auto last_growth = std::chrono::steady_clock::now();
  bool reopen_failed = false;
  std::optional<std::pair<uint64_t, uint64_t>> next_id;  // what took the name when a rotation was seen
  auto send = [&](std::string_view line, int64_t number, int64_t end) {
    if (line.empty() || stopping_) return;
    if (auto st = sendLine(w, line, number, end); !st && !stopping_) {
      platform::log::Printf("Failed to send log line from {}: {}", r.Path(), st.error());
    }
  };
  auto read = [&] {
    const int64_t before = r.Offset();
    if (auto st = r.ReadAvailable(send); !st) platform::log::Printf("Scanner error for file {}: {}", r.Path(), st.error());
    if (r.Offset() != before) last_growth = std::chrono::steady_clock::now();
  };
  auto wait = [&] {
    std::unique_lock l(w.mu);
    w.cv.wait_for(l, kPollEvery.Chrono(), [&] { return w.kicked || stopping_.load(); });
    w.kicked = false;
    return !stopping_.load();
  };
  do {
    if (r.Size() < 0) continue;
    if (r.Rotated()) {
      if (!next_id) {
        struct stat now_there{};
        if (::stat(r.Path().c_str(), &now_there) == 0) {
          next_id = std::make_pair(static_cast<uint64_t>(now_there.st_dev), static_cast<uint64_t>(now_there.st_ino));
        }
        watchFile(w);  // told at once when the new file gets lines
      }
      read();
      // The writer may still be finishing the old file: move on once the
      // new one has lines or the old one has been quiet for a while.
      struct stat next{};
      const bool next_has_lines = ::stat(r.Path().c_str(), &next) == 0 && next.st_size > 0;
      if (!next_has_lines && std::chrono::steady_clock::now() - last_growth < kRotatedQuiet) continue;
      read();
      if (verbose) Out(fmt::format("File {} rotated (inode changed), reopening\n", r.Path()));
      if (auto st = r.Reopen(send, next_id); !st) {
        // Gone again already (another rotation): keep the old file and try
        // at the next wake rather than stop following the name.
        if (!reopen_failed) platform::log::Printf("Failed to reopen rotated file {}: {}", r.Path(), st.error());
        reopen_failed = true;
        continue;
      }
      reopen_failed = false;
      next_id.reset();
      publishIdentity(w);
      watchFile(w);
    } else if (r.Truncated() || r.HeadChanged()) {
      if (verbose) Out(fmt::format("File {} was truncated, seeking to beginning\n", r.Path()));
      if (auto st = r.ReadTruncatedCopy(send); !st) {
        platform::log::Printf("Failed to read the copy of truncated file {}: {}", r.Path(), st.error());
      }
      r.FlushPartial(send);
      r.Rewind();
      publishIdentity(w);
    }
    read();
    if (const int64_t had = r.Identity(0).head_len; had < HeadBytes) {
      r.RefreshHead();
      if (r.Identity(0).head_len != had) publishIdentity(w);
    }
    if (!opts_.follow) {
      const int64_t size = r.Size();
      if (size >= 0 && size <= r.Offset()) {
        r.FlushPartial(send);
        break;
      }
    }
  } while (wait());
  // Stopping: a held partial line stays unsent; its position was never
  // committed, so the next start reads it whole.
}

void FileStreamer::startTask(Watcher& w) {
  running_tasks_.fetch_add(1);
  w.task = std::jthread([this, &w] {
    streamFile(w);
    running_tasks_.fetch_sub(1);
  });
}

void FileStreamer::watchFile(Watcher& w) {
  if (!inotify_) return;
  const int wd = ::inotify_add_watch(inotify_.Get(), w.path.c_str(),
                                     IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_CLOSE_WRITE);
  if (wd < 0) return;  // the poll still looks at it
  std::lock_guard g(mu_);
  auto& list = file_wds_[wd];
  if (std::find(list.begin(), list.end(), &w) == list.end()) list.push_back(&w);
}

void FileStreamer::watchDir(const std::string& dir) {
  if (!inotify_) return;
  {
    std::lock_guard g(mu_);
    for (const auto& [wd, d] : dir_wds_) {
      if (d == dir) return;
    }
  }
  const int wd = ::inotify_add_watch(inotify_.Get(), dir.c_str(),
                                     IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB | IN_ONLYDIR);
  if (wd < 0) return;
  std::lock_guard g(mu_);
  dir_wds_[wd] = dir;
}

void FileStreamer::rematch() {
  for (const auto& path : expandFiles()) {
    {
      std::lock_guard g(mu_);
      if (by_path_.contains(path)) continue;
    }
    // Only files met by a pattern: a directly named file that was missing
    // at start stays skipped.
    if (std::find(files_.begin(), files_.end(), path) != files_.end()) continue;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) continue;
    {
      std::lock_guard g(mu_);
      // A file already read under another name (a rotated one that the
      // pattern also matches) is not read twice.
      if (seen_.contains({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)})) continue;
    }
    if (auto s = addWatcher(path, true); !s) {
      platform::log::Printf("Failed to watch file {}: {}", path, s.error());
      continue;
    }
    Watcher* w = nullptr;
    {
      std::lock_guard g(mu_);
      w = by_path_[path];
    }
    watchFile(*w);
    watchDir(w->dir);
    startTask(*w);
  }
}

void FileStreamer::notifyLoop(std::stop_token st) {
  auto last_match = std::chrono::steady_clock::now();
  alignas(struct inotify_event) char buf[16384];
  while (!st.stop_requested() && !stopping_) {
    bool match_now = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    if (inotify_) {
      if (platform::PollFd(inotify_.Get(), POLLIN, until)) {
        const ssize_t n = ::read(inotify_.Get(), buf, sizeof buf);
        for (ssize_t off = 0; n > 0 && off < n;) {
          const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
          off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
          std::vector<Watcher*> kick;
          {
            std::lock_guard g(mu_);
            if (auto it = file_wds_.find(ev->wd); it != file_wds_.end()) {
              kick = it->second;
              if (ev->mask & IN_IGNORED) file_wds_.erase(it);
            } else if (auto d = dir_wds_.find(ev->wd); d != dir_wds_.end()) {
              for (const auto& w : watchers_) {
                if (w->dir == d->second) kick.push_back(w.get());
              }
              if (pattern_dirs_.contains(d->second) && (ev->mask & (IN_CREATE | IN_MOVED_TO))) match_now = true;
              if (ev->mask & IN_IGNORED) dir_wds_.erase(d);
            }
          }
          for (auto* w : kick) w->Kick();
        }
      }
    } else {
      std::this_thread::sleep_until(until);
    }
    if (match_now || std::chrono::steady_clock::now() - last_match >= kRematchEvery) {
      last_match = std::chrono::steady_clock::now();
      if (!patterns_.empty()) rematch();
    }
  }
}

Status FileStreamer::Start() {
  if (started_) return Fail("already started");
  started_ = true;
  positions_ = PositionStore::Open(StateFilePath(opts_, config_));
  positions_->Start();
  for (const auto& path : expandFiles()) {
    if (auto st = addFileWatcher(path); !st) platform::log::Printf("Failed to watch file {}: {}", path, st.error());
  }
  // With a pattern, files may still come; without one, nothing will.
  if (watchers_.empty() && patterns_.empty()) return Fail("no files are being watched");

  inotify_ = platform::Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  for (const auto& pattern : patterns_) {
    const std::string dir = FolderOf(pattern);
    if (HasGlob(dir)) continue;  // matched again on the timer only
    pattern_dirs_.insert(dir);
    watchDir(dir);
  }
  std::vector<Watcher*> initial;
  {
    std::lock_guard g(mu_);
    for (auto& w : watchers_) initial.push_back(w.get());
  }
  for (auto* w : initial) {
    watchFile(*w);
    watchDir(w->dir);
    startTask(*w);
  }
  notifier_ = std::jthread([this](std::stop_token st) { notifyLoop(st); });
  return platform::Ok();
}

void FileStreamer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  stopping_ = true;
  cancel_();
  if (notifier_.joinable()) {
    notifier_.request_stop();
    notifier_.join();
  }
  // A task waiting for the agent returns once its client is closed.
  if (simple_client_ != nullptr) (void)simple_client_->Close();
  std::vector<Watcher*> all;
  {
    std::lock_guard g(mu_);
    for (auto& w : watchers_) all.push_back(w.get());
  }
  for (auto* w : all) w->Kick();
  for (auto* w : all) {
    if (w->task.joinable()) w->task.join();
  }
  if (batch_client_ != nullptr) {
    (void)batch_client_->Close();
    if (const size_t left = batch_client_->Buffered(); left > 0) {
      platform::log::Printf("Failed to flush final batch: {} lines not taken by the agent (read again at the next start)",
                            left);
    }
  }
  if (positions_) {
    if (auto st = positions_->Stop(); !st) {
      platform::log::Printf("Failed to save read positions: {}", st.error());
    }
  }
  std::lock_guard g(mu_);
  file_wds_.clear();
  dir_wds_.clear();
  by_path_.clear();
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
