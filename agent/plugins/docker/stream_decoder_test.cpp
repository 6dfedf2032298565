/*
 * Builds frames by hand, feeds them to StreamDecoder in pieces of several sizes and checks the
 * delivered frames and the final position. Each input must give the same result however it is cut,
 * so the expected values stand once per case. A second test covers a callback that stops the
 * feeding.
 */
#include "agent/plugins/docker/stream_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vembrio::plugins::docker {
namespace {

// Writes the length big-endian into bytes 4 to 7: a `len` of 258 gives 0, 0, 1, 2. Bytes 1 to 3
// stay zero.
std::string Frame(unsigned char stream, size_t len, char fill = 'x') {
  std::string f(8, '\0');
  f[0] = static_cast<char>(stream);
  f[4] = static_cast<char>((len >> 24) & 0xFF);
  f[5] = static_cast<char>((len >> 16) & 0xFF);
  f[6] = static_cast<char>((len >> 8) & 0xFF);
  f[7] = static_cast<char>(len & 0xFF);
  return f + std::string(len, fill);
}

std::string Frame(unsigned char stream, const std::string& payload) {
  // The literal 0 picks the length overload, since an integer conversion ranks above building a
  // string, so this does not call itself.
  std::string f = Frame(stream, 0);
  f[4] = static_cast<char>((payload.size() >> 24) & 0xFF);
  f[5] = static_cast<char>((payload.size() >> 16) & 0xFF);
  f[6] = static_cast<char>((payload.size() >> 8) & 0xFF);
  f[7] = static_cast<char>(payload.size() & 0xFF);
  return f + payload;
}

// Keeps the size and first byte of a payload and not its view, because the decoder reuses that
// buffer for the next frame.
struct Got {
  StreamKind stream;
  size_t size;
  char first;
  bool operator==(const Got&) const = default;
};

// Feeds `input` in pieces of `piece` bytes (0: whole) and records frames.
std::vector<Got> Decode(StreamDecoder& d, const std::string& input, size_t piece) {
  std::vector<Got> got;
  auto fn = [&](StreamKind s, std::string_view p) {
    got.push_back({s, p.size(), p.empty() ? '\0' : p.front()});
    return true;
  };
  // One more than the input makes a single piece and is never zero, which would keep the loop
  // below from advancing.
  if (piece == 0) piece = input.size() + 1;
  for (size_t i = 0; i < input.size(); i += piece) d.Feed(std::string_view(input).substr(i, piece), fn);
  return got;
}

TEST(StreamDecoder, FramesAcrossAnyPieceSize) {
  using P = StreamDecoder::Position;
  const std::string big = Frame(1, kMaxFramePayload, 'b');
  const std::string too_big = Frame(1, kMaxFramePayload + 1, 'z');
  struct Case {
    const char* name;
    std::string input;
    std::vector<Got> want;
    P end;
  };
  // The cut header is given with its length of 3 because a plain literal would end at its first
  // zero byte. Cutting at 8 leaves a full header, at 9 one payload byte more.
  const Case cases[] = {
      {"streams 0 and 1 are stdout, 2 is stderr",
       Frame(0, "a") + Frame(1, "b") + Frame(2, "c") + Frame(7, "d"),
       {{StreamKind::kStdout, 1, 'a'}, {StreamKind::kStdout, 1, 'b'}, {StreamKind::kStderr, 1, 'c'},
        {StreamKind::kStdout, 1, 'd'}},
       P::kBoundary},
      {"a zero-length frame gives nothing and the next is read", Frame(1, "") + Frame(2, "e"),
       {{StreamKind::kStderr, 1, 'e'}}, P::kBoundary},
      {"exactly the limit is delivered", big, {{StreamKind::kStdout, kMaxFramePayload, 'b'}}, P::kBoundary},
      {"one byte over is skipped whole and the next frame is read", too_big + Frame(2, "after"),
       {{StreamKind::kStderr, 5, 'a'}}, P::kBoundary},
      {"cut inside a header", Frame(1, "a") + std::string("\x01\0\0", 3), {{StreamKind::kStdout, 1, 'a'}},
       P::kInHeader},
      {"cut right after a header", Frame(1, "abc").substr(0, 8), {}, P::kBeforePayload},
      {"cut inside a payload", Frame(1, "abc").substr(0, 9), {}, P::kInPayload},
      {"cut inside a skipped frame", too_big.substr(0, 100), {}, P::kSkipping},
  };
  for (const auto& c : cases) {
    // Sizes 1 and 3 cut inside headers, 8 takes a leading header exactly, and 4096 spreads a large
    // payload over many pieces.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}, size_t{8}, size_t{4096}}) {
      if (piece == 1 && c.input.size() > 100000) continue;  // byte-by-byte over a megabyte is slow
      StreamDecoder d;
      EXPECT_EQ(Decode(d, c.input, piece), c.want) << c.name << " piece " << piece;
      EXPECT_EQ(d.Where(), c.end) << c.name << " piece " << piece;
    }
  }
}

TEST(StreamDecoder, StopLeavesTheRestUnread) {
  StreamDecoder d;
  int calls = 0;
  const std::string in = Frame(1, "a") + Frame(1, "b");
  // `++calls < 1` is false on the first call already, so the second frame in the same piece must
  // not be delivered.
  EXPECT_FALSE(d.Feed(in, [&](StreamKind, std::string_view) { return ++calls < 1; }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vembrio::plugins::docker
