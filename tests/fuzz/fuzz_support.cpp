/*
 * Holds what the fuzz targets share: failure reports, a peak-memory check, UTF-8 validation, input
 * cutting and scratch folders. The memory check works through three process-wide atomics: a
 * budget's constructor zeroes the counts and turns counting on, the malloc and free hooks update
 * them from whichever thread allocates, and the destructor turns counting off and compares the
 * peak with its limit. As the counts are shared, budgets must not overlap: a second one would
 * reset the first's.
 */
#include "tests/fuzz/fuzz_support.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <unistd.h>

extern "C" {
// From the sanitizer runtime; weak so a build without one still links.
__attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                                     void (*free_hook)(const volatile void*));
__attribute__((weak)) size_t __sanitizer_get_allocated_size(const volatile void* p);
}

namespace vembrio::fuzz {
namespace {

std::atomic<bool> counting{false};
std::atomic<int64_t> live{0};
std::atomic<int64_t> peak{0};

void OnMalloc(const volatile void*, size_t size) {
  if (!counting.load(std::memory_order_relaxed)) return;
  const int64_t now = live.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed) + static_cast<int64_t>(size);
  int64_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends once this thread has stored its value or
  // another has stored one at least as high.
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void OnFree(const volatile void* p) {
  if (!counting.load(std::memory_order_relaxed) || p == nullptr) return;
  // Blocks allocated before counting began may be freed now; live bytes may
  // then go below zero, which only makes the check more lenient.
  live.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)), std::memory_order_relaxed);
}

bool HooksInstalled() {
  // The weak symbols are null without a sanitizer runtime, so their addresses are tested before
  // the call. The static makes the hooks go in once, however many budgets follow.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                                __sanitizer_get_allocated_size != nullptr &&
                                __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
  return installed;
}

}  // namespace

void Check(bool ok, const char* what, std::string_view detail) {
  if (ok) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool ValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Keeps the continuation loop inside the text when a sequence is cut short at the end.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Smallest code point for each length: C0 80 decodes to 0, under 0x80, so it is refused as
    // overlong.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// With the default slack, 100 bytes at factor 8 allow 800 + 262144 = 262944 bytes.
AllocBudget::AllocBudget(size_t input_size, size_t factor, size_t slack) : limit_(input_size * factor + slack) {
  if (!HooksInstalled()) return;
  live.store(0);
  peak.store(0);
  counting.store(true);
}

AllocBudget::~AllocBudget() {
  // Counting stops before the report below can allocate; it was never on if the hooks are missing.
  if (!counting.exchange(false)) return;
  const int64_t most = peak.load();
  if (most > static_cast<int64_t>(limit_)) {
    std::fprintf(stderr, "fuzz property broken: %lld bytes held at once, budget %zu\n", static_cast<long long>(most),
                 limit_);
    std::abort();
  }
}

std::vector<std::string_view> Lines(std::string_view input) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t lf = input.find('\n');
    // Without a line feed this takes the whole rest, so empty input still gives one empty line.
    out.push_back(input.substr(0, lf));
    if (lf == std::string_view::npos) return out;
    input.remove_prefix(lf + 1);
  }
}

std::vector<std::string_view> Pieces(std::string_view input, uint64_t seed) {
  std::vector<std::string_view> out;
  // A zero state would stay zero under the shifts and cut only empty pieces, never finishing.
  uint64_t s = seed | 1;
  while (!input.empty()) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    size_t n = (s >> 8) % 17;
    if ((s & 0xF) == 0) n = (s >> 16) % 4096;
    n = std::min(n, input.size());
    out.push_back(input.substr(0, n));
    input.remove_prefix(n);
  }
  return out;
}

ScratchFolder::ScratchFolder(std::string_view name) {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp overwrites the X's in place, leaving the real name in `path_`.
  path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + std::string(name) + "-XXXXXX";
  Check(::mkdtemp(path_.data()) != nullptr, "no temporary folder");
}

ScratchFolder::~ScratchFolder() {
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void ScratchFolder::Empty() const {
  for (const auto& e : std::filesystem::directory_iterator(path_)) std::filesystem::remove_all(e.path());
}

}  // namespace vembrio::fuzz
