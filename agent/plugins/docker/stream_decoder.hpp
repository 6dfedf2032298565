// Splits the container engine's multiplexed log stream into frames. Each
// frame is an 8-byte header (byte 0 the stream, 2 for standard error and any
// other value for standard output; bytes 4 to 7 the payload length, unsigned
// big-endian) followed by that many payload bytes.
//
// The decoder is fed whatever pieces the transport delivers, so a header or a
// payload may arrive split over any number of pieces. A payload is held whole
// only up to kMaxFramePayload bytes; a longer frame is skipped as it streams
// past, so a peer cannot make the decoder hold more than that.
//
// Not thread-safe: one decoder per stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vembrio::plugins::docker {

// The largest frame payload that is delivered; longer ones are skipped whole.
inline constexpr uint32_t kMaxFramePayload = 1048576;

enum class StreamKind { kStdout, kStderr };

class StreamDecoder {
 public:
  // Called for each complete frame with a non-zero length within the limit;
  // returning false stops the feeding.
  using FrameFn = std::function<bool(StreamKind stream, std::string_view payload)>;

  // Where the stream stands between two pieces, which tells what a stream
  // that ends now was cut inside of: nothing (at a frame boundary, or right
  // after a header), a header, a payload, or an over-long frame.
  enum class Position { kBoundary, kInHeader, kBeforePayload, kInPayload, kSkipping };

  // Feeds one piece; false when `fn` asked to stop (the rest of the piece is
  // then left unread).
  bool Feed(std::string_view piece, const FrameFn& fn);

  Position Where() const;

 private:
  enum class State { kHeader, kPayload, kSkip };

  State state_ = State::kHeader;
  unsigned char header_[8] = {};
  size_t header_len_ = 0;
  StreamKind stream_ = StreamKind::kStdout;
  uint32_t want_ = 0;   // payload bytes still missing
  uint64_t skip_ = 0;   // bytes of an over-long frame still to pass over
  std::string payload_;  // reused between frames
};

}  // namespace vembrio::plugins::docker
