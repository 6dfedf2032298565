// 64-bit FNV-1a hash: fast, stable across runs and builds, not for secrets.
#pragma once

#include <cstdint>
#include <string_view>

namespace vembrio::platform {

inline constexpr uint64_t kFnv64Offset = 14695981039346656037ULL;
inline constexpr uint64_t kFnv64Prime = 1099511628211ULL;

// Continues a hash over more bytes; start from kFnv64Offset.
constexpr uint64_t Fnv1a64Update(uint64_t hash, std::string_view data) {
  for (char c : data) {
    hash ^= static_cast<uint8_t>(c);
    hash *= kFnv64Prime;
  }
  return hash;
}

constexpr uint64_t Fnv1a64(std::string_view data) { return Fnv1a64Update(kFnv64Offset, data); }

}  // namespace vembrio::platform
