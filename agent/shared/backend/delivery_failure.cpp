#include "agent/shared/backend/delivery_failure.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "agent/shared/queue/http_error.hpp"

namespace vembrio::backend {

using worker::FailureClass;

FailureClass ClassifyFailure(const platform::Error& err) {
  if (const auto* he = err.As<queue::HTTPError>()) {
    const int s = he->StatusCode;
    if (s == 401 || s == 403) return FailureClass::kKeyRefused;
    if (s >= 500 || s == 408 || s == 429 || s < 400) return FailureClass::kTransient;
    return FailureClass::kPermanent;
  }
  if (err.As<EntriesRefused>() != nullptr) return FailureClass::kPermanent;
  // Everything else is about the way to the backend, not about the entries:
  // transport failures of every kind, replies that could not be read, no
  // address yet. Dropping data for any of them would turn an outage into loss.
  return FailureClass::kTransient;
}

platform::Error Judged(const platform::Error& err) {
  if (err.As<worker::SendFailure>() != nullptr) return err;
  return platform::Error::WithDetail(err.Message(), worker::SendFailure{ClassifyFailure(err), RetryAfterOf(err)}, err);
}

platform::Duration RetryAfterOf(const platform::Error& err) {
  if (const auto* he = err.As<queue::HTTPError>()) {
    return he->RetryAfter > platform::Duration{} ? he->RetryAfter : platform::Duration{};
  }
  if (const auto* re = err.As<queue::RetryableError>()) {
    return re->RetryAfter > platform::Duration{} ? re->RetryAfter : platform::Duration{};
  }
  return {};
}

platform::Duration ParseRetryAfter(std::string_view value, platform::Time now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (auto secs = queue::ParseRetryAfterSeconds(value); secs > platform::Duration{}) return secs;
  auto at = platform::ParseHTTPDate(value);
  if (!at || *at <= now) return {};
  return platform::Duration(*at - now);
}

bool IsUnknownKeyRefusal(std::string_view reason) {
  std::string lower(reason);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("unknown key") != std::string::npos;
}

}  // namespace vembrio::backend
