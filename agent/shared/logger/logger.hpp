// The levelled logger every component of the agent and the plugin library uses.
//
// Components take the process-wide logger from GetGlobalLogger() and narrow it
// with WithPrefix("QUEUE"). A line is written in one write() as
// "yyyy/mm/dd hh:mm:ss.uuuuuu [LEVEL] [PREFIX] message"; DEBUG and INFO go to
// standard output, WARN, ERROR and FATAL to standard error. A message below
// the logger's level is dropped before it is formatted. Loggers are safe for
// concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vembrio::logger {

using LogLevel = int;
inline constexpr LogLevel LogLevelDebug = 0;
inline constexpr LogLevel LogLevelInfo = 1;
inline constexpr LogLevel LogLevelWarn = 2;
inline constexpr LogLevel LogLevelError = 3;
inline constexpr LogLevel LogLevelFatal = 4;

// "DEBUG", "INFO", "WARN", "ERROR", "FATAL", or "UNKNOWN".
std::string_view LevelName(LogLevel level);

class Logger;
using LoggerPtr = std::shared_ptr<Logger>;

class Logger {
 public:
  virtual ~Logger() = default;

  template <class... Args>
  void Debug(fmt::format_string<Args...> f, Args&&... a) { Log(LogLevelDebug, f, std::forward<Args>(a)...); }
  template <class... Args>
  void Info(fmt::format_string<Args...> f, Args&&... a) { Log(LogLevelInfo, f, std::forward<Args>(a)...); }
  template <class... Args>
  void Warn(fmt::format_string<Args...> f, Args&&... a) { Log(LogLevelWarn, f, std::forward<Args>(a)...); }
  template <class... Args>
  void Error(fmt::format_string<Args...> f, Args&&... a) { Log(LogLevelError, f, std::forward<Args>(a)...); }
  // Writes the line, then ends the process with status 1 (the no-op logger does nothing).
  template <class... Args>
  void Fatal(fmt::format_string<Args...> f, Args&&... a) {
    Log(LogLevelFatal, f, std::forward<Args>(a)...);
    OnFatal();
  }

  virtual void SetLevel(LogLevel level) = 0;
  virtual LogLevel GetLevel() const = 0;
  virtual LoggerPtr WithPrefix(std::string_view prefix) = 0;
  virtual bool Enabled(LogLevel level) const = 0;
  // Writes one already formatted message at `level` (no level check).
  virtual void Write(LogLevel level, std::string_view message) = 0;

 protected:
  virtual void OnFatal() = 0;

 private:
  template <class... Args>
  void Log(LogLevel level, fmt::format_string<Args...> f, Args&&... a) {
    if (!Enabled(level)) return;
    Write(level, fmt::format(f, std::forward<Args>(a)...));
  }
};

// The process-wide logger (INFO, no prefix), made once on the first call.
LoggerPtr GetGlobalLogger();
// A new logger at `level` with its own writers on standard output and error.
LoggerPtr NewDefaultLogger(LogLevel level);
// A logger that discards everything.
LoggerPtr NewNoopLogger();

// Where a logger's lines end up. WriteLine receives one complete line (time
// stamp in front, line feed at the end) and must deliver it in one piece; the
// logger serialises calls per sink, so a sink needs no lock of its own.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void WriteLine(std::string_view line) = 0;
};
using LineSinkPtr = std::shared_ptr<LineSink>;

// A sink that writes each line to `fd` with one write() (the fd is not owned).
LineSinkPtr NewFdSink(int fd);
// A logger at `level` whose DEBUG and INFO lines go to `out` and whose WARN,
// ERROR and FATAL lines go to `err`; for tests that capture log output and for
// programs that log elsewhere than the standard streams.
LoggerPtr NewLoggerWithSinks(LogLevel level, LineSinkPtr out, LineSinkPtr err);

}  // namespace vembrio::logger
