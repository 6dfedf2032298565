// A logger for tests that keeps every line in memory ("LEVEL [PREFIX] text"),
// so a test can wait for a line or assert on it. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/shared/logger/logger.hpp"

namespace vembrio::worker::testing {

class CaptureLogger : public logger::Logger, public std::enable_shared_from_this<CaptureLogger> {
 public:
  struct Sink {
    std::mutex mu;
    std::vector<std::string> lines;
  };

  explicit CaptureLogger(logger::LogLevel level = logger::LogLevelDebug, std::string prefix = "",
                         std::shared_ptr<Sink> sink = std::make_shared<Sink>())
      : level_(level), prefix_(std::move(prefix)), sink_(std::move(sink)) {}

  void SetLevel(logger::LogLevel level) override { level_ = level; }
  logger::LogLevel GetLevel() const override { return level_; }
  logger::LoggerPtr WithPrefix(std::string_view prefix) override {
    std::string p = prefix_.empty() ? std::string(prefix) : prefix_ + ":" + std::string(prefix);
    return std::make_shared<CaptureLogger>(level_, std::move(p), sink_);
  }
  bool Enabled(logger::LogLevel level) const override { return level >= level_; }
  void Write(logger::LogLevel level, std::string_view message) override {
    std::string line(logger::LevelName(level));
    if (!prefix_.empty()) line += " [" + prefix_ + "]";
    line += " ";
    line += message;
    std::lock_guard lock(sink_->mu);
    sink_->lines.push_back(std::move(line));
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }
  // Lines that contain `text`.
  size_t Count(std::string_view text) const {
    std::lock_guard lock(sink_->mu);
    size_t n = 0;
    for (const auto& l : sink_->lines) n += l.find(text) != std::string::npos;
    return n;
  }
  bool Has(std::string_view text) const { return Count(text) > 0; }

 protected:
  void OnFatal() override {}

 private:
  logger::LogLevel level_;
  std::string prefix_;
  std::shared_ptr<Sink> sink_;
};

// Polls `cond` until it holds or `timeout` passes; the result of the last poll.
template <class F>
bool WaitUntil(F&& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vembrio::worker::testing
