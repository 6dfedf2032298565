// A program that logs, for tests and benchmarks of the file tailer: it
// appends numbered lines at a steady rate and reopens its file by name when
// asked; and the tally of what arrived against what it wrote.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace vembrio::e2e {

inline std::string Line(const std::string& tag, int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s-%07d", tag.c_str(), i);
  return buf;
}

// A program that logs: appends `per_ms` lines each millisecond with
// O_APPEND, and reopens its file by name when asked (as on SIGHUP) or when
// a flag file appears (as a postrotate script would ask).
class Writer {
 public:
  Writer(std::string path, std::string tag, int total, int per_ms, std::string flag = "")
      : path_(std::move(path)), tag_(std::move(tag)), total_(total), per_ms_(per_ms), flag_(std::move(flag)) {
    Open();
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  ~Writer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  void Reopen() { reopen_ = true; }
  void Pause(bool on) { paused_ = on; }
  int Written() const { return written_.load(); }
  bool Done() const { return written_.load() >= total_; }

 private:
  void Open() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  void Run(std::stop_token st) {
    std::string chunk;
    auto next = std::chrono::steady_clock::now();
    while (!st.stop_requested() && written_ < total_) {
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
      if (!flag_.empty() && ::unlink(flag_.c_str()) == 0) reopen_ = true;
      if (reopen_.exchange(false)) Open();
      if (paused_) continue;
      chunk.clear();
      const int from = written_;
      const int to = std::min(total_, from + per_ms_);
      for (int i = from; i < to; ++i) chunk += Line(tag_, i) + "\n";
      if (::write(fd_, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) continue;
      written_ = to;
    }
  }

  std::string path_, tag_;
  int total_, per_ms_;
  std::string flag_;
  int fd_ = -1;
  std::atomic<int> written_{0};
  std::atomic<bool> reopen_{false}, paused_{false};
  std::jthread thread_;
};

struct Count {
  int lost = 0, duplicated = 0, foreign = 0;
};

// Against the lines "<tag>-0000000" .. total-1.
inline Count Tally(const std::vector<std::string>& payloads, const std::string& tag, int total) {
  std::vector<int> seen(static_cast<size_t>(total), 0);
  Count c;
  for (const auto& p : payloads) {
    int n = -1;
    if (p.size() == tag.size() + 8 && p.starts_with(tag + "-")) n = std::atoi(p.c_str() + tag.size() + 1);
    if (n < 0 || n >= total || Line(tag, n) != p) {
      ++c.foreign;  // a cut or garbled line
      continue;
    }
    ++seen[static_cast<size_t>(n)];
  }
  for (int s : seen) {
    if (s == 0) ++c.lost;
    if (s > 1) c.duplicated += s - 1;
  }
  return c;
}

}  // namespace vembrio::e2e
