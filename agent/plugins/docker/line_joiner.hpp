// Puts back together the lines the engine split. The engine keeps a line of
// more than its copy buffer (16 KiB) as several records, each stamped with
// the time of the line's first piece; every piece but the last fills the
// buffer and has no line feed. Asked for time stamps, the engine writes the
// stamp and a blank before every record.
//
// - Framed streams (FrameJoiner): a payload that fills the buffer without a
//   line end is a piece; the following payloads of the same stamp (their
//   stamp and blank dropped) are added to it up to one that ends the line
//   or is shorter. A payload of another stamp ends the piece as it is. A
//   short record without a line feed (output that ended without one, or an
//   engine that never writes them) is whole: it is never held back.
// - Raw streams of containers with a terminal (JoinRawLine): the records run
//   into each other within one line, so a repeat of the line's own leading
//   stamp and blank marks where a piece ended and is cut out.
//
// A line longer than `max_line` bytes can never be sent: it is passed over
// whole, once, through `too_long`, never held past that size.
//
// Not thread-safe: one joiner per output stream of one follower.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vembrio::plugins::docker {

// The stamp at the start of a stamped record ("2024-...Z" before the first
// blank), or "" when it has none.
std::string_view RecordStamp(std::string_view record);

// Removes every repeat of the line's leading "<stamp> " after its start;
// `line` unchanged when it has no stamp or no repeat.
void JoinRawLine(std::string& line);

// The engine's copy buffer: a record of this many bytes (after its stamp)
// without a line end is a piece of a longer line.
inline constexpr size_t kEnginePieceBytes = 16 * 1024;

class FrameJoiner {
 public:
  // Returning false stops the feeding.
  using LineFn = std::function<bool(std::string_view line)>;
  // Gets the size a line reached when it was given up.
  using TooLongFn = std::function<void(size_t size)>;

  FrameJoiner(size_t max_line, TooLongFn too_long, size_t piece_bytes = kEnginePieceBytes)
      : max_line_(max_line), piece_bytes_(piece_bytes), too_long_(std::move(too_long)) {}

  // One frame payload; `fn` gets each line completed by it, whole.
  bool Feed(std::string_view payload, const LineFn& fn);
  // The stream ended: a piece still held goes out as it is.
  bool Finish(const LineFn& fn);

 private:
  bool emit(const LineFn& fn);
  // A record that fills the engine's buffer without ending its line.
  bool isPiece(std::string_view payload, size_t stamp_len) const;

  size_t max_line_;
  size_t piece_bytes_;
  TooLongFn too_long_;
  std::string pending_;  // the line so far, its stamp first
  size_t stamp_len_ = 0;  // of pending_'s stamp
  size_t dropped_ = 0;    // bytes passed over once pending_ grew past max_line_
  bool holding_ = false;
};

}  // namespace vembrio::plugins::docker
