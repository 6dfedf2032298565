#include "agent/shared/aggregation/tdigest.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <mutex>

namespace vembrio::aggregation {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TDigest::TDigest(int64_t compression)
    : compression_(static_cast<double>(compression)), min_(kInf), max_(-kInf) {
  const auto room = static_cast<size_t>(std::max<int64_t>(compression, 0));
  centroids_.reserve(room * 2);
  incoming_.reserve(room * kBufferFactor);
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
  incoming_.push_back(Centroid{value, weight});
  count_ += weight;
  min_ = std::min(min_, value);
  max_ = std::max(max_, value);
  if (incoming_.size() >= incoming_.capacity()) compressLocked();
}

// Values wait in a buffer and join the centroids in one sorted merge pass,
// so each centroid is built from a contiguous run of values rather than
// from many small merges whose errors add up. The pass merges neighbours
// while the merged centroid spans at most one unit of the scale function
// k(q) = δ/π·asin(2q−1): steep near q = 0 and q = 1, so centroids stay
// small at the tails, where quantiles need resolution, and the digest keeps
// at most about δ centroids whatever the input size. Passes alternate in
// direction so that the greedy merging does not lean to one side.
void TDigest::compressLocked() {
  if (incoming_.empty()) return;
  std::sort(incoming_.begin(), incoming_.end(), [](const Centroid& a, const Centroid& b) { return a.Mean < b.Mean; });
  merged_.clear();
  merged_.reserve(centroids_.size() + incoming_.size());
  std::merge(centroids_.begin(), centroids_.end(), incoming_.begin(), incoming_.end(), std::back_inserter(merged_),
             [](const Centroid& a, const Centroid& b) { return a.Mean < b.Mean; });
  incoming_.clear();
  if (reverse_) std::reverse(merged_.begin(), merged_.end());
  auto k = [this](double q) { return compression_ / M_PI * std::asin(2 * std::clamp(q, 0.0, 1.0) - 1); };
  centroids_.clear();
  double before = 0;  // weight already placed on the side the pass started from
  Centroid cur = merged_.front();
  for (size_t i = 1; i < merged_.size(); ++i) {
    const Centroid& c = merged_[i];
    const double joined = cur.Count + c.Count;
    if (std::abs(k((before + joined) / count_) - k(before / count_)) <= 1) {
      cur.Mean += (c.Mean - cur.Mean) * c.Count / joined;
      cur.Count = joined;
    } else {
      before += cur.Count;
      centroids_.push_back(cur);
      cur = c;
    }
  }
  centroids_.push_back(cur);
  if (reverse_) std::reverse(centroids_.begin(), centroids_.end());
  reverse_ = !reverse_;
}

// Each centroid stands for values spread around its mean, half its weight
// on either side, so the cumulative weight at its centre is the weight
// before it plus half its own. Between two centres the value is read by
// straight-line interpolation; before the first centre and after the last
// the line runs to the smallest and largest value seen, which are exact. A
// centroid of weight one is a single value, not a spread: it owns the half
// unit of weight around its centre, so a digest of raw values gives back the
// values themselves.
double TDigest::Quantile(double q) const {
  flushIncoming();
  std::shared_lock lock(mu_);
  if (!(q >= 0 && q <= 1)) return kNaN;
  if (count_ == 0 || centroids_.empty()) return kNaN;
  if (q == 0) return min_;
  if (q == 1) return max_;
  const double index = q * count_;
  const Centroid& first = centroids_.front();
  const Centroid& last = centroids_.back();
  if (index < first.Count / 2) {
    if (first.Count == 1) return min_;
    return min_ + (first.Mean - min_) * index / (first.Count / 2);
  }
  if (index > count_ - last.Count / 2) {
    if (last.Count == 1) return max_;
    return max_ - (max_ - last.Mean) * (count_ - index) / (last.Count / 2);
  }
  double at = first.Count / 2;  // cumulative weight at the centre of centroid i
  for (size_t i = 0; i + 1 < centroids_.size(); ++i) {
    const Centroid& a = centroids_[i];
    const Centroid& b = centroids_[i + 1];
    const double gap = (a.Count + b.Count) / 2;
    if (at + gap > index) {
      double left = 0;
      double right = 0;
      if (a.Count == 1) {
        if (index - at < 0.5) return a.Mean;
        left = 0.5;
      }
      if (b.Count == 1) {
        if (at + gap - index <= 0.5) return b.Mean;
        right = 0.5;
      }
      const double z1 = index - at - left;
      const double z2 = at + gap - index - right;
      return (a.Mean * z2 + b.Mean * z1) / (z1 + z2);
    }
    at += gap;
  }
  return last.Mean;
}

void TDigest::flushIncoming() const {
  std::unique_lock lock(mu_);
  // Reading needs every value in the centroids; the merge changes no
  // figure a reader can see, so it is done for const callers too.
  const_cast<TDigest*>(this)->compressLocked();
}

void TDigest::Reset() {
  std::unique_lock lock(mu_);
  centroids_.clear();
  incoming_.clear();
  count_ = 0;
  min_ = kInf;
  max_ = -kInf;
}

double TDigest::TotalCount() const {
  std::shared_lock lock(mu_);
  return count_;
}

size_t TDigest::CentroidCount() const {
  flushIncoming();
  std::shared_lock lock(mu_);
  return centroids_.size();
}

void TDigest::SetCentroidsForTest(std::vector<Centroid> centroids, double min, double max) {
  std::unique_lock lock(mu_);
  incoming_.clear();
  centroids_ = std::move(centroids);
  count_ = 0;
  for (const auto& c : centroids_) count_ += c.Count;
  min_ = min;
  max_ = max;
}

}  // namespace vembrio::aggregation
