// The error of a backend request that got a reply of status 400 or above, and
// the cause wrapper that marks an error as worth retrying.
//
// Both are plain values. AsError() puts one into a platform::Error as a typed
// detail, so a caller several wrappers up finds it again with
// err.As<queue::HTTPError>() and can read the status and the server's
// Retry-After wish.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/http.hpp"

namespace vembrio::queue {

struct HTTPError {
  int StatusCode = 0;               // "status_code"
  std::string Message;              // "message"
  platform::Duration RetryAfter;    // "retry_after"; 0 when the reply gave none

  // "HTTP 503: x", or "HTTP 503: x (retry after 30s)" when RetryAfter > 0.
  std::string Error() const;
  // An error with that text carrying this record as its detail.
  platform::Error AsError() const;
};

// The status of `resp`, the given message, and the reply's "Retry-After"
// taken as seconds when it is a decimal whole number (sign allowed); a date
// or any other form leaves RetryAfter 0.
HTTPError NewHTTPErrorFromResponse(const platform::HttpResponse& resp, std::string message);

// Seconds of a "Retry-After" value as above; 0 for any other form.
platform::Duration ParseRetryAfterSeconds(std::string_view value);

struct RetryableError {
  std::optional<platform::Error> Err;  // "error": the cause
  platform::Duration RetryAfter;       // "retry_after"
  bool Temporary = false;              // "temporary"

  // The cause's text ("retryable error" when there is none).
  std::string Error() const;
  // An error with that text carrying this record as its detail; the cause is
  // reached through the detail's Err.
  platform::Error AsError() const;
};

}  // namespace vembrio::queue
