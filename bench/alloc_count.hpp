// Counts every operator new of the program (all threads), so a benchmark can
// report heap allocations per entry next to its times. Include it from
// exactly one file of a benchmark program: it replaces the global operators.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace vembrio::bench {

inline std::atomic<uint64_t> g_allocations{0};

inline uint64_t Allocations() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace vembrio::bench

void* operator new(std::size_t n) {
  vembrio::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  vembrio::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
