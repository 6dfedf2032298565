/*
 * Pins down how AdaptiveBuffer grows, cuts writes at a ceiling, shrinks on Reset and behaves with
 * several writers at once. The tests append runs of one repeated byte through a common helper,
 * then compare the counters from Stats and the contents from Bytes with exact values. The
 * constructor takes the initial capacity, the minimum size and the ceiling, in that order.
 */
#include "agent/shared/common/adaptive_buffer.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vembrio::common {
namespace {

// A write cut short by the ceiling still counts as success, so callers compare the returned count
// to learn how much was kept.
size_t WriteFill(AdaptiveBuffer& b, size_t n, uint8_t fill) {
  std::vector<uint8_t> data(n, fill);
  auto written = b.Write(data);
  EXPECT_TRUE(written.has_value());
  return written.value_or(0);
}

TEST(AdaptiveBufferTest, GrowsByDoublingThenToFitThenCutsAtTheCeiling) {
  AdaptiveBuffer b(4, 1, 64);
  struct Step {
    size_t write;
    uint8_t fill;
    size_t appended, len, cap;
    uint64_t grows;
  };
  // The rows build on one another, so their order matters. 'c' needs 26 bytes, more than the
  // doubled 16, so the capacity becomes 26. 'f' adds to Grows although the capacity stays at 64,
  // while the empty write after it does not.
  const Step steps[] = {
      {3, 'a', 3, 3, 4, 0},    // fits
      {3, 'b', 3, 6, 8, 1},    // doubling is enough
      {20, 'c', 20, 26, 26, 2},  // doubling is not: exactly what is needed
      {30, 'd', 30, 56, 56, 3},
      {20, 'e', 8, 64, 64, 4},   // crosses the ceiling: only what fits
      {5, 'f', 0, 64, 64, 5},    // at the ceiling: nothing
      {0, 'g', 0, 64, 64, 5},
  };
  std::string expected;
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "write " << s.write << " of " << s.fill);
    EXPECT_EQ(WriteFill(b, s.write, s.fill), s.appended);
    expected.append(s.appended, static_cast<char>(s.fill));
    auto st = b.Stats();
    EXPECT_EQ(st.Len, s.len);
    EXPECT_EQ(st.Cap, s.cap);
    EXPECT_EQ(st.Grows, s.grows);
  }
  auto bytes = b.Bytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
  // Writes that append nothing are counted too.
  EXPECT_EQ(b.Stats().TotalOps, std::size(steps));
  EXPECT_EQ(b.Stats().HighWater, 64u);
}

TEST(AdaptiveBufferTest, ResetShrinksOnlyAfterLightUse) {
  struct Case {
    size_t initial, minSize, used, capAfter;
    uint64_t shrinks;
  };
  // The threshold is a quarter of the capacity: 1023 of 4096 halves it to 2048, while 1024 keeps
  // it.
  const Case cases[] = {
      {4096, 1024, 1, 2048, 1},
      {4096, 1024, 1023, 2048, 1},
      {4096, 1024, 1024, 4096, 0},  // a quarter is not light use
      {4096, 1024, 0, 4096, 0},     // unused: keeps its size
      {4096, 3000, 10, 3000, 1},    // not below minSize
      {1024, 1024, 10, 1024, 0},    // already at minSize: not replaced
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.initial << "/" << c.minSize << " used " << c.used);
    AdaptiveBuffer b(c.initial, c.minSize, 1 << 20);
    WriteFill(b, c.used, 'x');
    b.Reset();
    auto st = b.Stats();
    EXPECT_EQ(st.Cap, c.capAfter);
    EXPECT_EQ(st.Shrinks, c.shrinks);
    EXPECT_EQ(st.Len, 0u);
    EXPECT_EQ(st.HighWater, 0u);
  }
}

TEST(AdaptiveBufferTest, InitialCapacityAboveTheCeilingNeverLosesContents) {
  AdaptiveBuffer b(32, 1, 8);
  EXPECT_EQ(WriteFill(b, 20, 'a'), 20u);  // fits the initial storage
  EXPECT_EQ(WriteFill(b, 20, 'b'), 0u);   // past the ceiling already
  auto bytes = b.Bytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string(20, 'a'));
}

TEST(AdaptiveBufferTest, ConcurrentWritersEachAppendWhole) {
  AdaptiveBuffer b(16, 16, 1 << 20);
  constexpr int kThreads = 4, kWrites = 500, kSize = 7;
  {
    // The jthreads join when this scope closes, so Bytes runs after the last write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&b, t] {
        for (int i = 0; i < kWrites; ++i) WriteFill(b, kSize, static_cast<uint8_t>('a' + t));
      });
    }
  }
  auto bytes = b.Bytes();
  // The 14000 bytes stay far below the ceiling, so no write may be cut.
  ASSERT_EQ(bytes.size(), size_t{kThreads * kWrites * kSize});
  // Each write lands as one run of its own letter.
  for (size_t i = 0; i < bytes.size(); i += kSize) {
    for (size_t k = 1; k < kSize; ++k) ASSERT_EQ(bytes[i + k], bytes[i]);
  }
}

}  // namespace
}  // namespace vembrio::common
