// CloudWatch Logs FilterLogEvents replies: a reply that parses hands back a
// nextToken that travels unchanged into the next request (when it is valid
// UTF-8, as the service's tokens are), and parsing holds no more than a fixed
// multiple of the reply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/plugins/cloudwatch/cloudwatch.hpp"
#include "agent/shared/platform/json.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cw = vembrio::plugins::cloudwatch;
  using vembrio::fuzz::Check;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  vembrio::fuzz::AllocBudget budget(size, 32);
  auto out = cw::ParseOutput(body);
  if (!out) return 0;
  cw::filterLogEventsInput next{"/aws/lambda/orders", 1700000000000, 0, out->NextToken};
  auto request = vembrio::platform::ParseJson(cw::MarshalInput(next));
  Check(request.has_value() && request->is_object(), "the next request is not a JSON object");
  const auto* token = request->as_object().if_contains("nextToken");
  if (out->NextToken.empty()) {
    Check(token == nullptr, "an empty token was sent");
  } else if (vembrio::fuzz::ValidUtf8(out->NextToken)) {
    Check(token != nullptr && token->is_string() && token->get_string() == out->NextToken,
          "the token changed on its way into the next request", out->NextToken);
  }
  return 0;
}
