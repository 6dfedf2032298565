#include "agent/plugins/filestream/positions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "agent/shared/platform/json.hpp"
#include "agent/shared/logger/logger.hpp"
#include "agent/shared/platform/log.hpp"
#include "agent/shared/platform/net.hpp"

namespace vembrio::filestream {

using platform::Error;
using platform::Fail;
using platform::Status;

namespace {

Error Errno(std::string_view what, int err) { return Error(fmt::format("{}: {}", what, std::strerror(err))); }

uint64_t U64(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
  return 0;
}

Status WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return platform::Ok();
}

}  // namespace

namespace {

// The time now as 20240102T150405Z.
std::string UtcSuffix() {
  const std::time_t t = std::time(nullptr);
  struct tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// A number field that must be present and not negative.
std::optional<uint64_t> Need(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
  return std::nullopt;
}

struct Parsed {
  std::map<std::string, std::vector<FilePosition>> positions;
  int64_t saved_at_ns = 0;  // 0: the file does not say
  bool v1 = false;
};

// One entry's numbers; false when the inode or the offset is missing.
bool ParseEntry(const boost::json::object& o, FilePosition& p) {
  const auto ino = Need(o, "inode");
  const auto offset = Need(o, "offset");
  if (!ino || !offset) return false;
  p.dev = U64(o, "dev");
  p.ino = *ino;
  p.offset = static_cast<int64_t>(*offset);
  p.head_hash = U64(o, "head_hash");
  p.head_len = static_cast<int64_t>(U64(o, "head_len"));
  p.born_ns = static_cast<int64_t>(U64(o, "born"));
  return true;
}

// The positions in `text`, or why they cannot be read. Version 1 keeps one
// position per path in a "files" object; version 2 a "files" list of
// entries, each with its path, oldest first per path.
platform::Result<Parsed> ParsePositions(const std::string& text) {
  if (text.empty()) return Fail("the file is empty");
  auto doc = platform::ParseJson(text);
  if (!doc) return Fail(platform::Wrap("not JSON", doc.error()));
  const auto* root = doc->if_object();
  const auto* files = root ? root->if_contains("files") : nullptr;
  Parsed out;
  if (files != nullptr && files->is_object()) {
    for (const auto& [name, v] : files->get_object()) {
      const auto* o = v.if_object();
      FilePosition p;
      if (o == nullptr || !ParseEntry(*o, p)) {
        return Fail(Error(fmt::format("the entry of {} has no inode or offset", std::string(name))));
      }
      out.positions[std::string(name)].push_back(p);
    }
    out.v1 = true;
    return out;
  }
  if (files == nullptr || !files->is_array()) return Fail("no \"files\" object or list");
  out.saved_at_ns = static_cast<int64_t>(U64(*root, "saved_at"));
  for (const auto& v : files->get_array()) {
    const auto* o = v.if_object();
    if (o == nullptr) return Fail("an entry of \"files\" is not an object");
    std::string path;
    if (const auto* b = o->if_contains("path_base64"); b != nullptr && b->is_string()) {
      auto bytes = platform::Base64Decode(b->get_string());
      if (!bytes) return Fail(platform::Wrap("an entry's path_base64", bytes.error()));
      path.assign(bytes->begin(), bytes->end());
    } else if (const auto* t = o->if_contains("path"); t != nullptr && t->is_string()) {
      path = std::string(t->get_string());
    }
    FilePosition p;
    if (path.empty() || !ParseEntry(*o, p)) {
      return Fail(Error(fmt::format("the entry of {} has no path, inode or offset", platform::ValidUtf8(path))));
    }
    out.positions[path].push_back(p);
  }
  return out;
}

}  // namespace

platform::Result<std::unique_ptr<PositionStore>> PositionStore::Open(std::string path) {
  std::unique_ptr<PositionStore> s(new PositionStore(std::move(path)));
  if (s->path_.empty()) return s;
  std::ifstream in(s->path_, std::ios::binary);
  if (!in) {
    const int err = errno;
    struct stat st{};
    if (::stat(s->path_.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return s;
    return Fail(Errno("cannot read positions file " + s->path_, err));
  }
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = ParsePositions(text.str());
  if (parsed) {
    s->positions_ = std::move(parsed->positions);
    s->saved_at_ns_ = parsed->saved_at_ns;
    if (parsed->v1) {
      // Written by a version that did not say when: its own time tells.
      struct stat st{};
      if (::stat(s->path_.c_str(), &st) == 0) {
        s->saved_at_ns_ = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      }
    }
    s->changed_at_ns_ = s->saved_at_ns_;
    return s;
  }
  // Kept for whoever wants to see what went wrong; never read again.
  const std::string aside = s->path_ + ".unreadable-" + UtcSuffix();
  const bool moved = ::rename(s->path_.c_str(), aside.c_str()) == 0;
  s->lost_ = true;
  logger::GetGlobalLogger()->WithPrefix("FILESTREAM")->Error(
      "Positions file {} is unreadable ({}); {}; every file found is read from its start, so lines read before may "
      "be sent again",
      s->path_, parsed.error(), moved ? "moved it to " + aside : "could not move it aside: " + std::string(std::strerror(errno)));
  return s;
}

Status PositionStore::CheckWritable() const {
  if (path_.empty()) return platform::Ok();
  std::error_code ec;
  const std::filesystem::path target(path_);
  if (target.has_parent_path()) {
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return Fail(Error(fmt::format("cannot make the state folder {}: {}", target.parent_path().string(), ec.message())));
  }
  const std::string probe = path_ + ".tmp";
  platform::Fd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return Fail(Errno("cannot write read positions to " + path_ + " (open " + probe + ")", errno));
  Status st = WriteAllFd(fd.Get(), "{}\n");
  if (st && ::fsync(fd.Get()) != 0) st = Fail(Errno("fsync " + probe, errno));
  fd = platform::Fd();
  ::unlink(probe.c_str());
  if (!st) return Fail(platform::Wrap("cannot write read positions to " + path_, st.error()));
  return platform::Ok();
}

PositionStore::~PositionStore() { (void)Stop(); }

std::vector<FilePosition> PositionStore::Get(const std::string& path) const {
  std::lock_guard g(mu_);
  auto it = positions_.find(path);
  if (it == positions_.end()) return {};
  return it->second;
}

std::vector<std::string> PositionStore::Paths() const {
  std::lock_guard g(mu_);
  std::vector<std::string> out;
  out.reserve(positions_.size());
  for (const auto& [path, gens] : positions_) out.push_back(path);
  return out;
}

void PositionStore::Commit(const std::string& path, std::vector<FilePosition> gens) {
  std::lock_guard g(mu_);
  auto it = positions_.find(path);
  if (gens.empty()) {
    if (it == positions_.end()) return;
    positions_.erase(it);
  } else if (it == positions_.end()) {
    positions_.emplace(path, std::move(gens));
  } else {
    if (it->second == gens) return;
    it->second = std::move(gens);
  }
  noteChangeLocked();
}

void PositionStore::noteChangeLocked() {
  struct timespec now{};
  // The coarse clock is the one file times are taken from: a file changed
  // right after this never looks older than it.
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  changed_at_ns_ = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  ++version_;
  changed_.notify_one();
}

void PositionStore::Retain(const std::function<bool(const std::string&)>& keep) {
  std::lock_guard g(mu_);
  const size_t before = positions_.size();
  std::erase_if(positions_, [&](const auto& kv) { return !keep(kv.first); });
  if (positions_.size() != before) noteChangeLocked();
}

void PositionStore::Start(std::chrono::milliseconds every) {
  if (path_.empty() || saver_.joinable()) return;
  saver_ = std::jthread([this, every](std::stop_token st) { saverLoop(st, every); });
}

void PositionStore::saverLoop(std::stop_token st, std::chrono::milliseconds every) {
  while (!st.stop_requested()) {
    {
      std::unique_lock lk(mu_);
      if (!changed_.wait(lk, st, [&] { return version_ != saved_version_; })) return;
    }
    const auto began = std::chrono::steady_clock::now();
    (void)Save(false);  // a failure is logged there
    // Saves are spaced: a busy file commits thousands of times a second,
    // and with thousands of files one save is itself work: at most a
    // twentieth of the time goes to saving.
    const auto took = std::chrono::steady_clock::now() - began;
    const auto pause = std::max<std::chrono::steady_clock::duration>(every, took * 20);
    std::unique_lock lk(mu_);
    spacing_.wait_for(lk, st, pause, [] { return false; });
  }
}

Status PositionStore::Stop() {
  if (saver_.joinable()) {
    saver_.request_stop();
    saver_.join();
  }
  if (path_.empty()) return platform::Ok();
  {
    std::lock_guard g(mu_);
    if (version_ == 0) return platform::Ok();  // nothing was ever committed: leave the file alone
  }
  return Save(true);
}

Status PositionStore::Save(bool sync) {
  if (path_.empty()) return platform::Ok();
  std::lock_guard one(save_mu_);
  std::string text;
  uint64_t version = 0;
  {
    std::lock_guard g(mu_);
    version = version_;
    platform::JsonWriter w(text);
    w.BeginObject();
    w.Key("files");
    w.BeginArray();
    for (const auto& [name, gens] : positions_) {
      const bool text_name = platform::ValidUtf8(name) == name;
      for (const auto& p : gens) {
        w.BeginObject();
        if (text_name) {
          w.Field("path", name);
        } else {
          w.Field("path_base64", platform::Base64Encode(std::string_view(name)));
        }
        w.Field("dev", p.dev);
        w.Field("inode", p.ino);
        w.Field("offset", p.offset);
        w.Field("head_hash", p.head_hash);
        w.Field("head_len", p.head_len);
        if (p.born_ns > 0) {
          w.Field("born", p.born_ns);
        }
        w.EndObject();
      }
    }
    w.EndArray();
    w.Field("saved_at", changed_at_ns_);
    w.Field("version", 2);
    w.EndObject();
    text.push_back('\n');
  }
  auto fail = [&](const Error& cause) -> Status {
    std::lock_guard g(mu_);
    if (!warned_) {
      warned_ = true;
      platform::log::Printf(
          "Failed to save read positions to {}: {}; trying again with the next change (a restart before then resumes "
          "from the positions saved last and sends the lines since again)",
          path_, cause);
    }
    return Fail(cause);
  };
  std::error_code ec;
  const std::filesystem::path target(path_);
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  // The replaced content's file is kept (under a second name while the new
  // one takes the name) and rewritten by the next save: a new file per save
  // had ext4 look for a free inode past the many freed recently, 5% of a
  // busy tailer's time. The name always holds a whole file either way.
  const std::string tmp = path_ + ".tmp";
  const std::string prev = path_ + ".prev";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Errno("open " + tmp, errno));
  Status st = WriteAllFd(fd, text);
  if (st && sync && ::fsync(fd) != 0) st = Fail(Errno("fsync", errno));
  ::close(fd);
  if (!st) return fail(st.error());
  bool kept = ::link(path_.c_str(), prev.c_str()) == 0;
  if (!kept && errno == EEXIST) {  // left by a stop between the two renames
    ::unlink(prev.c_str());
    kept = ::link(path_.c_str(), prev.c_str()) == 0;
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    if (kept) ::unlink(prev.c_str());
    return fail(Errno("rename", err));
  }
  // The last save of a run leaves only the positions file behind.
  if (kept && (sync || ::rename(prev.c_str(), tmp.c_str()) != 0)) ::unlink(prev.c_str());
  std::lock_guard g(mu_);
  saved_version_ = std::max(saved_version_, version);
  warned_ = false;
  return platform::Ok();
}

}  // namespace vembrio::filestream
