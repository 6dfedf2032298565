/*
 * Turns pieces of any size into whole frames with a three-state machine. The header state gathers
 * 8 bytes and picks the payload or the skip state by the length; both return to it when their
 * count reaches zero. Unfinished work stays in the members, so the next Feed goes on where the
 * last one ended, and Where reads the cut from them.
 */
#include "agent/plugins/docker/stream_decoder.hpp"

#include <algorithm>

namespace vembrio::plugins::docker {

bool StreamDecoder::Feed(std::string_view piece, const FrameFn& fn) {
  while (!piece.empty()) {
    switch (state_) {
      case State::kHeader: {
        const size_t n = std::min(piece.size(), sizeof header_ - header_len_);
        std::copy_n(piece.data(), n, header_ + header_len_);
        header_len_ += n;
        piece.remove_prefix(n);
        if (header_len_ < sizeof header_) break;
        header_len_ = 0;
        stream_ = header_[0] == 2 ? StreamKind::kStderr : StreamKind::kStdout;
        // Bytes 0, 0, 1, 2 give 258. Widening before the shift keeps a first byte of 128 or more
        // from overflowing a signed int.
        const uint32_t len = (uint32_t{header_[4]} << 24) | (uint32_t{header_[5]} << 16) |
                             (uint32_t{header_[6]} << 8) | uint32_t{header_[7]};
        if (len == 0) break;
        if (len > kMaxFramePayload) {
          skip_ = len;
          state_ = State::kSkip;
          break;
        }
        want_ = len;
        payload_.clear();
        state_ = State::kPayload;
        break;
      }
      case State::kPayload: {
        const size_t n = std::min<size_t>(piece.size(), want_);
        payload_.append(piece.data(), n);
        want_ -= static_cast<uint32_t>(n);
        piece.remove_prefix(n);
        if (want_ > 0) break;
        // Set before the callback, so a stop leaves the decoder at a frame boundary.
        state_ = State::kHeader;
        if (!fn(stream_, payload_)) return false;
        break;
      }
      case State::kSkip: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), skip_));
        skip_ -= n;
        piece.remove_prefix(n);
        if (skip_ == 0) state_ = State::kHeader;
        break;
      }
    }
  }
  return true;
}

StreamDecoder::Position StreamDecoder::Where() const {
  switch (state_) {
    case State::kHeader:
      return header_len_ == 0 ? Position::kBoundary : Position::kInHeader;
    case State::kPayload:
      return payload_.empty() ? Position::kBeforePayload : Position::kInPayload;
    case State::kSkip:
      return Position::kSkipping;
  }
  return Position::kBoundary;
}

}  // namespace vembrio::plugins::docker
