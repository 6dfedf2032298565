// The container engine's reply to the list of running containers: decoding
// holds no more than a fixed multiple of the reply, and whatever ID a
// container claims, the inspection URL made from it stays one path segment
// under the engine's containers (no "/", "?" or "#" of the ID's own).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/plugins/docker/docker.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace docker = vembrio::plugins::docker;
  using vembrio::fuzz::Check;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  vembrio::platform::Result<std::vector<docker::Container>> list;
  {
    vembrio::fuzz::AllocBudget budget(size, 48);
    list = docker::DecodeContainerList(body);
  }
  if (!list) return 0;
  constexpr std::string_view kBase = "http://docker";
  const std::string prefix = std::string(kBase) + "/v1.41/containers/";
  for (const auto& c : *list) {
    Check(docker::ShortID(c.ID).size() <= 12, "a short ID is longer than 12");
    Check(!docker::ContainerName(c).starts_with('/') || c.Names.front().starts_with("//"),
          "a container name keeps its leading slash");
    const std::string url = docker::InspectURL(kBase, "1.41", c.ID);
    Check(url.starts_with(prefix) && url.ends_with("/json"), "the inspection URL left its place", url);
    const std::string_view segment = std::string_view(url).substr(prefix.size(), url.size() - prefix.size() - 5);
    Check(segment.find_first_of("/?#") == std::string_view::npos, "an ID reached another path", url);
  }
  return 0;
}
