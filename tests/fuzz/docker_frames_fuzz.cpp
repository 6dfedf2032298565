// The container engine's multiplexed log stream: the frames delivered do not
// depend on how the transport cut the stream into pieces, each payload is
// within the frame limit, and the decoder holds no more than a fixed multiple
// of what it was fed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/plugins/docker/stream_decoder.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace docker = vembrio::plugins::docker;
using Frames = std::vector<std::pair<docker::StreamKind, std::string>>;

docker::StreamDecoder::Position Decode(const std::vector<std::string_view>& pieces, Frames& out) {
  docker::StreamDecoder decoder;
  auto keep = [&](docker::StreamKind kind, std::string_view payload) {
    vembrio::fuzz::Check(!payload.empty() && payload.size() <= docker::kMaxFramePayload,
                         "a delivered payload is empty or over the limit");
    out.emplace_back(kind, std::string(payload));
    return true;
  };
  for (std::string_view piece : pieces) decoder.Feed(piece, keep);
  return decoder.Where();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vembrio::fuzz::Check;
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  Frames whole, cut;
  docker::StreamDecoder::Position at_whole;
  {
    // The frames kept by this test count against the budget too: twice the
    // stream, plus the decoder's own buffer.
    vembrio::fuzz::AllocBudget budget(size, 8);
    at_whole = Decode({stream}, whole);
  }
  uint64_t seed = 0;
  for (size_t i = 0; i < size && i < 8; ++i) seed = (seed << 8) | data[i];
  const auto at_cut = Decode(vembrio::fuzz::Pieces(stream, seed), cut);
  Check(whole == cut, "the frames depend on how the stream was cut");
  Check(at_whole == at_cut, "the end position depends on how the stream was cut");
  return 0;
}
