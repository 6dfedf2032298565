// Helpers shared by the init package's tests: a log capture, a temporary
// folder, and waiting for a condition with a deadline.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/shared/logger/logger.hpp"

namespace vembrio::init::testing {

inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

class CaptureSink : public logger::LineSink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  bool Has(std::string_view needle) const { return Count(needle) > 0; }
  bool WaitFor(std::string_view needle, int times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return WaitUntil([&] { return Count(needle) >= times; }, timeout);
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string s;
    for (const auto& l : lines_) s += l;
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Capture {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  logger::LoggerPtr logger = logger::NewLoggerWithSinks(logger::LogLevelDebug, sink, sink);
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vembrio-init-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
  std::string Write(std::string_view name, std::string_view text) const {
    auto p = std::filesystem::path(File(name));
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline pid_t ReadPid(const std::string& path) {
  pid_t pid = 0;
  WaitUntil([&] {
    std::ifstream f(path);
    return static_cast<bool>(f >> pid);
  });
  return pid;
}

// Gone or a zombie: the process has ended either way.
inline bool ProcessEnded(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return true;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

inline bool ProcessExists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1); else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

}  // namespace vembrio::init::testing
