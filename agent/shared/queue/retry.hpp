// The retry policy record and the retryer built from it.
//
// RetryPolicy is a plain value. The core fills one from the configuration's
// "retry" section; the queue store keeps one from DefaultRetryPolicy. A
// RetryerImpl copies its policy and may be used from several tasks: its state
// (generator, last delay, health-check URL) sits behind its own lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"

namespace vembrio::queue {

// Numbered differently from the jitter generator's enumeration in the common
// package (equal jitter is 2 here).
enum class JitterType : int {
  NoJitter = 0,
  FullJitter = 1,
  EqualJitter = 2,
  DecorrelatedJitter = 3,
};

struct RetryPolicy {
  int MaxRetries = 0;                               // "max_retries"
  platform::Duration InitialDelay;                  // "initial_delay"
  platform::Duration MaxDelay;                      // "max_delay"
  double BackoffFactor = 0;                         // "backoff_factor"
  bool ResilientMode = false;                       // "resilient_mode"
  queue::JitterType JitterType = queue::JitterType::NoJitter;  // "jitter_type"
  double MaxJitter = 0;                             // "max_jitter"
  bool operator==(const RetryPolicy&) const = default;
};

// 10 retries, 100 ms first delay, 60 s ceiling, factor 2, equal jitter of 0.5.
RetryPolicy DefaultRetryPolicy();

using RetryOperation = std::function<platform::Status()>;

class Retryer {
 public:
  virtual ~Retryer() = default;
  // The wait before retry number `attempt` (0 for the first retry).
  virtual platform::Duration CalculateDelay(int attempt, const std::optional<platform::Error>& lastErr) = 0;
  virtual bool IsRetryable(const platform::Error& err) = 0;
  // Runs `op` until it succeeds, fails with an error that is not retryable,
  // the retries are used up or `ctx` ends; returns the last error.
  virtual platform::Status Retry(const platform::Context& ctx, const RetryOperation& op) = 0;
  virtual platform::Status RetryWithBackoff(const platform::Context& ctx, const RetryOperation& op,
                                            const RetryPolicy& policy) = 0;
  virtual void SetHealthCheckURL(std::string url) = 0;
};

class RetryerImpl final : public Retryer {
 public:
  explicit RetryerImpl(const RetryPolicy& policy);

  platform::Duration CalculateDelay(int attempt, const std::optional<platform::Error>& lastErr) override;
  bool IsRetryable(const platform::Error& err) override;
  platform::Status Retry(const platform::Context& ctx, const RetryOperation& op) override;
  platform::Status RetryWithBackoff(const platform::Context& ctx, const RetryOperation& op,
                                    const RetryPolicy& policy) override;
  void SetHealthCheckURL(std::string url) override;

  RetryPolicy Policy() const { return policy_; }
  std::string HealthCheckURL() const;

 private:
  platform::Duration delayFor(const RetryPolicy& policy, int attempt,
                              const std::optional<platform::Error>& lastErr);

  const RetryPolicy policy_;
  mutable std::shared_mutex mu_;
  std::string healthCheckURL_;
  std::mt19937_64 rand_;
  platform::Duration lastDelay_;
};

// Copies the policy, seeds a generator from the clock, and starts the last
// delay at the policy's InitialDelay.
std::unique_ptr<RetryerImpl> NewRetryerWithPolicy(const RetryPolicy& policy);

}  // namespace vembrio::queue
