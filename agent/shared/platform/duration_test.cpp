/*
 * Checks duration parsing and printing against tables that pair text with nanoseconds or with an
 * exact error message. Several rows sit at the edges of int64 nanoseconds, where the two signs
 * have different limits. A walk over growing values then ties both directions together by parsing
 * what was printed, and a last test covers conversion to and from chrono.
 */
#include "agent/shared/platform/duration.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace vembrio::platform {
namespace {

constexpr int64_t kUs = 1000;
constexpr int64_t kMs = 1000 * kUs;
constexpr int64_t kS = 1000 * kMs;
constexpr int64_t kMin = 60 * kS;
constexpr int64_t kH = 60 * kMin;
// The largest positive count is 9223372036854775807. The negative side reaches one further, so
// 9223372036854775808ns parses only with a minus sign.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinValue = std::numeric_limits<int64_t>::min();

// Units may come in any order: 10.5s4m is 10.5s plus 240s, or 250.5s. In the long 0.1h row the
// parser skips the fraction digits past the nineteenth, and the result is still 6 minutes.
TEST(DurationTest, ParsesValidText) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5 * kS},
      {"30s", 30 * kS},
      {"1478s", 1478 * kS},
      {"-5s", -5 * kS},
      {"+5s", 5 * kS},
      {"100ms", 100 * kMs},
      {"1.5s", 1500 * kMs},
      {".5s", 500 * kMs},
      {"1.s", kS},
      {"1.004s", 1004 * kMs},
      {"300ns", 300},
      {"7us", 7 * kUs},
      {"7\xC2\xB5s", 7 * kUs},
      {"7\xCE\xBCs", 7 * kUs},
      {"1.5ms", 1500 * kUs},
      {"1m30s", 90 * kS},
      {"2h", 2 * kH},
      {"-1h2m3.5s", -(kH + 2 * kMin + 3500 * kMs)},
      {"3h30m", 3 * kH + 30 * kMin},
      {"10.5s4m", 4 * kMin + 10500 * kMs},
      {"1h1m1s1ms1us1ns", kH + kMin + kS + kMs + kUs + 1},
      {"39h9m14.425s", 39 * kH + 9 * kMin + 14425 * kMs},
      {"0.3333333333333333333h", 20 * kMin},  // extra fraction digits are dropped
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMinValue},
      {"0.100000000000000000000h", 6 * kMin},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    // The streamed error() is evaluated only when the assertion fails, which is the one case where
    // the result holds an error.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->Nanoseconds(), c.want) << c.text;
  }
}

// An hour count above 2562047 overflows, so 3000000h is refused. A unit runs to the next digit or
// point, so the first unit in "1s 2s" is an s with a trailing space. "00" is not the bare zero, so
// it lacks a unit.
TEST(DurationTest, RefusesBadText) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"5000000h5000000h", R"(time: invalid duration "5000000h5000000h")"},
      {"1s 2s", R"(time: unknown unit "s " in duration "1s 2s")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"1\xC3\xA9s\n", R"(time: unknown unit "\xc3\xa9s\x0a" in duration "1\xc3\xa9s\x0a")"},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want) << c.text;
  }
}

// Below a second the value takes a single unit, so 2200us prints as 2.2ms. From a second up,
// smaller units stay once a larger one appears, so two hours print as 2h0m0s.
TEST(DurationTest, PrintsCanonicalText) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {300, "300ns"},
      {1100, "1.1\xC2\xB5s"},
      {kUs, "1\xC2\xB5s"},
      {2200 * kUs, "2.2ms"},
      {1500 * kUs, "1.5ms"},
      {100 * kMs, "100ms"},
      {3300 * kMs, "3.3s"},
      {1500 * kMs, "1.5s"},
      {90 * kS, "1m30s"},
      {4 * kMin + 5 * kS, "4m5s"},
      {4 * kMin + 5001 * kMs, "4m5.001s"},
      {5 * kH + 6 * kMin + 7001 * kMs, "5h6m7.001s"},
      {8 * kH + kMin + 1, "8h1m0.000000001s"},
      {2 * kH, "2h0m0s"},
      {-(kH + 2 * kMin + 3500 * kMs), "-1h2m3.5s"},
      {-1, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMinValue, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Duration::FromNanos(c.ns).String(), c.want) << c.ns;
    EXPECT_EQ(fmt::format("{}", Duration::FromNanos(c.ns)), c.want);
  }
}

// The values run 1, 10, 73, 514 and so on; stopping below kMax / 7 keeps v * 7 + 3 within int64.
TEST(DurationTest, PrintedTextParsesBack) {
  // Walk magnitudes from nanoseconds to centuries with uneven digits.
  for (int64_t v = 1; v < kMax / 7; v = v * 7 + 3) {
    for (int64_t ns : {v, -v}) {
      const std::string text = Duration::FromNanos(ns).String();
      auto back = ParseDuration(text);
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(back->Nanoseconds(), ns) << text;
    }
  }
}

// The implicit constructor turns 1500ms into 1500000000ns, which Milliseconds divides as an
// integer and Seconds as a double.
TEST(DurationTest, ConvertsFromChrono) {
  Duration d = std::chrono::milliseconds(1500);
  EXPECT_EQ(d.Milliseconds(), 1500);
  EXPECT_DOUBLE_EQ(d.Seconds(), 1.5);
  EXPECT_EQ(d.Chrono(), std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace vembrio::platform
