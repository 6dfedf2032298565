/*
 * Checks the range of the jitter kinds, their repeatability and their edge cases by calling
 * ApplyJitter with fixed seeds. The range tests make many draws and compare each with bounds
 * worked out from the formulas. The rest cover bases of zero or less, MaxJitter normalisation and
 * saturation near the 64-bit limit.
 */
#include "agent/shared/common/jitter.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace vembrio::common {
namespace {

using namespace std::chrono_literals;
using platform::Duration;

constexpr int kDraws = 20000;

// The decorrelated kind is absent from the table because its upper bound moves with the previous
// delay; the next test covers it.
TEST(JitterTest, EveryKindStaysWithinItsBounds) {
  const Duration base = 1s;
  const double b = static_cast<double>(base.Nanoseconds());
  struct Case {
    const char* name;
    JitterType type;
    double maxJitter;
    double lo;  // inclusive, in units of the base
    double hi;
    bool hiInclusive;
  };
  // Equal jitter with J=0.25 tops out at 0.5 + 0.25 * 0.5 = 0.625. The exponential kind is the one
  // with an inclusive top, because its extra is clamped to exactly J times the base.
  const Case cases[] = {
      {"full, J=1", JitterType::FullJitter, 1.0, 0.0, 1.0, false},
      {"full, J=0.3", JitterType::FullJitter, 0.3, 0.0, 0.3, false},
      {"equal, J=0.25", JitterType::EqualJitter, 0.25, 0.5, 0.625, false},
      {"equal, J=1", JitterType::EqualJitter, 1.0, 0.5, 1.0, false},
      {"exponential, J=0.5", JitterType::ExponentialJitter, 0.5, 1.0, 1.5, true},
      {"unknown kind acts as equal", static_cast<JitterType>(9), 0.25, 0.5, 0.625, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Jitter j({c.type, c.maxJitter, 42});
    double seenLo = 2, seenHi = 0;
    for (int i = 0; i < kDraws; ++i) {
      // Cycling the attempt through 0 to 4 varies the exponential kind's average extra; the other
      // kinds here ignore it.
      double d = static_cast<double>(j.ApplyJitter(base, i % 5).Nanoseconds()) / b;
      ASSERT_GE(d, c.lo);
      if (c.hiInclusive) {
        ASSERT_LE(d, c.hi);
      } else {
        ASSERT_LT(d, c.hi);
      }
      seenLo = std::min(seenLo, d);
      seenHi = std::max(seenHi, d);
    }
    // The draws spread over the range rather than sticking to one value.
    EXPECT_GT(seenHi - seenLo, (c.hi - c.lo) * 0.5);
  }
}

TEST(JitterTest, DecorrelatedStartsAsEqualThenStaysUnderItsTop) {
  const Duration base = 1s;
  const double b = static_cast<double>(base.Nanoseconds());
  for (double maxJitter : {0.5, 1.0}) {
    SCOPED_TRACE(maxJitter);
    Jitter decorrelated({JitterType::DecorrelatedJitter, maxJitter, 7});
    // The same seed gives both generators the same first draw, so equal results show that the
    // first decorrelated delay uses the equal formula.
    Jitter equal({JitterType::EqualJitter, maxJitter, 7});
    Duration first = decorrelated.ApplyJitter(base, 0);
    EXPECT_EQ(first, equal.ApplyJitter(base, 0));

    double last = static_cast<double>(first.Nanoseconds());
    for (int i = 0; i < kDraws; ++i) {
      // Follows the implementation's arithmetic step by step, so no tolerance is needed: cutting
      // to whole nanoseconds can only lower a delay, and the base is already whole.
      double c = std::max(std::min(3 * b, 3 * last), b);
      double top = maxJitter < 1 ? b + (c - b) * maxJitter : c;
      double d = static_cast<double>(decorrelated.ApplyJitter(base, i).Nanoseconds());
      ASSERT_GE(d, b);
      ASSERT_LE(d, top);
      last = d;
    }
  }
}

TEST(JitterTest, NonPositiveBaseComesBackUnchanged) {
  for (auto type : {JitterType::FullJitter, JitterType::EqualJitter, JitterType::ExponentialJitter,
                    JitterType::DecorrelatedJitter}) {
    Jitter j({type, 0.5, 1});
    for (Duration base : {Duration{}, Duration(-1ns), Duration(-5s)}) {
      EXPECT_EQ(j.ApplyJitter(base, 3), base) << static_cast<int>(type);
    }
  }
}

TEST(JitterTest, MaxJitterIsNormalised) {
  struct Case {
    double given, used;
  };
  // The values are exact in binary, which permits comparison with EXPECT_EQ.
  for (const auto& c : {Case{0, 0.5}, Case{2, 1}, Case{1, 1}, Case{0.25, 0.25}, Case{-0.5, -0.5}}) {
    Jitter j({JitterType::EqualJitter, c.given, 1});
    EXPECT_EQ(j.Config().MaxJitter, c.used) << c.given;
  }
  // With a clock seed the record still says 0.
  EXPECT_EQ(NewJitter({JitterType::FullJitter, 0.5, 0})->Config().Seed, 0u);
}

TEST(JitterTest, FixedSeedRepeatsTheSameDelays) {
  Jitter a({JitterType::FullJitter, 1, 99});
  Jitter b({JitterType::FullJitter, 1, 99});
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a.ApplyJitter(1s, i), b.ApplyJitter(1s, i));
}

TEST(JitterTest, HugeBaseSaturatesInsteadOfOverflowing) {
  Jitter j({JitterType::ExponentialJitter, 1, 3});
  // As a double this base rounds up to 2^63, so the conversion saturates at the largest int64_t,
  // one above the base.
  Duration huge = Duration::FromNanos(std::numeric_limits<int64_t>::max() - 1);
  EXPECT_GE(j.ApplyJitter(huge, 1000), huge);
}

}  // namespace
}  // namespace vembrio::common
