#include "agent/plugins/filestream/filestream.hpp"

#include <fnmatch.h>
#include <glob.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <span>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/shared/logger/logger.hpp"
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

}  // namespace

std::string EscapeName(std::string_view name) {
  if (platform::ValidUtf8(name) == name) return std::string(name);
  std::string out;
  out.reserve(name.size() + 8);
  for (size_t i = 0; i < name.size();) {
    if (name[i] == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    // The shortest run from here that is whole UTF-8 is one character.
    size_t len = 0;
    for (size_t n = 1; n <= 4 && i + n <= name.size(); ++n) {
      const std::string_view piece = name.substr(i, n);
      if (platform::ValidUtf8(piece) == piece) {
        len = n;
        break;
      }
    }
    if (len == 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(name[i]));
      ++i;
    } else {
      out.append(name.substr(i, len));
      i += len;
    }
  }
  return out;
}

namespace {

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
  set.Int("readers", &o.readers, "Reader threads (0: the number of cores, at most 8; plugin.readers)");
  set.Int("max-generations", &o.max_generations,
          "Files kept open per path: the one there and those rotated away not yet read (plugin.max_generations)");
  set.Duration("delete-grace", &o.delete_grace,
               "How long a deleted file read to its end stays open (plugin.delete_grace)");
  set.Int("max-open-files", &o.max_open_files,
          "Followed files open at once; past it idle ones are closed and reopened when they change "
          "(0: what the descriptor limit allows; plugin.max_open_files)");
}

void ApplyTailSettings(Options& o, const pluginsdk::PluginConfig& config) {
  const Options defaults;
  auto number = [&](std::string_view key, int64_t& field, int64_t def) {
    auto it = config.Plugin.find(key);
    if (it == config.Plugin.end() || field != def) return;
    if (it->value().is_int64()) field = it->value().get_int64();
    if (it->value().is_uint64()) field = static_cast<int64_t>(it->value().get_uint64());
  };
  number("readers", o.readers, defaults.readers);
  number("max_generations", o.max_generations, defaults.max_generations);
  number("max_open_files", o.max_open_files, defaults.max_open_files);
  if (auto it = config.Plugin.find("delete_grace");
      it != config.Plugin.end() && it->value().is_string() && o.delete_grace == defaults.delete_grace) {
    if (auto d = platform::ParseDuration(std::string(it->value().get_string()))) o.delete_grace = *d;
  }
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
// Every file is looked at this often besides its notifications: a missed
// or unavailable notification delays a line by at most this much.
constexpr auto kSweepEvery = std::chrono::seconds(1);
// With notifications working, the full look is only a safety net; files
// waiting to be left (rotated away, deleted) are still looked at every
// kSweepEvery.
constexpr auto kFullSweepEvery = std::chrono::seconds(5);
// A renamed file whose writer has not moved to the new file yet is still
// being written; it is left once it is read to its end and has been quiet
// this long.
constexpr auto kRotatedQuiet = std::chrono::seconds(1);
// Bytes one reader pass takes from one file before the others get a turn.
constexpr int64_t kPassBytes = 1 << 20;
// Between reads of this many bytes a followed file is looked at for a
// truncation, so what a truncation replaced is never read as the old content.
constexpr int64_t kChunkBytes = 64 << 10;
constexpr int kMaxReaders = 8;
constexpr auto kGatherEvents = std::chrono::milliseconds(20);

using Clock = std::chrono::steady_clock;
using FileId = std::pair<uint64_t, uint64_t>;

bool HasGlob(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

std::optional<FileId> IdOfPath(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Descriptors kept for everything but followed files: the agent
// connection, inotify, the positions file, copies being read, the runtime.
constexpr int64_t kReservedFds = 128;

// Descriptors are what a tailer of many files runs out of first. Returns
// how many followed files may be open at once.
int64_t RaiseDescriptorLimit() {
  struct rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return INT64_MAX;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) (void)::getrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur == RLIM_INFINITY) return INT64_MAX;
  return std::max<int64_t>(16, static_cast<int64_t>(rl.rlim_cur) - kReservedFds);
}

int ReaderCount(int64_t setting) {
  if (setting > 0) return static_cast<int>(std::min<int64_t>(setting, kMaxReaders));
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(static_cast<int>(cores), 1, kMaxReaders);
}

}  // namespace

// One file met at a followed path: the path's file now, or one rotated away
// from it and not yet read to its end.
struct FileStreamer::Generation {
  uint32_t id = 0;  // counted per path; a truncation starts a new one
  std::unique_ptr<TailReader> reader;
  Clock::time_point last_growth = Clock::now();
  int64_t swept_size = -1;         // what the sweep saw last (event thread only)
  std::atomic<bool> dropped{false};  // set by the event thread past max_generations

  // Truncations, seen by whichever thread looks first (under the source's
  // lock): the event thread looks as they happen, so a copy-and-truncate
  // copy is found and held even while the reader is held back.
  int64_t known_size = 0;  // the most this content was seen to hold
  uint64_t known_head = 0;
  int64_t known_head_len = 0;
  std::deque<platform::Fd> truncations;  // per truncation, the copy of what it took (invalid: none found)
  std::string copied_to;  // the copy found at the last truncation, until what followed it is first seen
};

// What the delivery callbacks need of one generation.
struct Ident {
  FilePosition pos;  // offset: the byte after the last delivered line
  int64_t outstanding = 0;  // lines handed to the client, not yet delivered
  bool retired = false;     // closed; forgotten once nothing is outstanding
};

// One followed path and the files met there, oldest first.
struct FileStreamer::Source {
  std::string path;
  std::string dir;
  std::string base;
  bool ended = false;  // follow off: read to the end

  // An entry is seg[0] + payload + seg[1] + time + seg[2] + number + seg[3].
  std::string seg[4];
  bool numbered = true;

  std::mutex mu;  // below
  std::deque<std::unique_ptr<Generation>> gens;  // the event thread adds, the reader removes
  uint32_t next_id = 0;
  std::map<uint32_t, Ident> idents;
  std::atomic<bool> unsettled{false};  // has a file rotated away or deleted, not yet left
  int64_t newest_birth = 0;  // of the newest file ever met at the path (0: not known)
  bool queued = false;  // in the ready list
  bool busy = false;    // a reader has it
  bool again = false;   // scheduled while busy
};

