// Endpoint discovery replies (the first byte picks the regional static
// document or the discovery answer): a found endpoint always has an address,
// and decoding holds no more than a fixed multiple of the reply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sdk/pkg/discovery/discovery.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace discovery = vembrio::sdk::discovery;
  using vembrio::fuzz::Check;
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  vembrio::fuzz::AllocBudget budget(body.size(), 32);
  auto found = data[0] & 1 ? discovery::DecodeStaticDiscoveryReply(body, "https://eu.discovery.example/v1.json")
                           : discovery::DecodeDiscoveryReply(body, "https://api.example/api/discovery");
  if (found) Check(!found->BaseURL.empty(), "an endpoint was found without an address");
  return 0;
}
