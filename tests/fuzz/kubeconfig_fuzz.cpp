// A kubeconfig file (JSON, as the plugin reads it): decoding holds no more
// than a fixed multiple of the file, and fails or gives lists whose entries
// came from the file (never more entries than the file has bytes).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/plugins/kubernetes/connection.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace k8s = vembrio::plugins::kubernetes;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vembrio::platform::Result<k8s::KubeConfig> kc;
  {
    vembrio::fuzz::AllocBudget budget(size, 48);
    kc = k8s::DecodeKubeConfig(text);
  }
  if (!kc) return 0;
  vembrio::fuzz::Check(kc->Clusters.size() + kc->Users.size() + kc->Contexts.size() <= size,
                       "more kubeconfig entries than bytes");
  return 0;
}
