// The container engine's log streams. The first byte picks the form: even,
// the multiplexed stream of frames; odd, the raw stream of a container with
// a terminal, cut into lines with over-long ones passed over (the rest of
// that byte, when not zero, is a small line limit so that it is reached).
// Either way what is delivered does not depend on how the transport cut the
// stream into pieces, each frame payload or line is within its limit, and
// decoding holds no more than a fixed multiple of what was fed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/plugins/docker/stream_decoder.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/line_split.hpp"

namespace {

namespace docker = vembrio::plugins::docker;
namespace fz = vembrio::fuzz;
using Frames = std::vector<std::pair<docker::StreamKind, std::string>>;

docker::StreamDecoder::Position Decode(const std::vector<std::string_view>& pieces, Frames& out) {
  docker::StreamDecoder decoder;
  auto keep = [&](docker::StreamKind kind, std::string_view payload) {
    fz::Check(!payload.empty() && payload.size() <= docker::kMaxFramePayload,
              "a delivered payload is empty or over the limit");
    out.emplace_back(kind, std::string(payload));
    return true;
  };
  for (std::string_view piece : pieces) decoder.Feed(piece, keep);
  return decoder.Where();
}

void Framed(std::string_view stream) {
  Frames whole, cut;
  docker::StreamDecoder::Position at_whole;
  {
    // The frames kept by this test count too: twice the stream, plus the
    // decoder's own buffer.
    fz::AllocBudget budget(stream.size(), 8);
    at_whole = Decode({stream}, whole);
  }
  const auto at_cut = Decode(fz::Pieces(stream, fz::SeedFrom(stream)), cut);
  fz::Check(whole == cut, "the frames depend on how the stream was cut");
  fz::Check(at_whole == at_cut, "the end position depends on how the stream was cut");
}

void Raw(std::string_view stream, size_t max_line) {
  fz::SplitOutcome whole;
  {
    // The splitter reads in blocks of at least 4 KiB.
    fz::AllocBudget budget(stream.size(), 8, 1 << 20);
    whole = fz::SplitLines({stream}, max_line, true);
  }
  fz::Check(!whole.failed, "a raw stream failed on an over-long line");
  fz::Check(whole == fz::SplitLines(fz::Pieces(stream, fz::SeedFrom(stream)), max_line, true),
            "the lines depend on how the stream was cut");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    Framed(stream);
  } else {
    Raw(stream, data[0] >> 1 == 0 ? docker::kMaxFramePayload : data[0] >> 1);
  }
  return 0;
}
