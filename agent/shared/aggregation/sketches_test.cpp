/*
 * Checks the three building blocks of aggregation on their own: the t-digest for quantiles, the
 * HyperLogLog sketch for distinct counts and the limiter that caps the number of series. Exact
 * results are demanded where the arithmetic is fixed, such as bounds, constants and hand-placed
 * centroids. Where the structures only estimate, the tests feed large repeatable inputs and allow
 * a stated error. The random streams use a fixed seed, so a failure can be reproduced.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "agent/shared/aggregation/cardinality.hpp"
#include "agent/shared/aggregation/hyperloglog.hpp"
#include "agent/shared/aggregation/tdigest.hpp"

namespace vembrio::aggregation {
namespace {

// Both limits are inclusive, so the cases sit on each limit and one step outside it.
TEST(TDigestTest, CompressionBounds) {
  struct Case {
    int64_t compression;
    std::string error;  // empty: accepted
  } cases[] = {
      {10, ""},
      {1000, ""},
      {9, "compression must be between 10 and 1000, got 9"},
      {1001, "compression must be between 10 and 1000, got 1001"},
  };
  for (const auto& c : cases) {
    auto td = NewTDigest(c.compression);
    if (c.error.empty()) {
      ASSERT_TRUE(td) << c.compression;
      EXPECT_EQ((*td)->Compression(), static_cast<double>(c.compression));
    } else {
      ASSERT_FALSE(td) << c.compression;
      EXPECT_EQ(td.error().Message(), c.error);
    }
  }
}

// Quantiles 0 and 1 matter here because they normally return the stored minimum and maximum, which
// are infinities while the digest is empty. Quantile has to test for emptiness before it takes
// those shortcuts.
TEST(TDigestTest, EmptyDigestHasNoQuantiles) {
  auto td = *NewTDigest(100);
  for (double q : {0.0, 0.5, 1.0}) EXPECT_TRUE(std::isnan(td->Quantile(q))) << q;
  td->Add(3);
  td->Reset();
  for (double q : {0.0, 0.5, 1.0}) EXPECT_TRUE(std::isnan(td->Quantile(q))) << "after reset " << q;
}

TEST(TDigestTest, QuantileInterpolatesBetweenCentroidCentres) {
  struct Case {
    std::vector<Centroid> centroids;
    double min, max, q;
    double want;  // NaN: not a number
  } cases[] = {
      // Single values are exact points: the quantile steps between them.
      {{{1, 1}, {3, 1}}, 1, 3, 0.25, 1},
      {{{1, 1}, {3, 1}}, 1, 3, 0.75, 3},
      {{{1, 1}, {3, 1}}, 1, 3, 0.0, 1},
      {{{1, 1}, {3, 1}}, 1, 3, 1.0, 3},
      {{{1, 1}, {3, 1}}, 1, 3, 1.5, NAN},
      {{{1, 1}, {3, 1}}, 1, 3, -0.1, NAN},
      // A centroid's weight sits half on each side of its centre: the point
      // between two centres of weight 4 is their midpoint.
      {{{10, 4}, {20, 4}}, 8, 23, 0.5, 15},
      {{{10, 4}, {20, 4}}, 8, 23, 0.375, 12.5},
      // The ends run from the smallest value to the first centre and from
      // the last centre to the largest value.
      {{{10, 4}, {20, 4}}, 8, 23, 0.125, 9},
      {{{10, 4}, {20, 4}}, 8, 23, 0.9375, 22.25},
      {{{5, 10}}, 0, 20, 0.25, 2.5},
      {{{5, 10}}, 0, 20, 0.75, 12.5},
  };
  for (const auto& c : cases) {
    auto td = *NewTDigest(100);
    // Places the centroids directly, bypassing the merge pass, so that only the interpolation is
    // tested. The total weight is summed from the centroids, while min and max are taken as given.
    td->SetCentroidsForTest(c.centroids, c.min, c.max);
    // For centres 10 and 20 of weight 4 each, q 0.375 gives index 0.375 * 8 = 3. The centres lie
    // at cumulative weights 2 and 6, so the index is 1 past the first and 3 short of the second:
    // (10 * 3 + 20 * 1) / 4 = 12.5. At q 0.125 the index 1 lies before the first centre, so the
    // line runs from the minimum: 8 + (10 - 8) * 1 / 2 = 9.
    double got = td->Quantile(c.q);
    // NaN compares unequal even to itself, so it needs its own check.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << c.q;
    } else {
      EXPECT_DOUBLE_EQ(got, c.want) << c.centroids.size() << " centroids, q " << c.q;
    }
  }
}

// The share of the sorted values that lie below v (ties count half).
double Rank(const std::vector<double>& sorted, double v) {
  // Averaging the two bounds places v in the middle of its ties: for 1, 2, 2, 3 and v = 2 they are
  // 1 and 3, so the rank is 2 / 4 = 0.5.
  const auto lo = std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin();
  const auto hi = std::upper_bound(sorted.begin(), sorted.end(), v) - sorted.begin();
  return (static_cast<double>(lo) + static_cast<double>(hi)) / 2 / static_cast<double>(sorted.size());
}

TEST(TDigestTest, MedianOfOneToTenThousandInEitherOrder) {
  for (bool scrambled : {false, true}) {
    auto td = *NewTDigest(100);
    // 7919 shares no factor with 10000, so the scrambled order still visits each value from 1 to
    // 10000 exactly once, and both orders must meet the same expectations.
    for (int i = 0; i < 10000; ++i) td->Add(scrambled ? static_cast<double>((i * 7919) % 10000 + 1) : i + 1);
    EXPECT_NEAR(td->Quantile(0.5), 5000.5, 5000.5 * 0.001) << "scrambled " << scrambled;
    EXPECT_EQ(td->TotalCount(), 10000);
    EXPECT_EQ(td->Quantile(0), 1);
    EXPECT_EQ(td->Quantile(1), 10000);
    EXPECT_LE(td->CentroidCount(), 200u) << "compression bounds the centroids";
  }
}

TEST(TDigestTest, RankErrorStaysSmallOnUniformAndSkewedStreams) {
  std::mt19937_64 rng(20261217);
  std::uniform_real_distribution<double> unit(0, 1);
  struct Case {
    const char* name;
    double (*draw)(double u);
  } cases[] = {
      {"uniform", [](double u) { return u * 1000; }},
      {"exponential", [](double u) { return -std::log1p(-u); }},
      {"log-normal-ish", [](double u) { return std::exp(8 * u * u * u); }},
  };
  for (const auto& c : cases) {
    auto td = *NewTDigest(100);
    std::vector<double> values(1'000'000);
    for (double& v : values) {
      v = c.draw(unit(rng));
      td->Add(v);
    }
    std::sort(values.begin(), values.end());
    for (double q : {0.001, 0.01, 0.05, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95, 0.99, 0.999}) {
      // The error is measured in rank, not in value, because the skewed streams have long tails
      // where a tiny rank error can be a large value error. A limit of 0.003 allows 3,000 places
      // among the million sorted values.
      EXPECT_LT(std::abs(Rank(values, td->Quantile(q)) - q), 0.003) << c.name << " q " << q;
    }
  }
}

TEST(TDigestTest, SingleValueIsEveryQuantile) {
  auto td = *NewTDigest(100);
  td->Add(42);
  // The index 0.3 falls before the centre of the only centroid, and a centroid of weight one
  // returns the minimum there without interpolating.
  EXPECT_EQ(td->Quantile(0.3), 42);
  td->Add(NAN);  // ignored: it would poison every mean
  EXPECT_EQ(td->TotalCount(), 1);
}


// The bucket count is 2 to the power of the precision, so 14 gives 16384. The three smallest sizes
// listed have fixed correction constants, while the larger one follows the formula in its row.
TEST(HyperLogLogTest, PrecisionBoundsAndConstants) {
  struct Case {
    int precision;
    uint32_t buckets;  // 0: refused
    double alpha;
  } cases[] = {
      {4, 16, 0.673},
      {5, 32, 0.697},
      {6, 64, 0.709},
      {14, 16384, 0.7213 / (1 + 1.079 / 16384)},
      {3, 0, 0},
      {17, 0, 0},
  };
  for (const auto& c : cases) {
    auto h = NewHyperLogLog(c.precision);
    if (c.buckets == 0) {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().Message(), "precision must be between 4 and 16, got " + std::to_string(c.precision));
      continue;
    }
    ASSERT_TRUE(h);
    EXPECT_EQ((*h)->NumBuckets(), c.buckets);
    EXPECT_EQ((*h)->Buckets().size(), c.buckets);
    EXPECT_DOUBLE_EQ((*h)->Alpha(), c.alpha);
    EXPECT_EQ((*h)->Count(), 0u) << "a new sketch counts nothing";
  }
}

TEST(HyperLogLogTest, EstimatesDistinctItemsAndResets) {
  auto h = *NewHyperLogLog(14);
  for (int round = 0; round < 2; ++round) {  // repeats change nothing
    for (int i = 0; i < 20000; ++i) h->Add("series-" + std::to_string(i));
  }
  const double n = static_cast<double>(h->Count());
  // The usual standard error of this estimate is 1.04 / sqrt(16384), about 0.8%, so 3% (600 items)
  // leaves room for more than three of them.
  EXPECT_NEAR(n, 20000, 20000 * 0.03);
  h->Reset();
  EXPECT_EQ(h->Count(), 0u);
}

TEST(CardinalityLimiterTest, PolicyNames) {
  struct Case {
    std::string given, taken;
  } cases[] = {
      {"oldest", "oldest"}, {"random", "random"}, {"least_frequent", "least_frequent"},
      {"Oldest", "least_frequent"}, {"", "least_frequent"},
  };
  // Names match by exact letter case, and an unknown one falls back to least_frequent instead of
  // being refused.
  for (const auto& c : cases) EXPECT_EQ(NewCardinalityLimiter(10, 10, c.given)->Policy(), c.taken) << c.given;
}

TEST(CardinalityLimiterTest, HeapKeepsIndexesAndOrder) {
  SeriesHeap heap;
  for (int64_t count : {5, 3, 8, 1, 4}) {
    auto s = std::make_shared<SeriesInfo>();
    s->AccessCount = count;
    heap.Push(s);
  }
  heap.Swap(0, 4);
  for (size_t i = 0; i < heap.Len(); ++i) EXPECT_EQ(heap.At(i)->HeapIndex, static_cast<int>(i));
  // Swap updates the indexes but does not restore heap order, so the exchange must be undone
  // before Pop can be expected to return the smallest count first.
  heap.Swap(0, 4);
  std::vector<int64_t> popped;
  // Pop returns null once the heap is empty, which ends the loop.
  while (auto s = heap.Pop()) {
    popped.push_back(s->AccessCount);
    for (size_t i = 0; i < heap.Len(); ++i) ASSERT_EQ(heap.At(i)->HeapIndex, static_cast<int>(i));
  }
  EXPECT_EQ(popped, (std::vector<int64_t>{1, 3, 4, 5, 8}));
}

TEST(CardinalityLimiterTest, LimitsEvictAndReset) {
  struct Case {
    std::string policy;
    std::string evicted;  // the series that must be gone; empty: any one
  } cases[] = {{"least_frequent", "b"}, {"oldest", "a"}, {"random", ""}};
  for (const auto& c : cases) {
    // Room for two series, with at most one tag each.
    auto l = NewCardinalityLimiter(2, 1, c.policy);
    ASSERT_TRUE(l->Admit("a", "m", {}));
    ASSERT_TRUE(l->Admit("b", "m", {}));
    ASSERT_TRUE(l->Admit("a", "m", {}));  // a is used more, b less
    EXPECT_FALSE(l->Admit("t", "m", {{"x", "1"}, {"y", "2"}})) << "over the tag limit";
    // The limiter is full, so admitting c pushes one series out. least_frequent drops b, used once
    // against twice for a; oldest drops a even though it was used last, so its age is not renewed
    // by use.
    ASSERT_TRUE(l->Admit("c", "m", {}));
    EXPECT_EQ(l->ActiveSeries(), 2u) << c.policy;
    EXPECT_EQ(l->DroppedSeries(), 1) << c.policy;
    // The one dropped metric is the refused "t"; the eviction counts only as a dropped series.
    EXPECT_EQ(l->DroppedMetrics(), 1) << c.policy;
    if (!c.evicted.empty()) {
      // Admitting the evicted key again needs another eviction.
      ASSERT_TRUE(l->Admit(c.evicted, "m", {}));
      EXPECT_EQ(l->DroppedSeries(), 2) << c.policy;
    }
    l->Reset();
    EXPECT_EQ(l->ActiveSeries(), 0u);
    EXPECT_EQ(l->DroppedSeries(), 0);
  }
}

}  // namespace
}  // namespace vembrio::aggregation
