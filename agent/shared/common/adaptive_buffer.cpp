/*
 * Keeps appended bytes in one heap block and swaps it for a larger or smaller one as use changes.
 * Write and Reset choose the new size, and reallocate carries the first len_ bytes across.
 * highWater_ links the two: Write raises it, and Reset judges by it and then clears it.
 */
#include "agent/shared/common/adaptive_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace vembrio::common {

AdaptiveBuffer::AdaptiveBuffer(size_t initialCapacity, size_t minSize, size_t maxSize)
    : minSize_(minSize), maxSize_(maxSize) {
  reallocate(initialCapacity);
}

std::unique_ptr<AdaptiveBuffer> NewAdaptiveBuffer(size_t initialCapacity, size_t minSize, size_t maxSize) {
  return std::make_unique<AdaptiveBuffer>(initialCapacity, minSize, maxSize);
}

void AdaptiveBuffer::reallocate(size_t capacity) {
  // A capacity of 0 still gets one byte, so buf_ is not null. The capacity must be at least len_.
  auto fresh = std::make_unique_for_overwrite<uint8_t[]>(capacity == 0 ? 1 : capacity);
  if (len_ > 0) std::memcpy(fresh.get(), buf_.get(), len_);
  buf_ = std::move(fresh);
  cap_ = capacity;
}

platform::Result<size_t> AdaptiveBuffer::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  ++totalOps_;
  size_t n = data.size();
  if (cap_ < len_ + n) {
    if (len_ > maxSize_) {
      // Only reachable when the initial capacity was above the ceiling: the
      // contents already pass it, so nothing more is stored and the storage
      // is not replaced by one too small to hold them.
      n = 0;
    } else {
      // With cap_ 4, len_ 3 and a ceiling of 10, 2 new bytes give capacity 8, while 12 are cut to
      // 7 and give 10.
      size_t newCap = std::min(maxSize_, 2 * cap_);
      if (newCap < len_ + n) {
        if (maxSize_ < len_ + n) {
          n = maxSize_ - len_;
          newCap = maxSize_;
        } else {
          newCap = len_ + n;
        }
      }
      reallocate(newCap);
      ++grows_;
    }
  }
  // An empty span may hold a null pointer, which memcpy must not get.
  if (n > 0) std::memcpy(buf_.get() + len_, data.data(), n);
  len_ += n;
  highWater_ = std::max(highWater_, len_);
  return n;
}

void AdaptiveBuffer::Reset() {
  std::lock_guard lock(mu_);
  // A capacity of 64 shrinks after a peak of 15 but not of 16; an unused buffer keeps its size.
  if (highWater_ > 0 && highWater_ < cap_ / 4) {
    size_t newCap = std::max(cap_ / 2, minSize_);
    if (newCap < cap_) {
      // Zeroed first so that reallocate copies nothing.
      len_ = 0;
      reallocate(newCap);
      ++shrinks_;
    }
  }
  len_ = 0;
  highWater_ = 0;
}

std::vector<uint8_t> AdaptiveBuffer::Bytes() const {
  std::lock_guard lock(mu_);
  return std::vector<uint8_t>(buf_.get(), buf_.get() + len_);
}

size_t AdaptiveBuffer::Len() const {
  std::lock_guard lock(mu_);
  return len_;
}

size_t AdaptiveBuffer::Cap() const {
  std::lock_guard lock(mu_);
  return cap_;
}

AdaptiveBufferStats AdaptiveBuffer::Stats() const {
  std::lock_guard lock(mu_);
  return AdaptiveBufferStats{len_, cap_, highWater_, shrinks_, grows_, totalOps_};
}

}  // namespace vembrio::common
