#include "agent/shared/queue/http_error.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace vembrio::queue {

std::string HTTPError::Error() const {
  if (RetryAfter > platform::Duration{}) {
    return fmt::format("HTTP {}: {} (retry after {})", StatusCode, Message, RetryAfter);
  }
  return fmt::format("HTTP {}: {}", StatusCode, Message);
}

platform::Error HTTPError::AsError() const { return platform::Error::WithDetail(Error(), *this); }

platform::Duration ParseRetryAfterSeconds(std::string_view value) {
  // A decimal whole number with an optional sign, nothing else around it.
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return {};
  }
  if (digits.empty()) return {};
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return {};
  // A wish that does not fit in a 64-bit count of nanoseconds would wrap into
  // a wrong wait; it is treated like any other unreadable value.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (seconds > kMaxSeconds || seconds < -kMaxSeconds) return {};
  return platform::Duration::FromNanos(seconds * 1'000'000'000);
}

HTTPError NewHTTPErrorFromResponse(const platform::HttpResponse& resp, std::string message) {
  HTTPError e;
  e.StatusCode = resp.status;
  e.Message = std::move(message);
  e.RetryAfter = ParseRetryAfterSeconds(resp.Header("Retry-After"));
  return e;
}

std::string RetryableError::Error() const { return Err ? Err->Message() : std::string("retryable error"); }

platform::Error RetryableError::AsError() const { return platform::Error::WithDetail(Error(), *this); }

}  // namespace vembrio::queue
