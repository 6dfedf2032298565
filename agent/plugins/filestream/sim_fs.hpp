// A file system in memory with a clock of its own, for tests: files are
// nodes with an inode number that is given again as soon as it is free (the
// lowest free one first, as a busy ext4 or tmpfs may), and times that move
// only when the test says so.
//
// Not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/plugins/filestream/file_system.hpp"
#include "agent/plugins/filestream/positions.hpp"
#include "agent/plugins/filestream/resume.hpp"
#include "agent/plugins/filestream/tail_reader.hpp"

namespace vembrio::filestream::testing {

class SimFs final : public FileSystem {
 public:
  struct Node {
    uint64_t ino = 0;
    std::string data;
    int64_t mtime_ns = 0;
    int64_t btime_ns = 0;
  };

  int64_t Now() const { return now_; }
  void Advance(int64_t ns) { now_ += ns; }

  // Appends to the file at `path`, making it when it is not there.
  void Append(const std::string& path, const std::string& text) {
    auto& n = names_[path];
    if (!n) n = Make();
    n->data += text;
    n->mtime_ns = Tick();
  }
  void Rename(const std::string& from, const std::string& to) {
    auto it = names_.find(from);
    if (it == names_.end()) return;
    auto node = it->second;
    names_.erase(it);
    auto old = names_.find(to);
    if (old != names_.end()) {
      auto gone = old->second;
      old->second = node;
      Release(gone);
    } else {
      names_[to] = node;
    }
  }
  void Remove(const std::string& path) {
    auto it = names_.find(path);
    if (it == names_.end()) return;
    auto node = it->second;
    names_.erase(it);
    Release(node);
  }
  void Truncate(const std::string& path) {
    auto it = names_.find(path);
    if (it == names_.end()) return;
    it->second->data.clear();
    it->second->mtime_ns = Tick();
  }
  void Copy(const std::string& from, const std::string& to) {
    auto it = names_.find(from);
    if (it == names_.end()) return;
    auto n = Make();
    n->data = it->second->data;
    n->mtime_ns = n->btime_ns;
    Remove(to);
    names_[to] = n;
  }
  // The node a name stands for (a reader keeps it as an open file does).
  std::shared_ptr<Node> Open(const std::string& path) const {
    auto it = names_.find(path);
    return it == names_.end() ? nullptr : it->second;
  }
  bool Exists(const std::string& path) const { return names_.contains(path); }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& [name, n] : names_) out.push_back(name);
    return out;
  }
  // What a position of `path` read up to `offset` looks like.
  FilePosition PositionOf(const std::string& path, int64_t offset) const {
    const auto n = Open(path);
    FilePosition p;
    p.dev = 1;
    p.ino = n->ino;
    p.offset = offset;
    p.head_len = std::min<int64_t>(static_cast<int64_t>(n->data.size()), HeadBytes);
    p.head_hash = *HashPrefix(n->data, p.head_len);
    p.born_ns = n->btime_ns;
    return p;
  }
  FilePosition PositionOf(const Node& n, int64_t offset) const {
    FilePosition p;
    p.dev = 1;
    p.ino = n.ino;
    p.offset = offset;
    p.head_len = std::min<int64_t>(static_cast<int64_t>(n.data.size()), HeadBytes);
    p.head_hash = *HashPrefix(n.data, p.head_len);
    p.born_ns = n.btime_ns;
    return p;
  }

  std::optional<FileStat> Stat(const std::string& path) const override {
    const auto n = Open(path);
    if (!n) return std::nullopt;
    FileStat st;
    st.dev = 1;
    st.ino = n->ino;
    st.size = static_cast<int64_t>(n->data.size());
    st.mtime_ns = n->mtime_ns;
    st.btime_ns = n->btime_ns;
    st.regular = true;
    return st;
  }
  std::vector<std::string> List(const std::string& dir) const override {
    std::vector<std::string> out;
    const std::string prefix = dir + "/";
    for (const auto& [name, n] : names_) {
      if (name.starts_with(prefix) && name.find('/', prefix.size()) == std::string::npos) {
        out.push_back(name.substr(prefix.size()));
      }
    }
    return out;
  }
  std::optional<std::string> Head(const std::string& path, size_t len) const override {
    const auto n = Open(path);
    if (!n) return std::nullopt;
    return n->data.substr(0, len);
  }

 private:
  int64_t Tick() { return now_ += 1000; }
  std::shared_ptr<Node> Make() {
    auto n = std::make_shared<Node>();
    if (!free_.empty()) {
      n->ino = *free_.begin();
      free_.erase(free_.begin());
    } else {
      n->ino = next_ino_++;
    }
    n->btime_ns = n->mtime_ns = Tick();
    return n;
  }
  void Release(const std::shared_ptr<Node>& n) {
    for (const auto& [name, other] : names_) {
      if (other == n) return;
    }
    free_.insert(n->ino);
  }

  int64_t now_ = 1'700'000'000'000'000'000;
  uint64_t next_ino_ = 10;
  std::set<uint64_t> free_;
  std::map<std::string, std::shared_ptr<Node>> names_;
};

}  // namespace vembrio::filestream::testing
