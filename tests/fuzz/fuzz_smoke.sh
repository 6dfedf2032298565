#!/usr/bin/env bash
# Bounded fuzz run of one target, for CI.
#
#   fuzz_smoke.sh <name> <binary> <libfuzzer|replay> <corpus-dir> <findings-dir> [<libFuzzer options>...]
#
# libfuzzer: runs the target for VEMBRIO_FUZZ_SECONDS (10 by default) from a
# copy of the committed corpus, comparisons and block coverage guiding it. Any
# finding (sanitizer report, broken property, crash, an input that runs longer
# than VEMBRIO_FUZZ_INPUT_SECONDS, memory over the RSS limit) fails the test;
# the per-input limit (120 s) is far above what any input takes here, so a
# loaded machine does not make a hang of a slow input: inputs slower than
# VEMBRIO_FUZZ_SLOW_SECONDS (5) are only reported, with libFuzzer's
# "Slowest unit" figure, to tell a slow path from a real hang;
# the input is kept under <findings-dir>/<name>/ and printed as Base64 when
# short. Add it to the corpus once the bug is fixed, named by name_inputs.sh.
#
# replay: (no libFuzzer runtime) runs the corpus and VEMBRIO_FUZZ_RUNS
# deterministic mutations of it.
set -euo pipefail
name=$1
binary=$2
mode=$3
corpus_src=$4
findings=$5
shift 5
seconds=${VEMBRIO_FUZZ_SECONDS:-10}

if [ "$mode" = replay ]; then
  echo "fuzz smoke $name: no libFuzzer runtime; running the replay driver"
  exec "$binary" -runs="${VEMBRIO_FUZZ_RUNS:-20000}" "$corpus_src"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts"
cp "$corpus_src"/* "$work/corpus/"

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
