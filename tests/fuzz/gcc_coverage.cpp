// Coverage feedback for libFuzzer over code that GCC instrumented.
//
// GCC's -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc at the
// start of every basic block. The libFuzzer runtime still carries an old
// definition of that hook that only aborts; the build links a copy of the
// runtime in which that definition is weak, so this one takes its place. It
// hashes the caller's address into a table of 8-bit counters that libFuzzer
// reads as inline counters, which gives the fuzzer block coverage (with some
// collisions) on top of the comparison feedback of trace-cmp.
#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
void __sanitizer_cov_pcs_init(const uintptr_t* pcs_beg, const uintptr_t* pcs_end);
}

namespace {

constexpr size_t kCounters = size_t{1} << 17;
alignas(64) uint8_t counters[kCounters];
// libFuzzer wants one (pc, flags) pair per counter; the "pcs" are indices.
uintptr_t pc_table[2 * kCounters];

struct Register {
  Register() {
    for (size_t i = 0; i < kCounters; ++i) pc_table[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
    __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * kCounters);
  }
} const register_counters;

}  // namespace

extern "C" {

__attribute__((no_sanitize_address, no_sanitize_undefined)) void __sanitizer_cov_trace_pc() {
  uint64_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  pc = (pc ^ (pc >> 29)) * 0x9E3779B97F4A7C15ull;
  ++counters[pc >> (64 - 17)];
}

// trace-cmp also reports floating-point compares, for which the runtime has
// no hooks; they carry no useful signal for a text parser.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}
