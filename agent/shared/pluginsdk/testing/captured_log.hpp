// Captures for tests. CapturedLog: a levelled logger whose lines a test can
// read: every line, without its time stamp ("[WARN] [BatchClient] Agent
// refusing: ..."), in the order written. Safe to write from any thread while
// the test reads.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/logger/logger.hpp"

namespace vembrio::pluginsdk::testing {

class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<Sink>()) {
    log_ = logger::NewLoggerWithSinks(logger::LogLevelDebug, sink_, sink_);
  }
  logger::LoggerPtr Logger() const { return log_; }
  std::vector<std::string> Lines() const {
    std::lock_guard g(sink_->mu);
    return sink_->lines;
  }
  // The lines that hold `part`.
  std::vector<std::string> With(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(part) != std::string::npos) out.push_back(std::move(l));
    }
    return out;
  }

 private:
  struct Sink : logger::LineSink {
    void WriteLine(std::string_view line) override {
      // "yyyy/mm/dd hh:mm:ss.uuuuuu " in front, a line feed behind.
      constexpr size_t kStamp = 27;
      std::string_view text = line.size() > kStamp ? line.substr(kStamp) : line;
      if (text.ends_with('\n')) text.remove_suffix(1);
      std::lock_guard g(mu);
      lines.emplace_back(text);
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
  logger::LoggerPtr log_;
};

// What a component prints and logs through its two line sinks, for a test
// to read: the printed text as one string, the logged lines in order. The
// sinks may be called from any thread; it must outlive them.
class CapturedOutput {
 public:
  std::function<void(std::string_view)> PrintSink() {
    return [this](std::string_view l) {
      std::lock_guard g(mu_);
      printed_ += l;
    };
  }
  std::function<void(std::string_view)> LogSink() {
    return [this](std::string_view l) {
      std::lock_guard g(mu_);
      logged_.emplace_back(l);
    };
  }
  std::string Printed() const {
    std::lock_guard g(mu_);
    return printed_;
  }
  std::vector<std::string> Logged() const {
    std::lock_guard g(mu_);
    return logged_;
  }

 private:
  mutable std::mutex mu_;
  std::string printed_;
  std::vector<std::string> logged_;
};

}  // namespace vembrio::pluginsdk::testing
