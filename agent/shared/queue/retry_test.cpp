/*
 * Checks the retry policy and the retryer built from it: the delay computed for an attempt, which
 * errors count as retryable, and how the retry loop ends on success, at the limit, on a permanent
 * error or on cancellation. The delay and classification tests call the retryer directly, while
 * the loop tests count how often their callback runs. Jitter is off where exact delays are
 * compared, since only then is the result predictable.
 */
#include "agent/shared/queue/retry.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "agent/shared/queue/http_error.hpp"

namespace vembrio::queue {
namespace {

using namespace std::chrono_literals;
using platform::Duration;

// Pins the enumerators' numbers at compile time, so reordering them breaks the build.
static_assert(static_cast<int>(JitterType::NoJitter) == 0);
static_assert(static_cast<int>(JitterType::FullJitter) == 1);
static_assert(static_cast<int>(JitterType::EqualJitter) == 2);
static_assert(static_cast<int>(JitterType::DecorrelatedJitter) == 3);

// Attempt 0 waits 1ms and later attempts 2ms, the ceiling, so the cases that run into the limit
// finish quickly.
RetryPolicy Fast(int maxRetries) {
  RetryPolicy p;
  p.MaxRetries = maxRetries;
  p.InitialDelay = 1ms;
  p.MaxDelay = 2ms;
  p.BackoffFactor = 2;
  p.JitterType = JitterType::NoJitter;
  return p;
}

TEST(RetryPolicyTest, RetryerKeepsItsPolicyAndHealthURL) {
  RetryPolicy p = DefaultRetryPolicy();
  auto r = NewRetryerWithPolicy(p);
  EXPECT_EQ(r->Policy(), p);
  r->SetHealthCheckURL("https://backend.example/health");
  EXPECT_EQ(r->HealthCheckURL(), "https://backend.example/health");
}

TEST(RetryerTest, DelayGrowsByTheFactorUpToTheCeiling) {
  RetryPolicy p = DefaultRetryPolicy();
  p.JitterType = JitterType::NoJitter;
  p.MaxDelay = 1s;
  auto r = NewRetryerWithPolicy(p);
  struct Case {
    int attempt;
    Duration want;
  };
  // The default policy has to start at 100ms and double: attempt 3 gives 100ms * 2^3 = 800ms,
  // while attempt 4 would give 1.6s and is cut to 1s. Attempt 40 checks that a huge power still
  // lands on the ceiling.
  for (const auto& c : {Case{0, 100ms}, Case{1, 200ms}, Case{3, 800ms}, Case{4, 1s}, Case{40, 1s}}) {
    EXPECT_EQ(r->CalculateDelay(c.attempt, std::nullopt), c.want) << c.attempt;
  }
  // The server's Retry-After wins over a shorter back-off, still under the ceiling.
  EXPECT_EQ(r->CalculateDelay(0, HTTPError{503, "x", 500ms}.AsError()), Duration(500ms));
  EXPECT_EQ(r->CalculateDelay(0, HTTPError{503, "x", 30s}.AsError()), Duration(1s));
}

TEST(RetryerTest, JitteredDelaysStayInRange) {
  for (auto type : {JitterType::FullJitter, JitterType::EqualJitter, JitterType::DecorrelatedJitter}) {
    RetryPolicy p = DefaultRetryPolicy();
    p.JitterType = type;
    auto r = NewRetryerWithPolicy(p);
    for (int i = 0; i < 2000; ++i) {
      // Cycles through attempts 0 to 11, so each is sampled at least 166 times per jitter type.
      Duration d = r->CalculateDelay(i % 12, std::nullopt);
      ASSERT_GE(d, Duration{}) << static_cast<int>(type);
      ASSERT_LE(d, p.MaxDelay) << static_cast<int>(type);
    }
  }
}

TEST(RetryerTest, IsRetryableByKind) {
  auto r = NewRetryerWithPolicy(DefaultRetryPolicy());
  struct Case {
    const char* name;
    platform::Error err;
    bool want;
  };
  // The wrapped 429 and the wrapped cancellation check that the kind is found beneath added
  // context; a plain error with no status counts as retryable.
  const Case cases[] = {
      {"503", HTTPError{503, "x", {}}.AsError(), true},
      {"429", platform::Wrap("send", HTTPError{429, "x", {}}.AsError()), true},
      {"400", HTTPError{400, "x", {}}.AsError(), false},
      {"401", HTTPError{401, "x", {}}.AsError(), false},
      {"marked retryable", RetryableError{platform::Error("x"), {}, true}.AsError(), true},
      {"transport", platform::Error("connection refused"), true},
      {"cancelled", platform::Wrap("send", platform::ErrCanceled()), false},
  };
  for (const auto& c : cases) EXPECT_EQ(r->IsRetryable(c.err), c.want) << c.name;
}

TEST(RetryerTest, RetryRunsUntilSuccessOrLimit) {
  struct Case {
    const char* name;
    int maxRetries;
    int failuresBeforeSuccess;  // -1: always fails retryably
    bool permanent;             // fails with a 400 instead
    int wantCalls;
    bool wantOk;
  };
  // The limit excludes the first call: 3 retries allow 4 calls, and 0 retries allow 1.
  const Case cases[] = {
      {"first try", 3, 0, false, 1, true},
      {"after two failures", 3, 2, false, 3, true},
      {"limit reached", 3, -1, false, 4, false},
      {"no retries", 0, -1, false, 1, false},
      {"permanent error", 5, -1, true, 1, false},
  };
  for (const auto& c : cases) {
    auto r = NewRetryerWithPolicy(Fast(c.maxRetries));
    int calls = 0;
    platform::Status st = r->Retry(platform::Context::Background(), [&]() -> platform::Status {
      ++calls;
      if (c.permanent) return platform::Fail(HTTPError{400, "bad", {}}.AsError());
      // The counter is already incremented, so 2 failures before success means the third call
      // succeeds.
      if (c.failuresBeforeSuccess >= 0 && calls > c.failuresBeforeSuccess) return platform::Ok();
      return platform::Fail("unavailable");
    });
    EXPECT_EQ(calls, c.wantCalls) << c.name;
    EXPECT_EQ(st.has_value(), c.wantOk) << c.name;
  }
}

TEST(RetryerTest, CancelledContextStopsTheWait) {
  // With 1000 retries allowed, the limit cannot be what ends the loop after one call.
  RetryPolicy p = Fast(1000);
  p.InitialDelay = 1h;
  p.MaxDelay = 1h;
  auto r = NewRetryerWithPolicy(p);
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  int calls = 0;
  platform::Status st = r->RetryWithBackoff(ctx, [&]() -> platform::Status {
    ++calls;
    cancel();  // cancelled while the first failure is reported: the hour-long wait must end at once
    return platform::Fail("unavailable");
  }, p);
  ASSERT_FALSE(st);
  // The cancellation must be reported, not the callback's own failure.
  EXPECT_TRUE(st.error().Is(platform::ErrCanceled()));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vembrio::queue