struct FileStreamer::DirWatch {
  std::string dir;
  std::map<std::string, Source*, std::less<>> by_name;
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
  std::set<std::string> have;
  for (const auto& f : files_) {
    if (have.insert(f).second) out.push_back(f);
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
      if (have.contains(match)) continue;
      struct stat st{};
      if (::stat(match.c_str(), &st) == 0 && S_ISREG(st.st_mode) && have.insert(match).second) out.push_back(match);
    }
    ::globfree(&g);
  }
  return out;
}

size_t FileStreamer::TrackedSources() const {
  std::lock_guard g(mu_);
  return sources_.size();
}

size_t FileStreamer::TrackedFinished() const {
  std::lock_guard g(mu_);
  return finished_.size();
}

void FileStreamer::reportRefused(const std::string& path, const Error& why) const {
  platform::log::Printf("Failed to watch file {}: {}", path, why);
  if (why.Message().find("log file path not in allowed directory") != std::string::npos) {
    platform::log::Printf("Files are read only under these folders: {}", fmt::join(AllowedFolders(), ", "));
  }
}

void FileStreamer::forgetGone() {
  // Sources found by a pattern whose files are all finished and whose path
  // is gone: a name that comes back is found again by the pattern.
  std::vector<Source*> gone;
  {
    std::lock_guard l(mu_);
    for (const auto& s : sources_) {
      if (std::find(files_.begin(), files_.end(), s->path) != files_.end()) continue;
      std::lock_guard l2(s->mu);
      if (s->gens.empty() && s->idents.empty() && !s->busy && !s->queued) gone.push_back(s.get());
    }
  }
  for (Source* s : gone) {
    if (IdOfPath(s->path)) continue;
    std::lock_guard l(mu_);
    {
      std::lock_guard l2(s->mu);
      // Looked at again under the lock: a reader may have taken it meanwhile.
      if (!s->gens.empty() || !s->idents.empty() || s->busy || s->queued) continue;
      if (!s->ended) running_tasks_.fetch_sub(1);
      s->ended = true;
    }
    if (auto it = by_path_.find(s->path); it != by_path_.end() && it->second == s) by_path_.erase(it);
    if (auto d = dirs_.find(s->dir); d != dirs_.end()) {
      if (auto n = d->second->by_name.find(s->base); n != d->second->by_name.end() && n->second == s) {
        d->second->by_name.erase(n);
      }
    }
    std::erase_if(sources_, [&](const std::unique_ptr<Source>& p) { return p.get() == s; });
  }
}

void FileStreamer::forgetFinished() {
  std::set<std::string> dirs;
  {
    std::lock_guard l(mu_);
    for (const auto& [id, f] : finished_) dirs.insert(f.dir);
  }
  if (dirs.empty()) return;
  std::set<FileId> present;
  FolderIndex index(RealFileSystem());
  for (const auto& d : dirs) {
    for (const auto& e : index.Get(d)) present.emplace(e.st.dev, e.st.ino);
  }
  std::lock_guard l(mu_);
  std::erase_if(finished_, [&](const auto& kv) { return !present.contains(kv.first); });
}

std::vector<std::string> FileStreamer::WatchedPaths() const {
  std::lock_guard g(mu_);
  std::vector<std::string> out;
  for (const auto& s : sources_) out.push_back(s->path);
  return out;
}

Status FileStreamer::addFileWatcher(const std::string& path) { return addSource(path, false); }

Status FileStreamer::addSource(const std::string& path, bool discovered, FolderIndex* index) {
  const std::vector<FilePosition> saved = positions_ ? positions_->Get(path) : std::vector<FilePosition>{};
  std::vector<TailReader> readers;
  if (!saved.empty()) {
    FolderIndex local(RealFileSystem());
    const ResumePlan plan = PlanResume(RealFileSystem(), index != nullptr ? *index : local, path, saved,
                                       positions_->SavedAtNs());
    if (plan.lost > 0) {
      logger::GetGlobalLogger()->WithPrefix("FILESTREAM")->Warn(
          "{} of the files last read at {} are gone or hold other content; any of their lines not yet read are lost", plan.lost, path);
    }
    for (const auto& step : plan.steps) {
      auto r = TailReader::OpenAt(path, step.file, step.dev, step.ino, step.offset);
      if (!r) {
        platform::log::Printf("Failed to watch file {}: {}", step.file, r.error());
        continue;
      }
      readers.push_back(std::move(*r));
    }
  }
  if (readers.empty()) {
    // With positions that led nowhere, whatever is at the path now is new.
    auto reader = TailReader::Open(path, !saved.empty() || discovered || opts_.beginning || from_start_);
    if (!reader) return Fail(reader.error());
    readers.push_back(std::move(*reader));
  }
  if (config_.Logging.Verbose) {
    Out(fmt::format("Started watching file: {} (from position: {})\n", path, readers.front().Offset()));
  }
  auto s = std::make_unique<Source>();
  s->path = path;
  s->dir = FolderOf(path);
  s->base = BaseName(path);

  // The entry as this file's lines will carry it, with marks where the
  // payload, the time and the line number go.
  pluginsdk::LogEntry proto = BuildEntry(path, kPayloadMark, 1);
  proto.Timestamp = platform::Now();
  if (auto it = proto.Metadata.find("line_number"); it != proto.Metadata.end() && it->second == "1") {
    it->second = std::string(kLineMark);
  } else {
    s->numbered = false;  // a label took the key
  }
  std::string json;
  pluginsdk::AppendJson(json, proto);
  const std::string payload_mark = "\"" + std::string(kPayloadMark) + "\"";
  constexpr std::string_view kTimeKey = "\"timestamp\":\"";
  const size_t p = json.find(payload_mark);
  const size_t t = json.find(kTimeKey, p);
  const size_t t_end = json.find('"', t + kTimeKey.size());
  const size_t l = s->numbered ? json.find(kLineMark, t_end) : std::string::npos;
  if (p == std::string::npos || t == std::string::npos || t_end == std::string::npos ||
      (s->numbered && l == std::string::npos)) {
    return Fail(Errorf("cannot build the entry form for {}", path));
  }
  s->seg[0] = json.substr(0, p);
  s->seg[1] = json.substr(p + payload_mark.size(), t + kTimeKey.size() - (p + payload_mark.size()));
  if (s->numbered) {
    s->seg[2] = json.substr(t_end, l - t_end);
    s->seg[3] = json.substr(l + kLineMark.size());
  } else {
    s->seg[2] = json.substr(t_end);
  }

  Source* raw = s.get();
  std::vector<Generation*> made;
  for (auto& r : readers) {
    auto g = std::make_unique<Generation>();
    g->reader = std::make_unique<TailReader>(std::move(r));
    made.push_back(g.get());
    countOpenedLocked(*g);
    std::lock_guard l2(raw->mu);
    raw->newest_birth = std::max(raw->newest_birth, g->reader->Identity(0).born_ns);
    g->id = raw->next_id++;
    raw->gens.push_back(std::move(g));
  }
  {
    std::lock_guard l2(mu_);
    sources_.push_back(std::move(s));
    by_path_[path] = raw;
  }
  for (Generation* gp : made) {
    publishIdentity(*raw, *gp);
    // Where reading starts is a position too: a restart before the first
    // delivery resumes here rather than at a later end of the file.
    std::lock_guard l2(raw->mu);
    raw->idents[gp->id].pos.offset = gp->reader->Offset();
  }
  {
    std::lock_guard l2(raw->mu);
    commitLocked(*raw);
  }
  running_tasks_.fetch_add(1);
  return platform::Ok();
}

