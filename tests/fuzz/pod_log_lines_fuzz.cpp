// Pod log bodies cut into lines as the pod follower does (a line over the
// limit ends the body with an error): the lines and the refusal do not
// depend on how the body arrived in pieces, no line is longer than the limit
// or holds a line feed, every line builds an entry, and splitting holds no
// more than a fixed multiple of the body. The first byte picks the line
// limit (0: the program's own), so that the limit is reached often.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/plugins/kubernetes/kubernetes.hpp"
#include "agent/shared/pluginsdk/plugin_config.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/line_split.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace k8s = vembrio::plugins::kubernetes;
  namespace fz = vembrio::fuzz;
  static const vembrio::pluginsdk::PluginConfig config = vembrio::pluginsdk::DefaultPluginConfig();
  if (size == 0) return 0;
  const size_t max_line = data[0] == 0 ? k8s::kMaxLogLine : data[0];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  fz::SplitOutcome whole;
  {
    // The splitter reads in blocks of at least 4 KiB.
    fz::AllocBudget budget(body.size(), 8, 1 << 20);
    whole = fz::SplitLines({body}, max_line, false);
  }
  fz::Check(whole == fz::SplitLines(fz::Pieces(body, fz::SeedFrom(body)), max_line, false),
            "the lines depend on how the body was cut");
  const k8s::PodKey key{"default", "web-7d4b9c6f5-x2x9k", "nginx"};
  for (const auto& line : whole.lines) (void)k8s::BuildEntry(config, key, "node-1", line);
  return 0;
}
