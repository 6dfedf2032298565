#include "agent/shared/platform/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

namespace vembrio::platform::log {
namespace {

// One write() per line so that lines from several threads, or from a parent
// copying our stderr, never interleave mid-line.
void WriteAll(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing stderr
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string Line(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace

void Print(std::string_view message) { WriteAll(Line(message)); }

void Fatal(std::string_view message) {
  // Whatever the program already put through stdio goes out before the fatal line.
  std::fflush(stdout);
  std::fflush(stderr);
  WriteAll(Line(message));
  std::exit(1);
}

bool LimitedLog::Print(std::string_view kind, std::string_view message) {
  const auto now = std::chrono::steady_clock::now();
  uint64_t held = 0;
  {
    std::lock_guard g(mu_);
    auto it = kinds_.find(kind);
    if (it == kinds_.end()) {
      it = kinds_.emplace(std::string(kind), Kind{}).first;
    } else if (now - it->second.last < every_) {
      ++it->second.held;
      return false;
    }
    it->second.last = now;
    held = std::exchange(it->second.held, 0);
  }
  if (held == 0) {
    platform::log::Print(message);
  } else {
    platform::log::Print(fmt::format("{} ({} more like it since the last such line)", message, held));
  }
  return true;
}

}  // namespace vembrio::platform::log
