#include "agent/shared/server/line_reader.hpp"

#include <algorithm>
#include <cstring>

namespace vembrio::server {

const platform::Error& ErrMessageTooLarge() {
  static const platform::Error err("message exceeds maximum allowed size");
  return err;
}

const platform::Error& ErrEndOfStream() {
  static const platform::Error err("EOF");
  return err;
}

LimitedLineReader::LimitedLineReader(platform::Conn& conn, size_t max_line_size)
    : conn_(conn), max_(max_line_size) {
  line_.reserve(4096);
}

platform::Result<size_t> LimitedLineReader::Fill() {
  auto n = conn_.ReadSome(std::span<char>(buf_.data(), buf_.size()), deadline_);
  if (!n) return n;
  start_ = 0;
  end_ = *n;
  if (*n == 0) eof_ = true;
  return n;
}

platform::Result<std::string_view> LimitedLineReader::ReadLine() {
  if (line_done_) {
    line_.clear();
    line_done_ = false;
  }
  for (;;) {
    if (start_ == end_) {
      if (eof_) {
        if (discarding_) {
          discarding_ = false;
          return platform::Fail(ErrMessageTooLarge());
        }
        if (line_.empty()) return platform::Fail(ErrEndOfStream());
        if (line_.size() > max_) {  // a CR spared above is not a line end here
          line_.clear();
          return platform::Fail(ErrMessageTooLarge());
        }
        // The peer ended its last request by closing its side.
        line_done_ = true;
        return std::string_view(line_);
      }
      auto n = Fill();
      if (!n) {
        // A too-long line ends the connection either way; whatever the read
        // error, what the caller needs to know is that the line was refused.
        if (discarding_) {
          discarding_ = false;
          return platform::Fail(ErrMessageTooLarge());
        }
        return platform::Fail(n.error());
      }
      continue;
    }

    const char* begin = buf_.data() + start_;
    const size_t avail = end_ - start_;
    const char* lf = static_cast<const char*>(std::memchr(begin, '\n', avail));
    const size_t piece = lf ? static_cast<size_t>(lf - begin) : avail;
    const bool ends_here = lf != nullptr;

    if (discarding_) {
      start_ += ends_here ? piece + 1 : piece;
      if (ends_here) {
        discarding_ = false;
        return platform::Fail(ErrMessageTooLarge());
      }
      continue;
    }

    const size_t total = line_.size() + piece;
    const bool cr_last = total > 0 && (piece > 0 ? begin[piece - 1] == '\r' : line_.back() == '\r');
    // A trailing CR may still turn out to be half of a CRLF line end, so it
    // is not counted against the limit until the line goes on past it.
    const size_t content = cr_last ? total - 1 : total;
    if (content > max_) {
      line_.clear();
      if (ends_here) {
        start_ += piece + 1;
        return platform::Fail(ErrMessageTooLarge());
      }
      start_ = end_;
      discarding_ = true;
      continue;
    }

    if (ends_here && line_.empty()) {
      // The whole line is in the buffer: hand it out from there, uncopied.
      start_ += piece + 1;
      size_t len = piece;
      if (len > 0 && begin[len - 1] == '\r') --len;
      line_done_ = true;
      return std::string_view(begin, len);
    }
    line_.append(begin, piece);
    if (!ends_here) {
      start_ = end_;
      continue;
    }
    start_ += piece + 1;
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    line_done_ = true;
    return std::string_view(line_);
  }
}

LimitedMessageScanner::LimitedMessageScanner(platform::Conn& conn, size_t max_size)
    : reader_(conn, max_size) {}

bool LimitedMessageScanner::Scan() {
  line_ = {};
  err_.reset();
  auto line = reader_.ReadLine();
  if (line) {
    line_ = *line;
    return true;
  }
  if (!line.error().Is(ErrEndOfStream())) err_ = line.error();
  return false;
}

}  // namespace vembrio::server
