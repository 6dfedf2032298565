// Log capture for assertions on what a component logged.
//
// CaptureSink: a logger::LineSink that keeps every formatted line (time
// stamp and level included), for a logger made with NewLoggerWithSinks;
// Capture bundles one with such a logger. CaptureLogger: a logger::Logger
// that keeps "LEVEL [PREFIX] text" lines without time stamps, so a test can
// match whole lines; loggers narrowed with WithPrefix share their parent's
// lines. All methods of both are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/logger/logger.hpp"

namespace vembrio::testsupport {

class CaptureSink : public logger::LineSink {
 public:
  void WriteLine(std::string_view line) override;

  std::vector<std::string> Lines() const;
  // Every line, one after the other, as written.
  std::string Text() const;
  // Lines that contain `needle`.
  int Count(std::string_view needle) const;
  bool Has(std::string_view needle) const { return Count(needle) > 0; }
  // Waits until at least `times` lines contain `needle`.
  bool WaitFor(std::string_view needle, int times = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A logger at DEBUG whose lines all go to one CaptureSink.
struct Capture {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  logger::LoggerPtr logger = logger::NewLoggerWithSinks(logger::LogLevelDebug, sink, sink);
};

class CaptureLogger : public logger::Logger {
 public:
  // The lines, shared by a logger and those narrowed from it.
  struct Sink {
    std::mutex mu;
    std::vector<std::string> lines;
  };

  explicit CaptureLogger(logger::LogLevel level = logger::LogLevelDebug, std::string prefix = "",
                         std::shared_ptr<Sink> sink = std::make_shared<Sink>());

  void SetLevel(logger::LogLevel level) override { level_ = level; }
  logger::LogLevel GetLevel() const override { return level_; }
  logger::LoggerPtr WithPrefix(std::string_view prefix) override;
  bool Enabled(logger::LogLevel level) const override { return level >= level_; }
  void Write(logger::LogLevel level, std::string_view message) override;

  std::vector<std::string> Lines() const;
  // Lines that contain `text`.
  size_t Count(std::string_view text) const;
  bool Has(std::string_view text) const { return Count(text) > 0; }
  // Waits until at least `times` lines contain `text`.
  bool WaitFor(std::string_view text, size_t times = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 protected:
  // A FATAL line is kept like any other; the test decides what it means.
  void OnFatal() override {}

 private:
  logger::LogLevel level_;
  std::string prefix_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace vembrio::testsupport
