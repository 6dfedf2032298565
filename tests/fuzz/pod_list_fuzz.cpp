// The Kubernetes API server's pod list: decoding holds no more than a fixed
// multiple of the reply, and whatever namespace a pod claims, the pod list
// URL made from it stays one path segment under /api/v1/namespaces/.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/plugins/kubernetes/kubernetes.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace k8s = vembrio::plugins::kubernetes;
  using vembrio::fuzz::Check;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  vembrio::platform::Result<std::vector<k8s::Pod>> pods;
  {
    vembrio::fuzz::AllocBudget budget(size, 48);
    pods = k8s::DecodePodList(body);
  }
  if (!pods) return 0;
  constexpr std::string_view kServer = "https://api:6443";
  const std::string prefix = std::string(kServer) + "/api/v1/namespaces/";
  for (const auto& pod : *pods) {
    if (pod.Namespace.empty()) continue;
    // The namespace's segment ends where the URL's own path goes on.
    const std::string url = k8s::PodsURL(kServer, pod.Namespace);
    Check(url.starts_with(prefix), "the pod list URL left its place", url);
    const std::string_view rest = std::string_view(url).substr(prefix.size());
    const size_t end = rest.find_first_of("/?#");
    Check(end != std::string_view::npos && rest.substr(end).starts_with("/pods?"), "a namespace reached another path",
          url);
  }
  return 0;
}
