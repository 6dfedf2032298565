#!/usr/bin/env bash
# Bounded fuzz run of the intake request path, for CI.
#
#   fuzz_smoke.sh <source-root> <sub-build-dir> <replay-binary> [<gcc-libfuzzer-binary>]
#
# With a clang that can build this C++23 code base, the libFuzzer target is
# built in a sub-build (every library instrumented) and run for a bounded
# time from a copy of the committed seed corpus. Without one (for example a
# clang whose library headers lack std::expected), the same target body runs
# under the deterministic replay driver so the corpus and a fixed set of
# mutations are still checked.
set -euo pipefail
root=$1
sub=$2
replay=$3
gcc_fuzzer=${4:-}
corpus_src="$root/tests/fuzz/corpus/intake_request"
runs=${VEMBRIO_FUZZ_RUNS:-200000}
max_time=${VEMBRIO_FUZZ_SECONDS:-20}

clang_usable() {
  command -v clang++ >/dev/null 2>&1 || return 1
  local probe
  probe=$(mktemp -d)
  trap 'rm -rf "$probe"' RETURN
  cat >"$probe/p.cpp" <<'CPP'
#include <expected>
#include <string>
std::expected<std::string, int> f(int x) { if (x) return std::string("a"); return std::unexpected(x); }
extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return f(1)->size() == 1 ? 0 : 1; }
CPP
  clang++ -std=c++2b -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1
}

if clang_usable; then
  echo "fuzz smoke: libFuzzer build in $sub"
  cmake -S "$root" -B "$sub" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer" \
    -DVEMBRIO_FUZZ=ON -DVEMBRIO_BENCH=OFF >/dev/null
  cmake --build "$sub" --target intake_request_fuzz -j "${VEMBRIO_FUZZ_JOBS:-2}"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cp "$corpus_src"/* "$work/"
  UBSAN_OPTIONS=halt_on_error=1 "$sub/tests/fuzz/intake_request_fuzz" \
    -runs="$runs" -max_total_time="$max_time" -max_len=4096 "$work"
elif [ -n "$gcc_fuzzer" ] && [ -x "$gcc_fuzzer" ]; then
  # libFuzzer runtime over GCC-built parsing code; comparisons guide it.
  echo "fuzz smoke: libFuzzer (GCC trace-cmp build)"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cp "$corpus_src"/* "$work/"
  UBSAN_OPTIONS=halt_on_error=1 "$gcc_fuzzer" -use_value_profile=1 \
    -runs="$runs" -max_total_time="$max_time" -max_len=4096 -artifact_prefix="$work/" "$work"
else
  echo "fuzz smoke: no clang able to build this code with libFuzzer; running the replay driver"
  "$replay" -runs="$runs" "$corpus_src"
fi
