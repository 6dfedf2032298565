/*
 * Runs an operation again after failures that may pass, waiting longer each time. RetryWithBackoff
 * is the loop: it runs the operation, lets IsRetryable judge the error, takes a wait from delayFor
 * and sleeps on the context, so a stop cuts the wait short. The generator and the last delay are
 * shared by all callers of one retryer and change under its lock, which is never held while the
 * operation runs or the loop waits.
 */
#include "agent/shared/queue/retry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "agent/shared/platform/time.hpp"
#include "agent/shared/queue/http_error.hpp"

namespace vembrio::queue {

namespace {

using platform::Duration;

// The limit as a double is exactly 2^63, one above the largest int64, so the test catches every
// value whose cast would overflow, infinity included. NaN and negatives become zero.
Duration ToDuration(double ns) {
  constexpr double kMax = 9223372036854775807.0;
  if (std::isnan(ns) || ns <= 0) return Duration{};
  if (ns >= kMax) return Duration::FromNanos(std::numeric_limits<int64_t>::max());
  return Duration::FromNanos(static_cast<int64_t>(ns));
}

// The top 63 bits over 2^63. Draws close to 2^63 round up to it as doubles and would give 1.0, so
// they are drawn again to keep the range below 1.
double Uniform(std::mt19937_64& rng) {
  constexpr double kTwo63 = 9223372036854775808.0;
  for (;;) {
    double u = static_cast<double>(rng() >> 1) / kTwo63;
    if (u < 1.0) return u;
  }
}

}  // namespace

RetryPolicy DefaultRetryPolicy() {
  using namespace std::chrono_literals;
  RetryPolicy p;
  p.MaxRetries = 10;
  p.InitialDelay = 100ms;
  p.MaxDelay = 60s;
  p.BackoffFactor = 2.0;
  p.ResilientMode = false;
  p.JitterType = JitterType::EqualJitter;
  p.MaxJitter = 0.5;
  return p;
}

RetryerImpl::RetryerImpl(const RetryPolicy& policy)
    : policy_(policy),
      rand_(static_cast<uint64_t>(platform::UnixNanos(platform::Now()))),
      lastDelay_(policy.InitialDelay) {}

std::unique_ptr<RetryerImpl> NewRetryerWithPolicy(const RetryPolicy& policy) {
  return std::make_unique<RetryerImpl>(policy);
}

// Not a pure query: each call draws from the generator and replaces the last delay.
Duration RetryerImpl::CalculateDelay(int attempt, const std::optional<platform::Error>& lastErr) {
  return delayFor(policy_, attempt, lastErr);
}

// Exponential back-off from InitialDelay by BackoffFactor per attempt, at
// least what the server asked for in Retry-After, jittered by the policy's
// kind, and never above MaxDelay (when one is set) nor below zero.
Duration RetryerImpl::delayFor(const RetryPolicy& policy, int attempt,
                               const std::optional<platform::Error>& lastErr) {
  const double initial = static_cast<double>(policy.InitialDelay.Nanoseconds());
  const double factor = policy.BackoffFactor > 0 ? policy.BackoffFactor : 1.0;
  const double cap = policy.MaxDelay > Duration{} ? static_cast<double>(policy.MaxDelay.Nanoseconds())
                                                  : std::numeric_limits<double>::infinity();
  // In doubles, a large attempt grows towards infinity and is cut by the cap, where integer
  // nanoseconds would overflow.
  double d = initial * std::pow(factor, std::max(attempt, 0));
  if (lastErr) {
    if (const auto* h = lastErr->As<HTTPError>(); h != nullptr && h->RetryAfter > Duration{}) {
      d = std::max(d, static_cast<double>(h->RetryAfter.Nanoseconds()));
    } else if (const auto* r = lastErr->As<RetryableError>(); r != nullptr && r->RetryAfter > Duration{}) {
      d = std::max(d, static_cast<double>(r->RetryAfter.Nanoseconds()));
    }
  }
  // Capped before the jitter, so long delays still spread out instead of all landing on the cap.
  d = std::min(d, cap);

  std::unique_lock lock(mu_);
  const double j = policy.MaxJitter;
  switch (policy.JitterType) {
    case JitterType::FullJitter:
      d = d * Uniform(rand_);
      break;
    case JitterType::EqualJitter:
      // With d = 100 ms and j = 0.5 this gives 50 ms up to 75 ms.
      d = 0.5 * d + j * (0.5 * d) * Uniform(rand_);
      break;
    case JitterType::DecorrelatedJitter: {
      const double last = static_cast<double>(lastDelay_.Nanoseconds());
      // With initial and last at 100 ms the draw is from 100 to 300 ms; the max keeps the range
      // from turning negative after a short last delay.
      const double top = std::max(3 * last, initial);
      d = std::min(initial + (top - initial) * Uniform(rand_), cap);
      break;
    }
    case JitterType::NoJitter:
    default:
      break;
  }
  // Capped again because a MaxJitter above 1 can lift the result over d.
  Duration result = ToDuration(std::min(d, cap));
  lastDelay_ = result;
  return result;
}

bool RetryerImpl::IsRetryable(const platform::Error& err) {
  // Comes first, so a cancelled call isn't repeated even if its error is also marked retryable.
  if (err.Is(platform::ErrCanceled()) || err.Is(platform::ErrDeadlineExceeded())) return false;
  if (err.As<RetryableError>() != nullptr) return true;
  if (const auto* h = err.As<HTTPError>()) {
    // The server is overloaded or failing, or asked us to slow down; any
    // other client error will fail the same way again.
    return h->StatusCode >= 500 || h->StatusCode == 429 || h->StatusCode == 408;
  }
  // Transport failures (refused, reset, timed out) are worth another try.
  return true;
}

platform::Status RetryerImpl::Retry(const platform::Context& ctx, const RetryOperation& op) {
  return RetryWithBackoff(ctx, op, policy_);
}

platform::Status RetryerImpl::RetryWithBackoff(const platform::Context& ctx, const RetryOperation& op,
                                               const RetryPolicy& policy) {
  for (int attempt = 0;; ++attempt) {
    if (auto e = ctx.Err()) return platform::Fail(*e);
    platform::Status st = op();
    if (st) return st;
    if (!IsRetryable(st.error())) return st;
    // The attempt count starts at 0, so MaxRetries 3 allows four runs, and 0 allows one.
    if (attempt >= policy.MaxRetries) {
      return platform::Fail(platform::Wrapf(st.error(), "giving up after {} attempts", attempt + 1));
    }
    Duration wait = delayFor(policy, attempt, st.error());
    if (ctx.WaitFor(wait)) {
      // The context's error stays in the chain so callers can tell a stop
      // from a failure; the last failure is kept in the text.
      platform::Error stop = ctx.Err().value_or(platform::ErrCanceled());
      return platform::Fail(platform::Error(
          fmt::format("{} (last error: {})", stop.Message(), st.error().Message()), stop));
    }
  }
}

void RetryerImpl::SetHealthCheckURL(std::string url) {
  std::unique_lock lock(mu_);
  healthCheckURL_ = std::move(url);
}

std::string RetryerImpl::HealthCheckURL() const {
  std::shared_lock lock(mu_);
  return healthCheckURL_;
}

}  // namespace vembrio::queue
