// Back-off jitter: spreads retry delays so that many failing senders do not
// retry in step.
//
// Every kind is computed in double precision over nanoseconds and cut toward
// zero. A Jitter serialises ApplyJitter calls with its own lock, so one
// generator may be shared by many tasks and the decorrelated kind's memory of
// the previous delay stays consistent.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>

#include "agent/shared/platform/duration.hpp"

namespace vembrio::common {

// Numbered differently from the retry policy's own enumeration in the queue
// package (equal jitter is 1 here).
enum class JitterType : int {
  FullJitter = 0,
  EqualJitter = 1,
  ExponentialJitter = 2,
  DecorrelatedJitter = 3,
};

struct JitterConfig {
  JitterType Type = JitterType::FullJitter;
  double MaxJitter = 0;
  uint64_t Seed = 0;  // 0 asks for a seed from the clock
};

class Jitter {
 public:
  // MaxJitter exactly 0 becomes 0.5, above 1 becomes 1; a negative one is kept.
  explicit Jitter(JitterConfig config);

  Jitter(const Jitter&) = delete;
  Jitter& operator=(const Jitter&) = delete;

  // The jittered delay for `base`; a base of zero or less comes back as is.
  platform::Duration ApplyJitter(platform::Duration base, int attempt);

  const JitterConfig& Config() const { return config_; }

 private:
  double uniform();      // [0, 1)
  double exponential();  // rate 1
  double equal(double base);

  JitterConfig config_;
  std::mutex mu_;
  std::mt19937_64 rand_;
  platform::Duration lastDelay_{};
};

std::unique_ptr<Jitter> NewJitter(JitterConfig config);

}  // namespace vembrio::common
