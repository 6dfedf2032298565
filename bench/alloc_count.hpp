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

// None of these is inlined: GCC would otherwise see malloc() behind a new
// expression, or free() behind a delete, and warn of a mismatch, although
// these operators are exactly the pairs those expressions call.
[[gnu::noinline]] void* operator new(std::size_t n) {
  vembrio::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t n) { return operator new(n); }
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  vembrio::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
[[gnu::noinline]] void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
