// The backend's rate-limit headers as the sender reads them from a reply:
// "Name: value" lines (up to an empty one) become the reply's headers. A
// value is taken exactly when its header is an optional sign and decimal
// digits that fit in 64 bits, and then equals what the C library reads from
// the same text; anything else leaves it absent. The warning test never
// overflows.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "agent/shared/backend/multipart_sender.hpp"
#include "agent/shared/platform/http.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

// An independent reading: the text must be a sign at most and digits; strtoll
// then reads it whole, or reports that it does not fit.
std::optional<int64_t> Expected(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const std::string copy(text);
  errno = 0;
  const long long v = std::strtoll(copy.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace backend = vembrio::backend;
  using vembrio::fuzz::Check;
  vembrio::platform::HttpResponse resp;
  for (const std::string_view line : vembrio::fuzz::Lines(std::string_view(reinterpret_cast<const char*>(data), size))) {
    if (line.empty()) break;
    const size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }

  const backend::RateLimitHeaders got = backend::ReadRateLimitHeaders(resp);
  const std::pair<const char*, const std::optional<int64_t>*> fields[] = {
      {"X-RateLimit-Limit", &got.Limit}, {"X-RateLimit-Remaining", &got.Remaining}, {"X-RateLimit-Reset", &got.Reset}};
  for (const auto& [name, value] : fields) {
    const std::string_view text = resp.Header(name);
    Check(*value == Expected(text), "a rate-limit value read otherwise than its decimal text", text);
  }
  (void)backend::NearRateLimit(got.Limit.value_or(0), got.Remaining.value_or(0));
  (void)backend::NearRateLimit(got.Reset.value_or(INT64_MIN), got.Limit.value_or(INT64_MAX));
  return 0;
}
