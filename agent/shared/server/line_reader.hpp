// Size-limited line framing for intake connections.
//
// A line ends at a line feed; a carriage return right before it belongs to the
// line end. A line longer than the limit (line end not counted) is read up to
// its end and thrown away, and reported as ErrMessageTooLarge. A last line
// ended by the peer closing its side is still a line.
//
// A read that runs into the deadline keeps what it has collected, so the next
// ReadLine goes on with the same line: a request whose bytes arrive slowly is
// neither cut in two nor lost. Not safe for concurrent use: one reader per
// connection, used by the connection's own task.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/net.hpp"

namespace vembrio::server {

// "message exceeds maximum allowed size"
const platform::Error& ErrMessageTooLarge();
// "EOF": the peer closed its side and no line was started.
const platform::Error& ErrEndOfStream();

class LimitedLineReader {
 public:
  // A 100-entry batch request is about 30 KiB: one read takes it whole,
  // where 4 KiB reads needed a system call for every few entries.
  static constexpr size_t kBufferSize = 64 * 1024;

  LimitedLineReader(platform::Conn& conn, size_t max_line_size);

  // Reads of the underlying connection wait at most until this point.
  void SetDeadline(platform::Deadline deadline) { deadline_ = deadline; }

  // The next line without its line end. The view stays valid until the next
  // call. Errors: ErrMessageTooLarge, ErrEndOfStream, platform::ErrTimeout()
  // (the line so far is kept for the next call) or the connection's error.
  platform::Result<std::string_view> ReadLine();

  // Bytes already read from the connection and not yet handed out.
  bool Buffered() const { return start_ < end_; }

 private:
  // Refills the buffer once; 0 bytes means the end of the stream.
  platform::Result<size_t> Fill();

  platform::Conn& conn_;
  size_t max_;
  platform::Deadline deadline_ = platform::kNoDeadline;
  std::array<char, kBufferSize> buf_{};
  size_t start_ = 0;
  size_t end_ = 0;
  std::string line_;
  bool line_done_ = true;   // line_ holds a finished line: empty it first
  bool discarding_ = false; // inside a too-long line, skipping to its end
  bool eof_ = false;
};

// The connection loop's view of a LimitedLineReader: Scan reads the next line
// and reports whether one was read; Bytes gives it; Err gives the error of a
// failed Scan, with the end of the stream reported as no error.
class LimitedMessageScanner {
 public:
  LimitedMessageScanner(platform::Conn& conn, size_t max_size);

  void SetDeadline(platform::Deadline deadline) { reader_.SetDeadline(deadline); }
  bool Scan();
  std::string_view Bytes() const { return line_; }
  const std::optional<platform::Error>& Err() const { return err_; }
  // More of the client's bytes are already read: another request follows.
  bool Buffered() const { return reader_.Buffered(); }

 private:
  LimitedLineReader reader_;
  std::string_view line_;
  std::optional<platform::Error> err_;
};

}  // namespace vembrio::server