void FileStreamer::publishIdentity(Source& s, Generation& g, bool new_file) {
  const FilePosition id = g.reader->Identity(0);
  {
    std::lock_guard l(s.mu);
    Ident& ident = s.idents[g.id];
    const int64_t offset = ident.pos.offset;
    ident.pos = id;
    ident.pos.offset = offset;
  }
  if (!new_file) {
    // More of its first bytes are known: saved, so that a restart can tell
    // this content from another that took its place.
    std::lock_guard l(s.mu);
    commitLocked(s);
    return;
  }
  std::lock_guard l(mu_);
  finished_.erase({id.dev, id.ino});
  open_ids_[{id.dev, id.ino}] = &s;
}

void FileStreamer::commitLocked(Source& s) {
  // Every file not yet fully delivered keeps its position, oldest first, so
  // a restart reads each generation of the path; finished ones are forgotten.
  std::erase_if(s.idents, [](const auto& kv) { return kv.second.retired && kv.second.outstanding <= 0; });
  if (!positions_) return;
  // Oldest first: files already closed, then the open ones in reading order.
  std::vector<FilePosition> gens;
  gens.reserve(s.idents.size());
  for (const auto& [id, ident] : s.idents) {
    if (ident.retired && ident.pos.ino != 0) gens.push_back(ident.pos);
  }
  for (const auto& g : s.gens) {
    auto it = s.idents.find(g->id);
    if (it != s.idents.end() && !it->second.retired && it->second.pos.ino != 0) gens.push_back(it->second.pos);
  }
  positions_->Commit(s.path, std::move(gens));
}

