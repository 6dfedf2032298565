// The process log: plain lines on standard error with the local date and time
// in front ("2024/01/02 15:04:05 message"), each line in one write. Used for
// start-up, fatal and a few status lines of every program; components log
// through the levelled logger instead.
#pragma once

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

}  // namespace vembrio::platform::log
