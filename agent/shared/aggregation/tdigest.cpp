#include "agent/shared/aggregation/tdigest.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace vembrio::aggregation {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TDigest::TDigest(int64_t compression)
    : compression_(static_cast<double>(compression)), min_(kInf), max_(-kInf) {
  centroids_.reserve(static_cast<size_t>(std::max<int64_t>(compression, 0)) * 2);
}

platform::Result<std::unique_ptr<TDigest>> NewTDigest(int64_t compression) {
  if (compression < 10 || compression > 1000) {
    return platform::Fail(platform::Errorf("compression must be between 10 and 1000, got {}", compression));
  }
  return std::make_unique<TDigest>(compression);
}

void TDigest::Add(double value, double weight) {
  if (!std::isfinite(value) || !std::isfinite(weight) || weight <= 0) return;
  std::unique_lock lock(mu_);
  auto it = std::upper_bound(centroids_.begin(), centroids_.end(), value,
                             [](double v, const Centroid& c) { return v < c.Mean; });
  centroids_.insert(it, Centroid{value, weight});
  count_ += weight;
  min_ = std::min(min_, value);
  max_ = std::max(max_, value);
  if (centroids_.size() > static_cast<size_t>(2 * compression_)) compressLocked();
}

// One left-to-right pass that merges a centroid into its left neighbour
// while the merged centroid spans at most one unit of the scale function
// k(q) = δ/(2π)·asin(2q−1). The scale is steep near q = 0 and q = 1, so
// centroids stay small at the tails, where quantiles need resolution, and
// the whole digest keeps about δ/2 centroids whatever the input size.
void TDigest::compressLocked() {
  if (centroids_.size() < 2) return;
  auto k = [this](double q) { return compression_ / (2 * M_PI) * std::asin(2 * std::clamp(q, 0.0, 1.0) - 1); };
  std::vector<Centroid> out;
  out.reserve(centroids_.capacity());
  double before = 0;  // weight left of the centroid being built
  Centroid cur = centroids_.front();
  for (size_t i = 1; i < centroids_.size(); ++i) {
    const Centroid& c = centroids_[i];
    const double merged = cur.Count + c.Count;
    if (k((before + merged) / count_) - k(before / count_) <= 1) {
      cur.Mean += (c.Mean - cur.Mean) * c.Count / merged;
      cur.Count = merged;
    } else {
      before += cur.Count;
      out.push_back(cur);
      cur = c;
    }
  }
  out.push_back(cur);
  centroids_ = std::move(out);
}

double TDigest::Quantile(double q) const {
  std::shared_lock lock(mu_);
  if (!(q >= 0 && q <= 1)) return kNaN;
  if (count_ == 0) return kNaN;
  if (q == 0) return min_;
  if (q == 1) return max_;
  if (count_ == 1 && centroids_.size() == 1) return centroids_.front().Mean;
  const double target = q * count_;
  double total = 0;
  for (size_t i = 0; i < centroids_.size(); ++i) {
    const Centroid& c = centroids_[i];
    total += c.Count;
    if (total >= target) {
      if (i == 0) return c.Mean;
      const Centroid& p = centroids_[i - 1];
      return p.Mean + (target - (total - c.Count)) / c.Count * (c.Mean - p.Mean);
    }
  }
  return max_;
}

void TDigest::Reset() {
  std::unique_lock lock(mu_);
  centroids_.clear();
  count_ = 0;
  min_ = kInf;
  max_ = -kInf;
}

double TDigest::TotalCount() const {
  std::shared_lock lock(mu_);
  return count_;
}

size_t TDigest::CentroidCount() const {
  std::shared_lock lock(mu_);
  return centroids_.size();
}

void TDigest::SetCentroidsForTest(std::vector<Centroid> centroids, double min, double max) {
  std::unique_lock lock(mu_);
  centroids_ = std::move(centroids);
  count_ = 0;
  for (const auto& c : centroids_) count_ += c.Count;
  min_ = min;
  max_ = max;
}

}  // namespace vembrio::aggregation