void FileStreamer::delivered(Source& s, uint32_t gen, int64_t offset) {
  std::lock_guard l(s.mu);
  auto it = s.idents.find(gen);
  if (it == s.idents.end()) return;
  it->second.pos.offset = std::max(it->second.pos.offset, offset);
  --it->second.outstanding;
  commitLocked(s);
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
  set("file_path", EscapeName(path));
  set("line_number", std::to_string(number));
  set("log_source", findSourceForFile(path));
  if (opts_.include_filename) {
    set("filename", EscapeName(BaseName(path)));
    set("directory", EscapeName(DirName(path)));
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

int64_t FileStreamer::requestLimit() const {
  if (batch_client_ != nullptr) return batch_client_->Settings().MaxBatchBytes;
  return pluginsdk::DefaultMaxBatchBytes;
}

bool FileStreamer::encodeLine(Source& s, std::string& json, std::string_view line, int64_t number, int64_t end) {
  thread_local std::string stamp;
  thread_local platform::Time stamped{};
  const platform::Time now = platform::Now();
  // One formatted time serves the lines of the same millisecond.
  if (stamp.empty() || now - stamped >= std::chrono::milliseconds(1) || now < stamped) {
    stamp.clear();
    platform::AppendRFC3339Nano(stamp, now);
    stamped = now;
  }
  json.clear();
  json.reserve(s.seg[0].size() + line.size() + 16 + s.seg[1].size() + stamp.size() + s.seg[2].size() + 20 +
               s.seg[3].size());
  json.append(s.seg[0]);
  platform::AppendJsonString(json, line);
  json.append(s.seg[1]);
  json.append(stamp);
  json.append(s.seg[2]);
  if (s.numbered) {
    platform::AppendInt(json, number);
    json.append(s.seg[3]);
  }
  // Escaping can make a line up to six times longer: judged as sent, in the
  // batch frame {"entries":[...]} and its line feed.
  constexpr size_t kFrame = 16;
  if (static_cast<int64_t>(json.size() + kFrame) > requestLimit()) {
    platform::log::Printf(
        "Skipping line {} of {} at offset {}: {} bytes once encoded, more than the {} bytes the agent takes in one "
        "request; reading goes on after it",
        number, s.path, std::max<int64_t>(0, end - static_cast<int64_t>(line.size()) - 1), json.size(),
        requestLimit());
    return false;
  }
  return true;
}

Status FileStreamer::addEncoded(Source& s, Generation& g, std::string& json, int64_t end) {
  const uint32_t gen = g.id;
  {
    std::lock_guard l(s.mu);
    ++s.idents[gen].outstanding;
  }
  Source* sp = &s;
  auto st = batch_client_->AddEncoded(ctx_, json, [this, sp, gen, end] { delivered(*sp, gen, end); });
  if (!st) {
    std::lock_guard l(s.mu);
    --s.idents[gen].outstanding;
  }
  return st;
}

Status FileStreamer::sendLine(Source& s, Generation& g, std::string_view line, int64_t number, int64_t end) {
  thread_local std::string json;
  if (!encodeLine(s, json, line, number, end)) return platform::Ok();
  if (batch_client_ != nullptr) return addEncoded(s, g, json, end);
  const uint32_t gen = g.id;
  {
    std::lock_guard l(s.mu);
    ++s.idents[gen].outstanding;
  }
  auto st = simple_client_->SendLogEntry(BuildEntry(s.path, line, number));
  if (st) {
    delivered(s, gen, end);
  } else {
    std::lock_guard l(s.mu);
    --s.idents[gen].outstanding;
  }
  return st;
}

// The lines of one read go to the batching client together (one taking of
// its lock), and only the last of them asks to hear of its delivery: the
// client calls back in the order entries were added, once the agent took
// everything before, so that one call moves the position past all of them
// (a lock, a callback and a position update per read rather than per line).
// Release must come before the generation's number changes or it is
// retired. Without batching each line is sent and confirmed on its own.
class FileStreamer::Outbox {
 public:
  Outbox(FileStreamer& fs, Source& s, Generation& g) : fs_(fs), s_(s), g_(g) {}
  ~Outbox() { Release(); }
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  void Line(std::string_view line, int64_t number, int64_t end) {
    if (line.empty() || fs_.stopping_) return;
    if (fs_.batch_client_ == nullptr) {
      report(fs_.sendLine(s_, g_, line, number, end));
      return;
    }
    std::vector<std::string>& texts = Texts();
    if (count_ == texts.size()) texts.emplace_back();
    if (!fs_.encodeLine(s_, texts[count_], line, number, end)) return;
    ++count_;
    end_ = end;
    if (count_ == kMaxLines) Release();
  }

  void Release() {
    if (count_ == 0) return;
    const size_t n = count_;
    count_ = 0;
    const uint32_t gen = g_.id;
    {
      std::lock_guard l(s_.mu);
      ++s_.idents[gen].outstanding;
    }
    Source* sp = &s_;
    FileStreamer* fs = &fs_;
    const int64_t end = end_;
    auto st = fs_.batch_client_->AddEncodedMany(fs_.ctx_, std::span(Texts().data(), n),
                                                [fs, sp, gen, end] { fs->delivered(*sp, gen, end); });
    if (!st) {
      std::lock_guard l(s_.mu);
      --s_.idents[gen].outstanding;
    }
    report(st);
  }

 private:
  // Lines handed over at once at most: bounds the texts kept per reader.
  static constexpr size_t kMaxLines = 256;

  // Per reading thread (an outbox lives within one reader pass): the client
  // hands back the room of entries it has retired, so encoding allocates
  // nothing once it runs.
  static std::vector<std::string>& Texts() {
    thread_local std::vector<std::string> texts;
    return texts;
  }
  void report(const Status& st) {
    if (!st && !fs_.stopping_) platform::log::Printf("Failed to send log line from {}: {}", s_.path, st.error());
  }

  FileStreamer& fs_;
  Source& s_;
  Generation& g_;
  size_t count_ = 0;
  int64_t end_ = 0;
};

void FileStreamer::retire(Source& s, Generation& g, std::string_view why) {
  if (config_.Logging.Verbose && !why.empty()) {
    Out(fmt::format("Closed {} (followed as {}): {}\n", g.reader->Path(), s.path, why));
  }
  const FileId id{g.reader->Dev(), g.reader->Ino()};
  // A file left under another name is remembered while it has one, so that
  // a pattern that also matches that name does not read it again; a deleted
  // file leaves nothing behind that could hide a new file on its inode.
  const FilePosition head = g.reader->Identity(0);
  const bool named = !g.reader->Parked() && !g.reader->Deleted() && head.head_len > 0;
  {
    std::lock_guard l(mu_);
    if (auto it = open_ids_.find(id); it != open_ids_.end() && it->second == &s) open_ids_.erase(it);
    if (named) finished_[id] = Finished{s.dir, head.head_hash, head.head_len};
  }
  std::lock_guard l(s.mu);
  if (!g.reader->Parked()) open_files_.fetch_sub(1);
  if (auto it = s.idents.find(g.id); it != s.idents.end()) it->second.retired = true;
  for (auto it = s.gens.begin(); it != s.gens.end(); ++it) {
    if (it->get() == &g) {
      s.gens.erase(it);  // closes the file
      break;
    }
  }
  commitLocked(s);
}

void FileStreamer::countOpenedLocked(Generation& g) {
  if (open_files_.fetch_add(1) + 1 > fd_budget_) {
    g.reader->Park();
    open_files_.fetch_sub(1);
  }
}

void FileStreamer::observeLocked(Source& s, Generation& g) {
  if (g.reader->Parked()) return;
  const int fd = g.reader->FdNum();
  struct stat st{};
  if (::fstat(fd, &st) != 0) return;
  const int64_t size = st.st_size;
  bool truncated = size < g.known_size;
  if (!truncated && g.known_head_len > 0) {
    const auto h = HashHead(fd, g.known_head_len);
    truncated = !h || *h != g.known_head;
  }
  if (truncated) {
    platform::Fd copy;
    FilePosition was;
    was.dev = g.reader->Dev();
    was.ino = g.reader->Ino();
    // Any size: the writer goes on while the copy is made, so the file may
    // have been seen longer than its copy.
    was.offset = 0;
    was.head_hash = g.known_head;
    was.head_len = g.known_head_len;
    if (auto found = FindCopy(s.dir, was)) {
      if (auto fd2 = OpenLogFile(*found)) copy = std::move(*fd2);
      g.copied_to = *found;
    }
    g.truncations.push_back(std::move(copy));
    g.known_size = 0;
    g.known_head_len = 0;
  }
  g.known_size = std::max(g.known_size, size);
  if (g.known_head_len < HeadBytes && size > g.known_head_len) {
    const int64_t len = std::min<int64_t>(size, HeadBytes);
    if (const auto h = HashHead(fd, len)) {
      if (g.known_head_len == 0 && !g.copied_to.empty()) {
        // Looks come late on a busy machine: by the first sight of what
        // followed a copy-and-truncate, the file may have been copied and
        // truncated again, each content never seen left in a copy of its own.
        for (const auto& p : FindLaterCopies(s.path, g.copied_to, {g.reader->Dev(), g.reader->Ino()}, *h, len)) {
          if (auto fd2 = OpenLogFile(p)) g.truncations.push_back(std::move(*fd2));
        }
        g.copied_to.clear();
      }
      g.known_head = *h;
      g.known_head_len = len;
    }
  }
}

bool FileStreamer::readSource(Source& s) {
  std::vector<Generation*> gens;
  {
    std::lock_guard l(s.mu);
    if (s.ended) return false;
    for (auto& g : s.gens) gens.push_back(g.get());
  }
  if (gens.empty()) return false;
  const bool verbose = config_.Logging.Verbose;
  const auto at_path = IdOfPath(s.path);
  const auto now = Clock::now();
  bool more = false;
  bool all_read = true;
  bool unsettled = false;
  for (size_t i = 0; i < gens.size() && !stopping_; ++i) {
    Generation& g = *gens[i];
    TailReader& r = *g.reader;
    const bool newest = i + 1 == gens.size();
    const bool here = at_path && at_path->first == r.Dev() && at_path->second == r.Ino();
    Outbox out(*this, s, g);
    auto send = [&](std::string_view line, int64_t number, int64_t end) { out.Line(line, number, end); };
    if (r.Parked()) {
      Status st = platform::Ok();
      {
        std::lock_guard l(s.mu);
        st = r.Unpark();
        if (st) open_files_.fetch_add(1);
      }
      if (!st) {
        logger::GetGlobalLogger()->WithPrefix("FILESTREAM")->Warn(
            "Lost track of {} while it was closed for want of descriptors: {}; the rest of it is not read",
            s.path, st.error());
        retire(s, g, "");
        continue;
      }
    }
    if (g.dropped) {
      const int64_t size = r.Size();
      logger::GetGlobalLogger()->WithPrefix("FILESTREAM")->Warn(
          "Skipping the rest of {} (followed as {}): {} bytes not read, more than {} files of this path are open",
          r.Path(), s.path, std::max<int64_t>(0, size - r.Offset()), opts_.max_generations);
      retire(s, g, "");
      continue;
    }
    const int64_t before = r.Offset();
    Clock::time_point last_read = g.last_growth;
    for (int64_t taken = 0; taken < kPassBytes && !stopping_;) {
      std::deque<platform::Fd> cuts;
      {
        std::lock_guard l(s.mu);
        if (here) {
          g.known_size = std::max(g.known_size, r.Offset());
          observeLocked(s, g);
        }
        // Also once the file has left the path: a truncation seen before
        // it left is still to be read from its copy.
        cuts.swap(g.truncations);
      }
      for (auto& copy : cuts) {
        // The first copy holds the rest of what was being read; any later
        // one a whole content that came and went while reading was held.
        if (verbose) Out(fmt::format("File {} was truncated, seeking to beginning\n", s.path));
        int64_t copied = 0;
        if (copy) {
          const int64_t from = r.Offset();
          if (auto st = r.ReadFrom(copy.Get(), send); !st) {
            platform::log::Printf("Failed to read the copy of truncated file {}: {}", s.path, st.error());
          }
          copied = r.Offset() - from;
        }
        // A line still without its end is the content's last line only when
        // it had stood so past kRotatedQuiet, as at the end of a rotated
        // file. Otherwise the truncation came in the middle of the writer's
        // write, whose rest went between the copy and the truncation: sending
        // the front of the line would deliver a fragment as a line.
        if (copied == 0 && Clock::now() - last_read >= kRotatedQuiet) {
          r.FlushPartial(send);
        } else if (const size_t cut = r.DropPartial(); cut > 0) {
          logger::GetGlobalLogger()->WithPrefix("FILESTREAM")->Warn(
              "Dropped {} bytes of an unfinished line of {}: the file was truncated before the line was ended",
              cut, s.path);
        }
        out.Release();
        {
          std::lock_guard l(s.mu);
          if (auto it = s.idents.find(g.id); it != s.idents.end()) it->second.retired = true;
          g.id = s.next_id++;
          s.idents[g.id].pos.offset = 0;
        }
        r.Rewind();
        publishIdentity(s, g);
        {
          std::lock_guard l(s.mu);
          commitLocked(s);
        }
      }
      const int64_t at = r.Offset();
      // A truncation between the look above and the read would hand out
      // what replaced the content as the content: looked at again after.
      auto still = [&] {
        if (!here) return true;
        std::lock_guard l(s.mu);
        observeLocked(s, g);
        return g.truncations.empty();
      };
      auto st = r.ReadAvailable(send, kChunkBytes, still);
      if (r.Offset() != at) last_read = Clock::now();
      out.Release();
      if (!st) {
        platform::log::Printf("Scanner error for file {}: {}", s.path, st.error());
        break;
      }
      if (r.Offset() == at) {
        std::lock_guard l(s.mu);
        if (g.truncations.empty()) break;
        continue;  // put back for a truncation: its copy comes first
      }
      taken += r.Offset() - at;
    }
    if (r.Offset() != before) g.last_growth = now;
    const int64_t size = r.Size();
    const bool at_end = size >= 0 && size <= r.Offset();
    if (!at_end) {
      more = true;
      all_read = false;
      continue;
    }
    if (const int64_t had = r.Identity(0).head_len; had < HeadBytes) {
      r.RefreshHead();
      if (r.Identity(0).head_len != had) publishIdentity(s, g, false);
    }
    if (here && gens.size() == 1 && open_files_.load() > fd_budget_) {
      // Read to its end and more files open than may be: closed until it
      // changes (it is found again by device and inode).
      std::lock_guard l(s.mu);
      r.Park();
      open_files_.fetch_sub(1);
    }
    if (here || stopping_) continue;
    unsettled = true;
    // Rotated away or deleted, and read to its end: left once its writer has
    // surely moved on.
    const bool deleted = r.Deleted();
    if (newest && !deleted) continue;  // renamed, nothing at the path yet: the writer may still be on it
    const auto quiet = now - g.last_growth;
    if (deleted && newest) {
      if (quiet >= opts_.delete_grace.Chrono()) {
        r.FlushPartial(send);
        out.Release();
        retire(s, g, "deleted and read to its end");
      }
      continue;
    }
    if (quiet >= kRotatedQuiet) {
      r.FlushPartial(send);
      out.Release();
      retire(s, g, "rotated and read to its end");
    }
  }
  s.unsettled = unsettled;
  if (!opts_.follow && all_read && !stopping_) {
    std::vector<Generation*> left;
    {
      std::lock_guard l(s.mu);
      for (auto& g : s.gens) left.push_back(g.get());
    }
    for (auto* g : left) {
      g->reader->FlushPartial([&](std::string_view line, int64_t number, int64_t end) {
        if (!line.empty()) (void)sendLine(s, *g, line, number, end);
      });
    }
    std::lock_guard l(s.mu);
    s.ended = true;
    running_tasks_.fetch_sub(1);
    return false;
  }
  return more;
}

void FileStreamer::schedule(Source& s) {
  {
    std::lock_guard l(s.mu);
    if (s.ended) return;
    if (s.busy) {
      s.again = true;
      return;
    }
    if (s.queued) return;
    s.queued = true;
  }
  if (deferring_) {
    deferred_.push_back(&s);
    return;
  }
  {
    std::lock_guard l(ready_mu_);
    ready_.push_back(&s);
  }
  ready_cv_.notify_one();
}

void FileStreamer::flushDeferred() {
  if (deferred_.empty()) return;
  const size_t n = deferred_.size();
  {
    std::lock_guard l(ready_mu_);
    ready_.insert(ready_.end(), deferred_.begin(), deferred_.end());
  }
  deferred_.clear();
  // Wakes no more readers than there is work for.
  for (size_t i = 0; i < std::min(n, readers_.size()); ++i) ready_cv_.notify_one();
}

void FileStreamer::readerLoop(std::stop_token st) {
  while (true) {
    Source* s = nullptr;
    {
      std::unique_lock l(ready_mu_);
      if (!ready_cv_.wait(l, st, [&] { return !ready_.empty(); })) return;
      s = ready_.front();
      ready_.pop_front();
    }
    {
      std::lock_guard l(s->mu);
      s->queued = false;
      s->busy = true;
      s->again = false;
    }
    const bool more = readSource(*s);
    bool requeue = false;
    {
      std::lock_guard l(s->mu);
      s->busy = false;
      if ((more || s->again) && !s->ended && !stopping_) {
        s->queued = true;
        requeue = true;
      }
      s->again = false;
    }
    if (requeue) {
      {
        std::lock_guard l(ready_mu_);
        ready_.push_back(s);
      }
      ready_cv_.notify_one();
    }
  }
}

void FileStreamer::checkPath(Source& s) {
  const auto id = IdOfPath(s.path);
  if (!id) return;
  {
    std::lock_guard l(s.mu);
    if (s.ended) return;
    for (const auto& g : s.gens) {
      if (g->reader->Dev() == id->first && g->reader->Ino() == id->second) return;
    }
  }
  auto reader = TailReader::Open(s.path, /*from_beginning=*/true);
  if (!reader) {
    platform::log::Printf("Failed to reopen rotated file {}: {}", s.path, reader.error());
    return;
  }
  if (config_.Logging.Verbose) Out(fmt::format("File {} rotated (inode changed), reopening\n", s.path));
  // Files that took the path and left it again before this look (rotated
  // twice between two looks) are read before the one there now.
  std::vector<std::unique_ptr<Generation>> made;
  int64_t prev_birth = 0;
  {
    std::lock_guard l(s.mu);
    if (!s.gens.empty() && !s.gens.back()->reader->Parked()) prev_birth = FileBirthNs(s.gens.back()->reader->FdNum());
  }
  if (const int64_t birth = FileBirthNs(reader->FdNum()); prev_birth > 0 && birth >= prev_birth) {
    for (const auto& step : FindMissedGenerations(RealFileSystem(), s.path, prev_birth, birth)) {
      if (step.dev == reader->Dev() && step.ino == reader->Ino()) continue;
      {
        std::lock_guard l(mu_);
        if (open_ids_.contains({step.dev, step.ino}) || finished_.contains({step.dev, step.ino})) continue;
      }
      if (auto r = TailReader::OpenAt(s.path, step.file, step.dev, step.ino, 0)) {
        made.push_back(std::make_unique<Generation>());
        made.back()->reader = std::make_unique<TailReader>(std::move(*r));
      }
    }
  }
  made.push_back(std::make_unique<Generation>());
  made.back()->reader = std::make_unique<TailReader>(std::move(*reader));
  std::vector<Generation*> added;
  {
    std::lock_guard l(s.mu);
    for (auto& g : made) {
      Generation* gp = g.get();
      bool have = false;
      for (const auto& old : s.gens) {
        // The path changed again between the look and the open.
        have = have || (old->reader->Dev() == gp->reader->Dev() && old->reader->Ino() == gp->reader->Ino());
      }
      if (have) continue;
      countOpenedLocked(*g);
      g->id = s.next_id++;
      s.idents[g->id].pos.offset = 0;
      s.newest_birth = std::max(s.newest_birth, gp->reader->Identity(0).born_ns);
      s.gens.push_back(std::move(g));
      added.push_back(gp);
    }
    // Too many kept open: the oldest is left (by its reader, which may be
    // reading it right now).
    const int64_t keep = std::max<int64_t>(2, opts_.max_generations);
    int64_t live = 0;
    for (auto it = s.gens.rbegin(); it != s.gens.rend(); ++it) {
      if ((*it)->dropped) continue;
      if (++live > keep) (*it)->dropped = true;
    }
  }
  for (Generation* gp : added) publishIdentity(s, *gp);
  {
    // Saved before any of it is delivered: the agent may be away for long.
    std::lock_guard l(s.mu);
    commitLocked(s);
  }
  schedule(s);
}

void FileStreamer::watchDir(const std::string& dir) {
  if (!inotify_) return;
  {
    std::lock_guard l(mu_);
    if (dirs_.contains(dir)) return;
  }
  const int wd = ::inotify_add_watch(inotify_.Get(), dir.c_str(),
                                     IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB |
                                         IN_CLOSE_WRITE | IN_ONLYDIR);
  if (wd < 0) return;  // the sweep still looks at its files
  std::lock_guard l(mu_);
  auto& w = dir_wds_[wd];
  if (!w) w = std::make_unique<DirWatch>();
  w->dir = dir;
  dirs_[dir] = w.get();
  for (const auto& s : sources_) {
    if (s->dir == dir) w->by_name[s->base] = s.get();
  }
}

void FileStreamer::consider(const std::string& path) {
  {
    std::lock_guard l(mu_);
    if (by_path_.contains(path)) return;
  }
  // Only files met by a pattern: a directly named file that was missing
  // at start stays skipped.
  if (std::find(files_.begin(), files_.end(), path) != files_.end()) return;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const FileId id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  {
    std::lock_guard l(mu_);
    // A file open under another name (one rotated away that the pattern
    // also matches) is not read twice.
    if (open_ids_.contains(id)) return;
  }
  std::optional<Finished> done;
  {
    std::lock_guard l(mu_);
    if (auto it = finished_.find(id); it != finished_.end()) done = it->second;
  }
  if (done) {
    // The same file read to its end before, unless its inode now holds
    // another file (its first bytes tell).
    const auto head = RealFileSystem().Head(path, static_cast<size_t>(done->head_len));
    if (head && HashPrefix(*head, done->head_len) == done->head_hash) return;
    std::lock_guard l(mu_);
    finished_.erase(id);
  }
  if (auto s = addSource(path, true); !s) {
    reportRefused(path, s.error());
    return;
  }
  Source* src = nullptr;
  {
    std::lock_guard l(mu_);
    src = by_path_[path];
    if (auto it = dirs_.find(src->dir); it != dirs_.end()) it->second->by_name[src->base] = src;
  }
  watchDir(src->dir);
  schedule(*src);
}

void FileStreamer::rematch() {
  for (const auto& path : expandFiles()) consider(path);
}

void FileStreamer::adoptMissed(Source& s) {
  int64_t newest = 0;
  std::vector<std::pair<uint64_t, int64_t>> heads;  // of the contents being read: their copies are no generations
  {
    std::lock_guard l(s.mu);
    if (s.ended) return;
    newest = s.newest_birth;
    for (const auto& g : s.gens) {
      const FilePosition id = g->reader->Identity(0);
      if (id.head_len > 0) heads.emplace_back(id.head_hash, id.head_len);
    }
  }
  if (newest <= 0) return;  // without birth times nothing tells a generation from an old file
  for (const auto& step : FindMissedGenerations(RealFileSystem(), s.path, newest, INT64_MAX)) {
    {
      std::lock_guard l(mu_);
      if (open_ids_.contains({step.dev, step.ino}) || finished_.contains({step.dev, step.ino})) continue;
    }
    const auto head = RealFileSystem().Head(step.file, static_cast<size_t>(HeadBytes));
    if (!head) continue;
    const bool copy = std::any_of(heads.begin(), heads.end(),
                                  [&](const auto& h) { return HashPrefix(*head, h.second) == h.first; });
    if (copy) continue;
    auto r = TailReader::OpenAt(s.path, step.file, step.dev, step.ino, 0);
    if (!r) continue;
    if (config_.Logging.Verbose) {
      Out(fmt::format("File {} rotated to {} before it was read, reading it\n", s.path, step.file));
    }
    auto g = std::make_unique<Generation>();
    g->reader = std::make_unique<TailReader>(std::move(*r));
    Generation* gp = g.get();
    const int64_t birth = gp->reader->Identity(0).born_ns;
    {
      std::lock_guard l(s.mu);
      bool have = false;
      for (const auto& old : s.gens) {
        have = have || (old->reader->Dev() == step.dev && old->reader->Ino() == step.ino);
      }
      if (have) continue;
      // In the order the files were made: before the first one made later.
      auto pos = s.gens.end();
      for (auto it = s.gens.begin(); it != s.gens.end(); ++it) {
        if ((*it)->reader->Identity(0).born_ns > birth) {
          pos = it;
          break;
        }
      }
      countOpenedLocked(*g);
      g->id = s.next_id++;
      s.idents[g->id].pos.offset = 0;
      s.newest_birth = std::max(s.newest_birth, birth);
      s.gens.insert(pos, std::move(g));
    }
    publishIdentity(s, *gp);
  }
  {
    std::lock_guard l(s.mu);
    commitLocked(s);
  }
  schedule(s);
}

void FileStreamer::onEvent(int wd, uint32_t mask, std::string_view name) {
  Source* src = nullptr;
  std::string dir;
  bool pattern_dir = false;
  {
    std::lock_guard l(mu_);
    auto it = dir_wds_.find(wd);
    if (it == dir_wds_.end()) return;
    dir = it->second->dir;
    if (mask & IN_IGNORED) {
      dirs_.erase(dir);
      dir_wds_.erase(it);
      return;
    }
    if (auto n = it->second->by_name.find(name); n != it->second->by_name.end()) src = n->second;
    pattern_dir = pattern_dirs_.contains(dir);
  }
  const std::string full = dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
  // A file renamed away from a followed path is one of its generations,
  // read or not: any that came and went between two looks are found now.
  if (src != nullptr && (mask & IN_MOVED_FROM)) adoptMissed(*src);
  if (src != nullptr) {
    if (mask & (IN_CREATE | IN_MOVED_TO)) checkPath(*src);
    if (mask & IN_MODIFY) {
      std::lock_guard l(src->mu);
      if (!src->gens.empty()) observeLocked(*src, *src->gens.back());
    }
    schedule(*src);
    return;
  }
  if (name.empty()) return;
  // A file rotated away keeps being written under its new name.
  if (const auto id = IdOfPath(full)) {
    Source* owner = nullptr;
    {
      std::lock_guard l(mu_);
      if (auto it = open_ids_.find(*id); it != open_ids_.end()) owner = it->second;
    }
    if (owner != nullptr) {
      schedule(*owner);
      return;
    }
  }
  if (pattern_dir && (mask & (IN_CREATE | IN_MOVED_TO))) {
    for (const auto& p : patterns_) {
      if (GlobMatches(p, full)) {
        consider(full);
        break;
      }
    }
  }
}

void FileStreamer::sweep(bool full) {
  std::vector<Source*> all;
  {
    std::lock_guard l(mu_);
    all.reserve(sources_.size());
    for (const auto& s : sources_) all.push_back(s.get());
  }
  for (Source* s : all) {
    if (stopping_) return;
    if (!full) {
      if (s->unsettled) schedule(*s);
      continue;
    }
    checkPath(*s);
    bool due = false;
    {
      std::lock_guard l(s->mu);
      if (s->ended) continue;
      // Files rotated away are looked at until they are left.
      due = s->gens.size() > 1;
      for (auto& g : s->gens) {
        struct stat st{};
        if (g->reader->Parked()) {
          if (::stat(s->path.c_str(), &st) != 0) continue;
          if (static_cast<uint64_t>(st.st_dev) != g->reader->Dev() ||
              static_cast<uint64_t>(st.st_ino) != g->reader->Ino()) {
            due = true;  // moved: its reader looks for it
            continue;
          }
        } else if (::fstat(g->reader->FdNum(), &st) != 0) {
          continue;
        }
        if (st.st_size != g->swept_size || st.st_nlink == 0) {
          due = true;
          if (g == s->gens.back()) observeLocked(*s, *g);
        }
        g->swept_size = st.st_size;
      }
    }
    if (due) schedule(*s);
  }
}

void FileStreamer::eventLoop(std::stop_token st) {
  auto last_match = Clock::now();
  auto last_sweep = Clock::now();
  auto last_full = Clock::now();
  alignas(struct inotify_event) char buf[65536];
  while (!st.stop_requested() && !stopping_) {
    const auto until = Clock::now() + std::chrono::milliseconds(100);
    if (inotify_) {
      if (platform::PollFd(inotify_.Get(), POLLIN, until)) {
        // Events are let gather for a moment: a thousand files written a
        // second then cost a few dozen wake-ups, not thousands.
        std::this_thread::sleep_for(kGatherEvents);
        // One read per wake, so a stream of events never holds off the sweep.
        deferring_ = true;
        if (const ssize_t n = ::read(inotify_.Get(), buf, sizeof buf); n > 0) {
          for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
            off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) {
              last_full = {};  // events were lost: look at everything now
              continue;
            }
            onEvent(ev->wd, ev->mask, ev->len > 0 ? std::string_view(ev->name) : std::string_view());
          }
        }
        deferring_ = false;
        flushDeferred();
        if (stopping_) return;
      }
    } else {
      std::this_thread::sleep_until(until);
    }
    const auto now = Clock::now();
    if (now - last_full >= (inotify_ ? kFullSweepEvery : kSweepEvery)) {
      last_full = now;
      last_sweep = now;
      sweep(true);
      forgetGone();
      forgetFinished();
    } else if (now - last_sweep >= kSweepEvery) {
      last_sweep = now;
      sweep(false);
      forgetGone();
    }
    if (now - last_match >= kRematchEvery) {
      last_match = now;
      if (!patterns_.empty()) rematch();
    }
  }
}

