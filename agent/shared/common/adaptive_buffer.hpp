// A byte buffer that grows up to a ceiling and gives memory back after it has
// been lightly used.
//
// Write never grows the storage past maxSize: bytes beyond the ceiling are cut
// off silently and the returned count says how many were kept. Reset shrinks
// the storage by half (not below minSize) when less than a quarter of it was
// used since the previous Reset. Every operation takes the buffer's lock for
// its whole run, so one buffer may be shared by several tasks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "agent/shared/platform/error.hpp"

namespace vembrio::common {

struct AdaptiveBufferStats {
  size_t Len = 0;
  size_t Cap = 0;
  size_t HighWater = 0;
  uint64_t Shrinks = 0;
  uint64_t Grows = 0;
  uint64_t TotalOps = 0;
};

class AdaptiveBuffer {
 public:
  AdaptiveBuffer(size_t initialCapacity, size_t minSize, size_t maxSize);

  AdaptiveBuffer(const AdaptiveBuffer&) = delete;
  AdaptiveBuffer& operator=(const AdaptiveBuffer&) = delete;

  // Appends what fits under the ceiling; returns how many bytes were appended.
  platform::Result<size_t> Write(std::span<const uint8_t> data);
  void Reset();
  std::vector<uint8_t> Bytes() const;  // a copy of the contents
  size_t Len() const;
  size_t Cap() const;
  AdaptiveBufferStats Stats() const;

 private:
  void reallocate(size_t capacity);  // moves the contents, mu_ held

  mutable std::mutex mu_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t len_ = 0;
  size_t cap_ = 0;
  size_t minSize_;
  size_t maxSize_;
  size_t highWater_ = 0;
  uint64_t shrinks_ = 0;
  uint64_t grows_ = 0;
  uint64_t totalOps_ = 0;
};

std::unique_ptr<AdaptiveBuffer> NewAdaptiveBuffer(size_t initialCapacity, size_t minSize,
                                                  size_t maxSize);

}  // namespace vembrio::common
