#include "agent/shared/aggregation/hyperloglog.hpp"

#include <bit>
#include <cmath>
#include <mutex>

#include "agent/shared/platform/fnv.hpp"

namespace vembrio::aggregation {

namespace {
double AlphaFor(uint32_t m) {
  switch (m) {
    case 16: return 0.673;
    case 32: return 0.697;
    case 64: return 0.709;
    default: return 0.7213 / (1 + 1.079 / static_cast<double>(m));
  }
}
}  // namespace

HyperLogLog::HyperLogLog(uint8_t precision)
    : precision_(precision),
      buckets_(size_t{1} << precision, 0),
      num_buckets_(uint32_t{1} << precision),
      alpha_(AlphaFor(num_buckets_)) {}

platform::Result<std::unique_ptr<HyperLogLog>> NewHyperLogLog(int precision) {
  if (precision < 4 || precision > 16) {
    return platform::Fail(platform::Errorf("precision must be between 4 and 16, got {}", precision));
  }
  return std::make_unique<HyperLogLog>(static_cast<uint8_t>(precision));
}

// FNV-1a spreads a change in the last bytes of a text poorly into the top
// bits, which pick the register; texts that differ only at the end (series
// keys) would crowd into few registers. A final avalanche step gives every
// input bit a say in every output bit.
uint64_t HyperLogLog::Hash(std::string_view item) {
  uint64_t h = platform::Fnv1a64(item);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

void HyperLogLog::Add(std::string_view item) {
  const uint64_t h = Hash(item);
  const uint64_t index = h >> (64 - precision_);
  // The remaining bits, shifted to the top; a sentinel bit bounds the rank
  // when they are all zero.
  const uint64_t rest = (h << precision_) | (uint64_t{1} << (precision_ - 1));
  const auto rank = static_cast<uint8_t>(std::countl_zero(rest) + 1);
  std::unique_lock lock(mu_);
  if (rank > buckets_[index]) buckets_[index] = rank;
}

uint64_t HyperLogLog::Count() const {
  std::shared_lock lock(mu_);
  const double m = num_buckets_;
  double z = 0;
  double zeros = 0;
  for (uint8_t r : buckets_) {
    z += std::ldexp(1.0, -static_cast<int>(r));
    if (r == 0) zeros += 1;
  }
  double e = alpha_ * m * m / z;
  constexpr double two32 = 4294967296.0;
  if (e <= 2.5 * m) {
    if (zeros > 0) e = m * std::log(m / zeros);
  } else if (e > two32 / 30 && e < two32) {
    // Beyond 2^32 the correction has no logarithm; the raw estimate stands.
    e = -two32 * std::log(1 - e / two32);
  }
  return static_cast<uint64_t>(e);
}

void HyperLogLog::Reset() {
  std::unique_lock lock(mu_);
  std::fill(buckets_.begin(), buckets_.end(), 0);
}

std::vector<uint8_t> HyperLogLog::Buckets() const {
  std::shared_lock lock(mu_);
  return buckets_;
}

}  // namespace vembrio::aggregation
