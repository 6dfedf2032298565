// Registration and hello replies: parsing holds no more than a fixed
// multiple of the reply, and a reply that parses keeps parsing the same when
// written back with its two used keys.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "agent/shared/config/registration.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace config = vembrio::config;
  using vembrio::fuzz::Check;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  vembrio::fuzz::AllocBudget budget(size, 32);
  auto r = config::ParseRegistrationResponse(body);
  if (!r) return 0;
  const std::string again = "{\"agent_uuid\":" + boost::json::serialize(boost::json::string(r->AgentUUID)) +
                            ",\"poll_interval\":" + std::to_string(r->PollInterval) + "}";
  auto r2 = config::ParseRegistrationResponse(again);
  Check(r2.has_value() && r2->AgentUUID == r->AgentUUID && r2->PollInterval == r->PollInterval,
        "a reply changed through write and parse");
  return 0;
}
