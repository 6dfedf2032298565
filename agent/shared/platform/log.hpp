// The process log: plain lines on standard error with the local date and time
// in front ("2024/01/02 15:04:05 message"), each line in one write. Used for
// start-up, fatal and a few status lines of every program; components log
// through the levelled logger instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vembrio::platform::log {

void Print(std::string_view message);
[[noreturn]] void Fatal(std::string_view message);  // prints, then exits with status 1

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// Lines of one kind printed at most once per interval: a client that sends
// thousands of bad requests costs one line per interval, and the lines held
// back are counted into the next one printed, so none goes unmentioned.
// Safe for concurrent use; each owner keeps its own (no process-wide state).
class LimitedLog {
 public:
  explicit LimitedLog(std::chrono::steady_clock::duration every = std::chrono::seconds(10)) : every_(every) {}
  // Prints `message` unless a line of `kind` went out less than the
  // interval ago; returns whether it printed.
  bool Print(std::string_view kind, std::string_view message);

 private:
  struct Kind {
    std::chrono::steady_clock::time_point last;
    uint64_t held = 0;
  };
  const std::chrono::steady_clock::duration every_;
  std::mutex mu_;
  std::map<std::string, Kind, std::less<>> kinds_;
};

}  // namespace vembrio::platform::log
