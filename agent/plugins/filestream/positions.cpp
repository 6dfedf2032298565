#include "agent/plugins/filestream/positions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/log.hpp"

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

std::unique_ptr<PositionStore> PositionStore::Open(std::string path) {
  std::unique_ptr<PositionStore> s(new PositionStore(std::move(path)));
  if (s->path_.empty()) return s;
  std::ifstream in(s->path_, std::ios::binary);
  if (!in) return s;
  std::stringstream text;
  text << in.rdbuf();
  auto doc = platform::ParseJson(text.str());
  const auto* root = doc ? doc->if_object() : nullptr;
  const auto* files = root ? root->if_contains("files") : nullptr;
  if (files == nullptr || !files->is_object()) {
    platform::log::Printf("Ignoring unreadable positions file {}: files start from their configured place",
                          s->path_);
    return s;
  }
  for (const auto& [name, v] : files->get_object()) {
    const auto* o = v.if_object();
    if (o == nullptr) continue;
    FilePosition p;
    p.dev = U64(*o, "dev");
    p.ino = U64(*o, "inode");
    p.offset = static_cast<int64_t>(U64(*o, "offset"));
    p.head_hash = U64(*o, "head_hash");
    p.head_len = static_cast<int64_t>(U64(*o, "head_len"));
    s->positions_.emplace(std::string(name), p);
  }
  return s;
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
    (void)Save(false);  // a failure is logged there
    // Saves are spaced: a busy file commits thousands of times a second.
    std::unique_lock lk(mu_);
    spacing_.wait_for(lk, st, every, [] { return false; });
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
    // A file that no longer exists under its name needs no position.
    for (auto it = positions_.begin(); it != positions_.end();) {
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
      platform::log::Printf("Failed to save read positions to {}: {} (a restart may send lines again)", path_,
                            cause);
    }
    return Fail(cause);
  };
  std::error_code ec;
  const std::filesystem::path target(path_);
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  const std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Errno("open " + tmp, errno));
  Status st = WriteAllFd(fd, text);
  if (st && sync && ::fsync(fd) != 0) st = Fail(Errno("fsync", errno));
  ::close(fd);
  if (!st) return fail(st.error());
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return fail(Errno("rename", errno));
  std::lock_guard g(mu_);
  saved_version_ = std::max(saved_version_, version);
  warned_ = false;
  return platform::Ok();
}

}  // namespace vembrio::filestream
