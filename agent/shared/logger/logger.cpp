#include "agent/shared/logger/logger.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include <unistd.h>

namespace vembrio::logger {

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevelDebug: return "DEBUG";
    case LogLevelInfo: return "INFO";
    case LogLevelWarn: return "WARN";
    case LogLevelError: return "ERROR";
    case LogLevelFatal: return "FATAL";
    default: return "UNKNOWN";
  }
}

namespace {

class FdSink final : public LineSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

  void WriteLine(std::string_view line) override {
    // One write() per line keeps lines of concurrent writers (and of other
    // processes sharing the stream) whole; the loop only finishes the rare
    // short write to a full pipe.
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failing log stream
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

// Puts the local date and time in front of each line and serialises the
// sink. Shared by a logger and every logger derived from it.
class LineWriter {
 public:
  explicit LineWriter(LineSinkPtr sink) : sink_(std::move(sink)) {}

  void Write(std::string_view text) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    ::localtime_r(&ts.tv_sec, &local);

    std::string line;
    line.reserve(27 + text.size() + 1);
    fmt::format_to(std::back_inserter(line), "{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} ",
                   local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                   local.tm_min, local.tm_sec, ts.tv_nsec / 1000);
    line.append(text);
    if (text.empty() || text.back() != '\n') line.push_back('\n');

    std::lock_guard lock(mu_);
    sink_->WriteLine(line);
  }

 private:
  std::mutex mu_;
  LineSinkPtr sink_;
};

using LineWriterPtr = std::shared_ptr<LineWriter>;

class DefaultLogger final : public Logger {
 public:
  DefaultLogger(LogLevel level, std::string prefix, LineWriterPtr out, LineWriterPtr err)
      : level_(level), prefix_(std::move(prefix)), stdout_(std::move(out)), stderr_(std::move(err)) {}

  void SetLevel(LogLevel level) override { level_.store(level, std::memory_order_relaxed); }

  LogLevel GetLevel() const override { return level_.load(std::memory_order_relaxed); }

  // Asked before every line, on every thread: a plain load, no lock to
  // bounce between cores.
  bool Enabled(LogLevel level) const override { return level >= level_.load(std::memory_order_relaxed); }

  LoggerPtr WithPrefix(std::string_view prefix) override {
    std::string full = prefix_.empty() ? std::string(prefix) : fmt::format("{}:{}", prefix_, prefix);
    // The child copies the level once; later SetLevel calls on either side
    // stay local to that logger.
    return std::make_shared<DefaultLogger>(GetLevel(), std::move(full), stdout_, stderr_);
  }

  void Write(LogLevel level, std::string_view message) override {
    std::string text = prefix_.empty()
                           ? fmt::format("[{}] {}", LevelName(level), message)
                           : fmt::format("[{}] [{}] {}", LevelName(level), prefix_, message);
    (level > LogLevelInfo ? stderr_ : stdout_)->Write(text);
  }

 protected:
  void OnFatal() override {
    std::fflush(nullptr);
    // Quick exit: other threads may hold locks that static destructors need.
    std::_Exit(1);
  }

 private:
  std::atomic<LogLevel> level_;
  const std::string prefix_;
  const LineWriterPtr stdout_;
  const LineWriterPtr stderr_;
};

class NoopLogger final : public Logger {
 public:
  void SetLevel(LogLevel) override {}
  LogLevel GetLevel() const override { return LogLevelInfo; }
  bool Enabled(LogLevel) const override { return false; }
  LoggerPtr WithPrefix(std::string_view) override { return NewNoopLogger(); }
  void Write(LogLevel, std::string_view) override {}

 protected:
  void OnFatal() override {}
};

}  // namespace

LineSinkPtr NewFdSink(int fd) { return std::make_shared<FdSink>(fd); }

LoggerPtr NewLoggerWithSinks(LogLevel level, LineSinkPtr out, LineSinkPtr err) {
  return std::make_shared<DefaultLogger>(level, std::string(),
                                         std::make_shared<LineWriter>(std::move(out)),
                                         std::make_shared<LineWriter>(std::move(err)));
}

LoggerPtr NewDefaultLogger(LogLevel level) {
  return NewLoggerWithSinks(level, NewFdSink(STDOUT_FILENO), NewFdSink(STDERR_FILENO));
}

LoggerPtr NewNoopLogger() {
  // Stateless, so every caller may share one.
  static const LoggerPtr noop = std::make_shared<NoopLogger>();
  return noop;
}

LoggerPtr GetGlobalLogger() {
  // Made once, thread-safely, on first use; never replaced.
  static const LoggerPtr global = NewDefaultLogger(LogLevelInfo);
  return global;
}

}  // namespace vembrio::logger
