// The container engine's inspection reply: decoding holds no more than a
// fixed multiple of the reply, and a reply with no "Config" at all is read
// as a framed stream.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/plugins/docker/docker.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace docker = vembrio::plugins::docker;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  vembrio::platform::Result<docker::ContainerDetails> details;
  {
    vembrio::fuzz::AllocBudget budget(size, 48);
    details = docker::DecodeInspect(body);
  }
  // Member names match without regard to case, and may be escaped.
  const bool may_name_config = body.find_first_of("cC\\") != std::string_view::npos;
  if (details && details->Tty) vembrio::fuzz::Check(may_name_config, "a terminal stream without a Config member");
  return 0;
}
