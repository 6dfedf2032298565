/*
 * Keeps log lines in memory and answers questions about them while other threads may still be
 * logging. Each access to a line list takes the mutex that guards it, and readers get copies or
 * counts, not references. The waits poll the counting methods, and loggers narrowed by prefix
 * append to one shared list.
 */
#include "tests/support/capture_log.hpp"

#include "tests/support/wait.hpp"

namespace vembrio::testsupport {
namespace {

// Counts lines, not occurrences: a line holding the needle twice adds one, and an empty needle
// matches each line. The caller must hold the mutex of `lines`.
size_t CountIn(const std::vector<std::string>& lines, std::string_view needle) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos;
  return n;
}

}  // namespace

void CaptureSink::WriteLine(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> CaptureSink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string CaptureSink::Text() const {
  std::lock_guard lock(mu_);
  std::string text;
  for (const auto& l : lines_) text += l;
  return text;
}

int CaptureSink::Count(std::string_view needle) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(CountIn(lines_, needle));
}

bool CaptureSink::WaitFor(std::string_view needle, int times, std::chrono::milliseconds limit) const {
  // No lock is held here, as Count takes the non-recursive mutex on each poll and writers need it
  // between polls.
  return WaitUntil([&] { return Count(needle) >= times; }, limit);
}

CaptureLogger::CaptureLogger(logger::LogLevel level, std::string prefix, std::shared_ptr<Sink> sink)
    : level_(level), prefix_(std::move(prefix)), sink_(std::move(sink)) {}

logger::LoggerPtr CaptureLogger::WithPrefix(std::string_view prefix) {
  // Prefixes nest with a colon: BATCH narrowed by retry gives BATCH:retry. The level is copied, so
  // a later SetLevel on either logger does not reach the other.
  std::string p = prefix_.empty() ? std::string(prefix) : prefix_ + ":" + std::string(prefix);
  return std::make_shared<CaptureLogger>(level_, std::move(p), sink_);
}

void CaptureLogger::Write(logger::LogLevel level, std::string_view message) {
  std::string line(logger::LevelName(level));
  if (!prefix_.empty()) line += " [" + prefix_ + "]";
  line += " ";
  line += message;
  // The line is complete before the lock is taken, so only the append is serialised.
  std::lock_guard lock(sink_->mu);
  sink_->lines.push_back(std::move(line));
}

std::vector<std::string> CaptureLogger::Lines() const {
  std::lock_guard lock(sink_->mu);
  return sink_->lines;
}

size_t CaptureLogger::Count(std::string_view text) const {
  std::lock_guard lock(sink_->mu);
  return CountIn(sink_->lines, text);
}

bool CaptureLogger::WaitFor(std::string_view text, size_t times, std::chrono::milliseconds limit) const {
  return WaitUntil([&] { return Count(text) >= times; }, limit);
}

}  // namespace vembrio::testsupport
