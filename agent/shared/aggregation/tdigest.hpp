// A t-digest: a compact summary of a stream of numbers from which quantiles
// can be estimated. Values are kept as centroids (mean, weight) in ascending
// order of mean; the compression bounds how many centroids survive a merge,
// trading memory for accuracy at the tails.
//
// Quantile is exact for the extremes (0 and 1 give the smallest and largest
// value seen) and interpolates linearly between neighbouring centroids
// elsewhere. An empty digest has no quantiles: every query is NaN.
//
// Thread-safety: all methods may be called from any thread; queries share a
// reader lock, changes take the writer lock.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "agent/shared/platform/error.hpp"

namespace vembrio::aggregation {

struct Centroid {
  double Mean = 0;
  double Count = 0;
};

class TDigest {
 public:
  explicit TDigest(int64_t compression);

  // Adds one value with the given weight (weights of zero or less, and
  // values that are not finite, are ignored: they would poison every mean).
  void Add(double value, double weight = 1);
  // The estimated value at fraction q of the weight; NaN outside 0..1 or
  // while empty.
  double Quantile(double q) const;
  void Reset();

  double TotalCount() const;
  size_t CentroidCount() const;
  double Compression() const { return compression_; }

  // For tests: replaces the centroids (sorted by mean) and the extremes.
  void SetCentroidsForTest(std::vector<Centroid> centroids, double min, double max);

 private:
  // Buffered values per unit of compression.
  static constexpr size_t kBufferFactor = 5;

  void compressLocked();
  void flushIncoming() const;

  mutable std::shared_mutex mu_;
  double compression_;
  std::vector<Centroid> centroids_;
  std::vector<Centroid> incoming_;  // not yet merged, in arrival order
  std::vector<Centroid> merged_;    // scratch of a merge, kept for its room
  bool reverse_ = false;            // direction of the next merge pass
  double count_ = 0;
  double min_;
  double max_;
};

// Compression from 10 to 1000 inclusive.
platform::Result<std::unique_ptr<TDigest>> NewTDigest(int64_t compression);

}  // namespace vembrio::aggregation
