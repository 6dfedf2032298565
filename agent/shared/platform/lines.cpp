#include "agent/shared/platform/lines.hpp"

#include <algorithm>
#include <cstring>

namespace vembrio::platform {

LineReader::LineReader(ReadFn read, size_t max_line) : read_(std::move(read)), max_line_(max_line == 0 ? 1 : max_line) {}

LineReader LineReader::ForFd(int fd, size_t max_line) {
  return LineReader([fd](std::span<char> buf, Deadline d) { return ReadFd(fd, buf, d); }, max_line);
}

LineReader LineReader::ForConn(Conn& conn, size_t max_line) {
  return LineReader([&conn](std::span<char> buf, Deadline d) { return conn.ReadSome(buf, d); }, max_line);
}

std::string_view LineReader::Buffered() const { return std::string_view(buf_).substr(start_); }

Result<LineReader::Line> LineReader::Next(Deadline deadline) {
  for (;;) {
    // Look for the end of the current line among the unscanned bytes.
    const char* base = buf_.data() + start_;
    size_t avail = buf_.size() - start_;
    const void* lf = avail > scanned_ ? std::memchr(base + scanned_, '\n', avail - scanned_) : nullptr;
    if (lf != nullptr) {
      size_t len = static_cast<const char*>(lf) - base;
      size_t next = start_ + len + 1;
      if (skipping_) {
        // The tail of an over-long line that was already reported.
        skipping_ = false;
        start_ = next;
        scanned_ = 0;
        continue;
      }
      std::string_view text(base, len);
      start_ = next;
      scanned_ = 0;
      if (len > max_line_ + 1 || (len == max_line_ + 1 && text.back() != '\r')) {
        return Line{Kind::kTooLong, text.substr(0, max_line_)};
      }
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      if (text.size() > max_line_) return Line{Kind::kTooLong, text.substr(0, max_line_)};
      return Line{Kind::kLine, text};
    }
    scanned_ = avail;
    // No LF yet: an over-long line is reported as soon as it can no longer
    // fit (one byte of slack for a CR before the LF).
    if (!skipping_ && avail > max_line_ + 1) {
      std::string_view text(base, max_line_);
      skipping_ = true;
      start_ += avail;  // the rest is dropped; the view stays valid until the next call
      scanned_ = 0;
      return Line{Kind::kTooLong, text};
    }
    if (skipping_ && avail > 0) {
      start_ = buf_.size();
      scanned_ = 0;
    }
    if (eof_) {
      if (avail > 0 && !skipping_) {
        std::string_view text(base, avail);
        start_ = buf_.size();
        scanned_ = 0;
        if (text.back() == '\r') text.remove_suffix(1);
        if (text.size() > max_line_) return Line{Kind::kTooLong, text.substr(0, max_line_)};
        return Line{Kind::kLine, text};
      }
      skipping_ = false;
      return Line{Kind::kEof, {}};
    }
    // Compact, then read more.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    size_t want = std::max<size_t>(4096, std::min<size_t>(max_line_ + 2, 64 * 1024));
    size_t old = buf_.size();
    buf_.resize(old + want);
    auto n = read_(std::span<char>(buf_.data() + old, want), deadline);
    if (!n) {
      buf_.resize(old);
      return Fail(n.error());
    }
    buf_.resize(old + *n);
    if (*n == 0) eof_ = true;
  }
}

LineSplitter::LineSplitter(size_t max_line, TooLongFn too_long)
    : max_line_(max_line),
      too_long_(std::move(too_long)),
      // The reader pulls from the piece in hand; with none left it reports a
      // time-out, which keeps its partial line buffered for the next piece.
      reader_(
          [this](std::span<char> buf, Deadline) -> Result<size_t> {
            if (piece_.empty()) {
              if (end_) return size_t{0};
              return Fail(ErrTimeout());
            }
            const size_t n = std::min(buf.size(), piece_.size());
            std::copy_n(piece_.data(), n, buf.data());
            piece_.remove_prefix(n);
            return n;
          },
          max_line) {}

Result<bool> LineSplitter::drain(const LineFn& fn) {
  for (;;) {
    auto line = reader_.Next(kNoDeadline);
    if (!line) {
      if (line.error().Is(ErrTimeout())) return true;
      return Fail(line.error());
    }
    switch (line->kind) {
      case LineReader::Kind::kEof:
        return true;
      case LineReader::Kind::kTooLong:
        if (!too_long_) return Fail(Errorf("line too long (more than {} bytes)", max_line_));
        if (!too_long_(line->text)) return false;
        break;
      case LineReader::Kind::kLine:
        if (!fn(line->text)) return false;
        break;
    }
  }
}

Result<bool> LineSplitter::Feed(std::string_view piece, const LineFn& fn) {
  piece_ = piece;
  auto r = drain(fn);
  piece_ = {};
  return r;
}

Result<bool> LineSplitter::Finish(const LineFn& fn) {
  end_ = true;
  return drain(fn);
}

}  // namespace vembrio::platform
