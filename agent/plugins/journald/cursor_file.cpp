/*
 * Keeps the newest delivered cursor in memory and writes it to disk at limited intervals.
 * Delivered marks it dirty; Delivered, SaveIfDue and Save all end in saveLocked, which clears the
 * mark only after a successful write. The mutex is held during that write and its failure report,
 * so the log function must not call back into the object.
 */
#include "agent/plugins/journald/cursor_file.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "agent/shared/platform/files.hpp"
#include "agent/shared/platform/log.hpp"

namespace vembrio::plugins::journald {

bool IsJournalCursor(std::string_view text) {
  if (text.empty() || text.size() > 1024 || text.find('=') == std::string_view::npos) return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '=' || c == ';';
    if (!ok) return false;
  }
  return true;
}

CursorFile::CursorFile(std::string path, LogFn log) : path_(std::move(path)), log_(std::move(log)) {
  if (!log_) log_ = [](std::string_view line) { platform::log::Printf("{}", line); };
}

std::string CursorFile::Load() {
  if (path_.empty()) return {};
  std::ifstream in(path_, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  std::string cursor = text.str();
  while (!cursor.empty() && (cursor.back() == '\n' || cursor.back() == '\r')) cursor.pop_back();
  if (!IsJournalCursor(cursor)) {
    log_(fmt::format("Ignoring journal cursor file {}: it holds no cursor", path_));
    return {};
  }
  std::lock_guard lock(mu_);
  // Not marked dirty, since the file already holds it; a Save right after loading writes nothing.
  latest_ = cursor;
  return cursor;
}

void CursorFile::Delivered(std::string cursor) {
  if (path_.empty()) return;
  std::lock_guard lock(mu_);
  latest_ = std::move(cursor);
  dirty_ = true;
  // A failure is not lost here: the cursor stays dirty and a later call tries again.
  if (std::chrono::steady_clock::now() - written_ >= kSaveEvery) (void)saveLocked();
}

platform::Status CursorFile::Save() {
  std::lock_guard lock(mu_);
  return saveLocked();
}

void CursorFile::SaveIfDue() {
  std::lock_guard lock(mu_);
  if (dirty_ && std::chrono::steady_clock::now() - written_ >= kSaveEvery) (void)saveLocked();
}

platform::Status CursorFile::saveLocked() {
  if (!dirty_ || path_.empty()) return platform::Ok();
  // Set before the attempt, so a failing disk is also tried at most once per interval by the timed
  // callers.
  written_ = std::chrono::steady_clock::now();
  auto st = platform::MakePrivateDirs(std::filesystem::path(path_).parent_path().string());
  if (st) st = platform::ReplaceFileAtomically(path_, latest_ + "\n");
  if (!st) {
    // Reported once per run of failures, not once per record.
    if (!failing_) log_(fmt::format("Failed to save journal cursor: {}", st.error()));
    failing_ = true;
    return st;
  }
  // Lets the next failure be reported again.
  failing_ = false;
  dirty_ = false;
  return platform::Ok();
}

}  // namespace vembrio::plugins::journald
