#include "agent/plugins/docker/line_joiner.hpp"

#include <algorithm>
#include <cstddef>

namespace vembrio::plugins::docker {

namespace {

// An RFC 3339 stamp is 20 to 35 bytes; a longer first word is not one.
constexpr size_t kMaxStamp = 40;

bool EndsLine(std::string_view payload) { return !payload.empty() && payload.back() == '\n'; }

}  // namespace

std::string_view RecordStamp(std::string_view record) {
  const size_t blank = record.substr(0, kMaxStamp + 1).find(' ');
  if (blank == std::string_view::npos || blank < 20) return {};
  const std::string_view stamp = record.substr(0, blank);
  // Cheap shape check: a date first; LeadingTime reads it fully later.
  if (stamp[4] != '-' || stamp[7] != '-' || stamp[10] != 'T') return {};
  return stamp;
}

void JoinRawLine(std::string& line) {
  const std::string_view stamp = RecordStamp(line);
  if (stamp.empty()) return;
  const std::string marker = std::string(stamp) + ' ';
  size_t at = line.find(marker, marker.size());
  if (at == std::string::npos) return;
  // Compact in place: copy the text between repeats over them.
  size_t out = at;
  while (at != std::string::npos) {
    const size_t from = at + marker.size();
    const size_t next = line.find(marker, from);
    const size_t end = next == std::string::npos ? line.size() : next;
    std::copy(line.begin() + static_cast<std::ptrdiff_t>(from), line.begin() + static_cast<std::ptrdiff_t>(end),
              line.begin() + static_cast<std::ptrdiff_t>(out));
    out += end - from;
    at = next;
  }
  line.resize(out);
}

bool FrameJoiner::isPiece(std::string_view payload, size_t stamp_len) const {
  return !EndsLine(payload) && stamp_len > 0 && payload.size() >= stamp_len + 1 + piece_bytes_;
}

bool FrameJoiner::emit(const LineFn& fn) {
  holding_ = false;
  if (dropped_ > 0) {
    const size_t size = pending_.size() + dropped_;
    dropped_ = 0;
    pending_.clear();
    if (too_long_) too_long_(size);
    return true;
  }
  const bool go_on = fn(pending_);
  pending_.clear();
  return go_on;
}

bool FrameJoiner::Feed(std::string_view payload, const LineFn& fn) {
  if (holding_) {
    const std::string_view stamp = RecordStamp(payload);
    if (stamp.empty() || stamp != std::string_view(pending_).substr(0, stamp_len_)) {
      // Not a piece of the held line: that one ends as it is.
      if (!emit(fn)) return false;
      return Feed(payload, fn);
    }
    std::string_view rest = payload.substr(stamp.size() + 1);
    if (dropped_ == 0 && pending_.size() + rest.size() <= max_line_) {
      pending_.append(rest);
    } else {
      dropped_ += rest.size();
    }
    if (!isPiece(payload, stamp.size())) return emit(fn);
    return true;
  }
  if (!isPiece(payload, RecordStamp(payload).size())) {
    // Whole already (or unstamped, so nothing could be matched to it).
    if (payload.size() > max_line_) {
      if (too_long_) too_long_(payload.size());
      return true;
    }
    return fn(payload);
  }
  holding_ = true;
  stamp_len_ = RecordStamp(payload).size();
  if (payload.size() <= max_line_) {
    pending_.assign(payload);
  } else {
    pending_.assign(payload.substr(0, stamp_len_ + 1));
    dropped_ = payload.size() - pending_.size();
  }
  return true;
}

bool FrameJoiner::Finish(const LineFn& fn) { return holding_ ? emit(fn) : true; }

}  // namespace vembrio::plugins::docker
