// Reads newline-terminated lines with a length limit from a descriptor, a
// Conn or any read function, with a deadline on every read.
//
// A line is returned without its LF and without one CR right before it.
// Bytes after a line stay buffered for the next call, so no input is lost
// between calls or across a time-out. A line longer than the limit is
// reported as kTooLong with its first `max_line` bytes; the next call skips
// the rest of that line. A last line without LF is returned at end of input.
// Memory use stays near max_line whatever the input holds.
//
// LineSplitter does the same for bodies that arrive in pieces pushed by the
// transport (a streamed HTTP reply): each piece is cut into lines as it
// comes, a partial line waits for the next piece, and a last line without LF
// counts when the body ends.
//
// Not thread-safe: one reader or splitter per stream, used by one thread at a
// time.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/net.hpp"

namespace vembrio::platform {

class LineReader {
 public:
  enum class Kind { kLine, kTooLong, kEof };
  struct Line {
    Kind kind = Kind::kEof;
    // Valid until the next call on the reader.
    std::string_view text;
  };
  // Reads at most buf.size() bytes: the count, 0 at end of input, or an
  // error (ErrTimeout when the deadline passed).
  using ReadFn = std::function<Result<size_t>(std::span<char> buf, Deadline deadline)>;

  LineReader(ReadFn read, size_t max_line);
  // Reads the descriptor (not owned) with ReadFd.
  static LineReader ForFd(int fd, size_t max_line);
  // Reads the connection (not owned; it must outlive the reader).
  static LineReader ForConn(Conn& conn, size_t max_line);

  // The next line. An error from the source (ErrTimeout included) is passed
  // on and leaves the buffered bytes in place, so the call can be repeated.
  Result<Line> Next(Deadline deadline);

  // Bytes read from the source but not yet returned.
  std::string_view Buffered() const;

 private:
  ReadFn read_;
  size_t max_line_;
  std::string buf_;
  size_t start_ = 0;     // first unconsumed byte in buf_
  size_t scanned_ = 0;   // bytes after start_ already known to hold no LF
  bool skipping_ = false;
  bool eof_ = false;
};

class LineSplitter {
 public:
  // Returning false stops the feeding.
  using LineFn = std::function<bool(std::string_view line)>;
  // Gets the first max_line bytes of a line over the limit; the rest of
  // that line is passed over and splitting goes on. Returning false stops.
  using TooLongFn = std::function<bool(std::string_view head)>;

  // Without `too_long`, a line over the limit is an error.
  explicit LineSplitter(size_t max_line, TooLongFn too_long = {});
  LineSplitter(const LineSplitter&) = delete;
  LineSplitter& operator=(const LineSplitter&) = delete;

  // Ok(true) to go on, Ok(false) when a callback stopped, an error for a
  // line over the limit when no TooLongFn was given.
  Result<bool> Feed(std::string_view piece, const LineFn& fn);
  // The end of the body: delivers a last line without a line feed.
  Result<bool> Finish(const LineFn& fn);

 private:
  Result<bool> drain(const LineFn& fn);

  std::string_view piece_;
  bool end_ = false;
  size_t max_line_;
  TooLongFn too_long_;
  LineReader reader_;
};

}  // namespace vembrio::platform
