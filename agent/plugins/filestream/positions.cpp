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

// The positions in `text`, or why they cannot be read.
platform::Result<std::map<std::string, FilePosition>> ParsePositions(const std::string& text) {
  if (text.empty()) return Fail("the file is empty");
  auto doc = platform::ParseJson(text);
  if (!doc) return Fail(platform::Wrap("not JSON", doc.error()));
  const auto* root = doc->if_object();
  const auto* files = root ? root->if_contains("files") : nullptr;
  if (files == nullptr || !files->is_object()) return Fail("no \"files\" object");
  std::map<std::string, FilePosition> out;
  for (const auto& [name, v] : files->get_object()) {
    const auto* o = v.if_object();
    const auto ino = o ? Need(*o, "inode") : std::nullopt;
    const auto offset = o ? Need(*o, "offset") : std::nullopt;
    if (!ino || !offset) return Fail(Error(fmt::format("the entry of {} has no inode or offset", std::string(name))));
    FilePosition p;
    p.dev = U64(*o, "dev");
    p.ino = *ino;
    p.offset = static_cast<int64_t>(*offset);
    p.head_hash = U64(*o, "head_hash");
    p.head_len = static_cast<int64_t>(U64(*o, "head_len"));
    out.emplace(std::string(name), p);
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
    s->positions_ = std::move(*parsed);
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

std::optional<FilePosition> PositionStore::Get(const std::string& file) const {
  std::lock_guard g(mu_);
  auto it = positions_.find(file);
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

void PositionStore::Commit(const std::string& file, const FilePosition& pos) {
  std::lock_guard g(mu_);
  auto& slot = positions_[file];
  if (slot == pos) return;
  slot = pos;
  ++version_;
  changed_.notify_one();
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
    // A file that no longer exists under its name needs no position; looked
    // for now and then only, as that is one look per file.
    const auto now = std::chrono::steady_clock::now();
    const bool prune = sync || now - pruned_ >= std::chrono::seconds(60);
    if (prune) pruned_ = now;
    for (auto it = positions_.begin(); prune && it != positions_.end();) {
      struct stat st{};
      if (::stat(it->first.c_str(), &st) != 0 && errno == ENOENT) {
        it = positions_.erase(it);
      } else {
        ++it;
      }
    }
    platform::JsonWriter w(text);
    w.BeginObject();
    w.Key("files");
    w.BeginObject();
    for (const auto& [name, p] : positions_) {
      w.Key(name);
      w.BeginObject();
      w.Key("dev");
      w.Uint(p.dev);
      w.Key("inode");
      w.Uint(p.ino);
      w.Key("offset");
      w.Int(p.offset);
      w.Key("head_hash");
      w.Uint(p.head_hash);
      w.Key("head_len");
      w.Int(p.head_len);
      w.EndObject();
    }
    w.EndObject();
    w.Key("version");
    w.Int(1);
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
