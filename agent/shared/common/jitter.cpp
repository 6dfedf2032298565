/*
 * Turns a base delay into a randomised one, using a formula picked by the configured kind.
 * ApplyJitter holds the lock while it draws from the one seeded generator, and the floating-point
 * result goes through a saturating conversion. Besides the generator, only the decorrelated kind
 * carries state between calls: its previous result sets the range of the next.
 */
#include "agent/shared/common/jitter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "agent/shared/platform/time.hpp"

namespace vembrio::common {

namespace {

// Cuts toward zero; a value beyond the 64-bit range saturates instead of
// being undefined.
platform::Duration ToDuration(double ns) {
  constexpr double kMax = 9223372036854775807.0;  // rounds to 2^63
  // NaN compares false with both bounds below, so it has to be caught before the cast.
  if (std::isnan(ns)) return platform::Duration{};
  if (ns >= kMax) return platform::Duration::FromNanos(std::numeric_limits<int64_t>::max());
  if (ns <= -kMax) return platform::Duration::FromNanos(std::numeric_limits<int64_t>::min());
  return platform::Duration::FromNanos(static_cast<int64_t>(ns));
}

}  // namespace

Jitter::Jitter(JitterConfig config) : config_(config) {
  if (config_.MaxJitter == 0) {
    config_.MaxJitter = 0.5;
  } else if (config_.MaxJitter > 1) {
    config_.MaxJitter = 1;
  }
  uint64_t seed = config_.Seed;
  if (seed == 0) seed = static_cast<uint64_t>(platform::UnixNanos(platform::Now()));
  rand_.seed(seed);
}

std::unique_ptr<Jitter> NewJitter(JitterConfig config) { return std::make_unique<Jitter>(config); }

double Jitter::uniform() {
  constexpr double kTwo63 = 9223372036854775808.0;
  for (;;) {
    double u = static_cast<double>(rand_() >> 1) / kTwo63;
    // A 63-bit draw close to 2^63 rounds up to it as a double, giving exactly 1.0. Drawing again
    // keeps the range half-open and the logarithm in exponential() finite.
    if (u < 1.0) return u;
  }
}

double Jitter::exponential() {
  // Inverse transform over a uniform variate from the same generator, so a
  // fixed seed gives the same delays on every platform.
  return -std::log1p(-uniform());
}

double Jitter::equal(double base) { return 0.5 * base + config_.MaxJitter * (0.5 * base) * uniform(); }

platform::Duration Jitter::ApplyJitter(platform::Duration base, int attempt) {
  if (base <= platform::Duration{}) return base;
  std::lock_guard lock(mu_);
  const double b = static_cast<double>(base.Nanoseconds());
  const double j = config_.MaxJitter;
  switch (config_.Type) {
    case JitterType::FullJitter:
      return ToDuration(b * j * uniform());
    case JitterType::ExponentialJitter: {
      double e = exponential();
      // The extra averages 0.1 * (attempt + 1) of the base before the cap, so attempt 4 adds about
      // half the base.
      double extra = std::min(0.1 * (e / (1.0 / (static_cast<double>(attempt) + 1.0))) * b, j * b);
      return ToDuration(b + extra);
    }
    case JitterType::DecorrelatedJitter: {
      platform::Duration result;
      if (lastDelay_ == platform::Duration{}) {
        result = ToDuration(equal(b));
      } else {
        const double l = static_cast<double>(lastDelay_.Nanoseconds());
        // With a base of 1 s and a last delay of 0.75 s, c is 2.25 s; a MaxJitter of 0.5 then
        // gives a top of 1.625 s.
        const double c = std::max(std::min(3 * b, 3 * l), b);
        const double top = j < 1 ? b + (c - b) * j : c;
        result = ToDuration(b + (top - b) * uniform());
      }
      lastDelay_ = result;
      return result;
    }
    case JitterType::EqualJitter:
    default:
      return ToDuration(equal(b));
  }
}

}  // namespace vembrio::common