Status FileStreamer::Start() {
  if (started_) return Fail("already started");
  started_ = true;
  fd_budget_ = RaiseDescriptorLimit();
  if (opts_.max_open_files > 0) fd_budget_ = std::min(fd_budget_, opts_.max_open_files);
  auto store = PositionStore::Open(StateFilePath(opts_, config_));
  if (!store) return Fail(store.error());
  positions_ = std::move(*store);
  if (auto st = positions_->CheckWritable(); !st) return Fail(st.error());
  from_start_ = positions_->Lost();
  positions_->Start();
  std::vector<std::string> paths = expandFiles();
  {
    // A path a pattern matched before whose file was rotated away while
    // stopped, with no new one yet: its rotated files are still read.
    std::set<std::string> have(paths.begin(), paths.end());
    for (const auto& saved : positions_->Paths()) {
      if (have.contains(saved)) continue;
      if (std::any_of(patterns_.begin(), patterns_.end(), [&](const auto& p) { return GlobMatches(p, saved); })) {
        paths.push_back(saved);
      }
    }
  }
  FolderIndex index(RealFileSystem());
  for (const auto& path : paths) {
    if (auto st = addSource(path, false, &index); !st) reportRefused(path, st.error());
  }
  // Positions of paths no longer followed would be kept for ever.
  positions_->Retain([&](const std::string& path) {
    std::lock_guard l(mu_);
    return by_path_.contains(path);
  });
  // With a pattern, files may still come; without one, nothing will.
  if (sources_.empty() && patterns_.empty()) return Fail("no files are being watched");

  inotify_ = platform::Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  for (const auto& pattern : patterns_) {
    const std::string dir = FolderOf(pattern);
    if (HasGlob(dir)) continue;  // matched again on the timer only
    pattern_dirs_.insert(dir);
    watchDir(dir);
  }
  std::vector<Source*> initial;
  {
    std::lock_guard l(mu_);
    for (auto& s : sources_) initial.push_back(s.get());
  }
  for (auto* s : initial) watchDir(s->dir);
  const int n = ReaderCount(opts_.readers);
  for (int i = 0; i < n; ++i) readers_.emplace_back([this](std::stop_token st) { readerLoop(st); });
  for (auto* s : initial) {
    checkPath(*s);  // a file at the path that is not the resumed one: rotated while stopped
    schedule(*s);
  }
  events_ = std::jthread([this](std::stop_token st) { eventLoop(st); });
  return platform::Ok();
}

void FileStreamer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  stopping_ = true;
  cancel_();
  if (events_.joinable()) {
    events_.request_stop();
    events_.join();
  }
  // A reader waiting for the agent returns once its client is closed.
  if (simple_client_ != nullptr) (void)simple_client_->Close();
  for (auto& r : readers_) r.request_stop();
  ready_cv_.notify_all();
  for (auto& r : readers_) {
    if (r.joinable()) r.join();
  }
  readers_.clear();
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
  std::lock_guard l(mu_);
  dirs_.clear();
  dir_wds_.clear();
  by_path_.clear();
  open_ids_.clear();
  sources_.clear();
}

Status FileStreamer::StartStreaming(const std::function<void()>& wait_for_stop) {
  if (auto st = Start(); !st) return st;
  wait_for_stop();
  Out("\nShutting down file streamer...\n");
  Stop();
  return platform::Ok();
}

}  // namespace vembrio::filestream
