#!/usr/bin/env bash
# Bounded fuzz run of one target, for CI.
#
#   fuzz_smoke.sh <name> <binary> <libfuzzer|replay> <x.seeds> <fuzz_seeds> <findings-dir> [<libFuzzer options>...]
#
# libfuzzer: unpacks the seeds file into a temporary folder (the fuzz_seeds
# tool) and runs the target from it for VEMBRIO_FUZZ_SECONDS (10 by default),
# comparisons and block coverage guiding it. Any
# finding (sanitizer report, broken property, crash, an input that runs longer
# than VEMBRIO_FUZZ_INPUT_SECONDS, memory over the RSS limit) fails the test;
# the per-input limit (120 s) is far above what any input takes here, so a
# loaded machine does not make a hang of a slow input: inputs slower than
# VEMBRIO_FUZZ_SLOW_SECONDS (5) are only reported, with libFuzzer's
# "Slowest unit" figure, to tell a slow path from a real hang;
# the input is kept under <findings-dir>/<name>/ and printed as Base64 when
# short. Once the bug is fixed, add it as a line with
# `fuzz_seeds -pack tests/fuzz/corpus/<name>.seeds <input>`.
# With VEMBRIO_FUZZ_SAVE=1, a run without finding appends to the seeds file
# the inputs it found that add coverage (libFuzzer's -merge=1).
#
# replay: (no libFuzzer runtime) runs the seeds and VEMBRIO_FUZZ_RUNS
# deterministic mutations of them.
set -euo pipefail
name=$1
binary=$2
mode=$3
seeds=$4
seeds_tool=$5
findings=$6
shift 6
seconds=${VEMBRIO_FUZZ_SECONDS:-10}

if [ "$mode" = replay ]; then
  echo "fuzz smoke $name: no libFuzzer runtime; running the replay driver"
  exec "$binary" -runs="${VEMBRIO_FUZZ_RUNS:-20000}" "$seeds"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts"
"$seeds_tool" -unpack "$seeds" "$work/corpus"

echo "fuzz smoke $name: libFuzzer for ${seconds}s"
status=0
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
  "$binary" -use_value_profile=1 -max_total_time="$seconds" -timeout="${VEMBRIO_FUZZ_INPUT_SECONDS:-120}" \
  -report_slow_units="${VEMBRIO_FUZZ_SLOW_SECONDS:-5}" -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$@" "$work/corpus" || status=$?

if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/artifacts")" ]; then
  mkdir -p "$findings/$name"
  cp "$work/artifacts"/* "$findings/$name/" 2>/dev/null || true
  echo "fuzz smoke $name: FINDING (status $status); inputs kept in $findings/$name"
  exit 1
fi
echo "fuzz smoke $name: no finding"

if [ "${VEMBRIO_FUZZ_SAVE:-}" = 1 ]; then
  # A line per find would bury the seeds; only finds that reach code the
  # seeds do not are kept.
  "$seeds_tool" -unpack "$seeds" "$work/kept" >/dev/null
  if ! "$binary" -merge=1 "$@" "$work/kept" "$work/corpus" >"$work/merge.log" 2>&1; then
    cat "$work/merge.log"
    echo "fuzz smoke $name: merging the finds failed"
    exit 1
  fi
  "$seeds_tool" -pack "$seeds" "$work/kept"
fi
