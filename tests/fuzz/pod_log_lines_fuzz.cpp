// Pod log bodies cut into lines: the lines (and a too-long line's refusal)
// do not depend on how the body arrived in pieces, no line is longer than the
// limit or holds a line feed, every line builds an entry, and the splitter
// holds no more than a fixed multiple of the body. The first byte picks the
// line limit, so that the limit is reached often.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/plugins/kubernetes/kubernetes.hpp"
#include "agent/shared/pluginsdk/plugin_config.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace k8s = vembrio::plugins::kubernetes;

struct Outcome {
  std::vector<std::string> lines;
  bool failed = false;
  bool operator==(const Outcome&) const = default;
};

Outcome Split(const std::vector<std::string_view>& pieces, size_t max_line) {
  Outcome out;
  k8s::LineSplitter splitter(max_line);
  auto keep = [&](std::string_view line) {
    vembrio::fuzz::Check(line.size() <= max_line, "a line is longer than the limit");
    vembrio::fuzz::Check(line.find('\n') == std::string_view::npos, "a line holds a line feed");
    out.lines.emplace_back(line);
    return true;
  };
  for (std::string_view piece : pieces) {
    auto r = splitter.Feed(piece, keep);
    if (!r) {
      out.failed = true;
      return out;
    }
  }
  out.failed = !splitter.Finish(keep).has_value();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vembrio::fuzz::Check;
  static const vembrio::pluginsdk::PluginConfig config = vembrio::pluginsdk::DefaultPluginConfig();
  if (size == 0) return 0;
  const size_t max_line = data[0] == 0 ? k8s::kMaxLogLine : data[0];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome whole;
  {
    vembrio::fuzz::AllocBudget budget(body.size(), 8);
    whole = Split({body}, max_line);
  }
  uint64_t seed = size;
  for (size_t i = 1; i < size && i < 9; ++i) seed = (seed << 8) | data[i];
  Check(whole == Split(vembrio::fuzz::Pieces(body, seed), max_line), "the lines depend on how the body was cut");
  const k8s::PodKey key{"default", "web-7d4b9c6f5-x2x9k", "nginx"};
  for (const auto& line : whole.lines) (void)k8s::BuildEntry(config, key, "node-1", line);
  return 0;
}
