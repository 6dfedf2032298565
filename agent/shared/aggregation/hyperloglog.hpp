// A HyperLogLog: estimates how many distinct texts were added, in 2^p bytes
// of registers whatever the number of texts. Texts are hashed with 64-bit
// FNV-1a (with a final avalanche step); the top p bits of the hash pick a register, which keeps the
// longest run of leading zeros (plus one) seen in the remaining bits.
//
// Count uses the raw estimator with the small-range (linear counting) and
// large-range corrections, so a new sketch counts 0 and small sets are
// counted almost exactly.
//
// Thread-safety: all methods may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "agent/shared/platform/error.hpp"

namespace vembrio::aggregation {

class HyperLogLog {
 public:
  explicit HyperLogLog(uint8_t precision);

  void Add(std::string_view item);
  // 64-bit FNV-1a of the text, avalanched.
  static uint64_t Hash(std::string_view item);
  uint64_t Count() const;
  void Reset();

  uint8_t Precision() const { return precision_; }
  uint32_t NumBuckets() const { return num_buckets_; }
  double Alpha() const { return alpha_; }
  // A copy of the registers.
  std::vector<uint8_t> Buckets() const;

 private:
  mutable std::shared_mutex mu_;
  uint8_t precision_;
  std::vector<uint8_t> buckets_;
  uint32_t num_buckets_;
  double alpha_;
};

// Precision from 4 to 16 inclusive.
platform::Result<std::unique_ptr<HyperLogLog>> NewHyperLogLog(int precision);

}  // namespace vembrio::aggregation
