#!/usr/bin/env bash
# CPU of vembrio-filestream per million lines in the file pipeline
# (vembrio-filestream -> vembrio-agent -> vembrio-test-backend -ack-only),
# the input of side_by_side.sh (151-byte lines), alternating builds:
#
#   bench/filestream_cpu.sh <build dir> [<build dir> ...]
#
# Each round runs every build once, in the order given. Prints per run the
# plugin's utime+stime per million lines, its wall time and the agent's CPU.
# Environment: LINES (1000000), ROUNDS (3), PIN_FS (CPU list for the plugin,
# default 6), PIN_AGENT (for the agent and the backend, default 2-5),
# PERF=1 records the plugin with perf into <work>/perf-<n>.data, STRACE=1
# counts its system calls into <work>/strace-<n>.txt, KEEP=1 keeps the work
# folder.
set -euo pipefail

. "$(dirname "$0")/vembrio_pipeline.sh"

lines=${LINES:-1000000}
rounds=${ROUNDS:-3}
pin_fs=${PIN_FS:-6}
pin_agent=${PIN_AGENT:-2-5}
builds=()
for b in "$@"; do builds+=("$(cd "$b" && pwd)"); done
[ ${#builds[@]} -gt 0 ] || { echo "usage: $0 <build dir> [<build dir> ...]" >&2; exit 2; }

start_work vembrio-fscpu

sys_of() { awk -v t="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); split($0, f, " "); printf "%.2f", f[13]/t }' "/proc/$1/stat"; }

input=$work/input/lines.log
make_input "$input" "$lines"

n=0
run_one() {
  local bin=$1/bin
  n=$((n + 1))
  local d=$work/run-$n
  mkdir -p "$d"
  taskset -c "$pin_agent" "$bin/vembrio-test-backend" -ack-only -listen 127.0.0.1:0 -control-listen 127.0.0.1:0 >"$d/backend.out" 2>&1 &
  local be=$!; pids+=("$be")
  wait_for 20 grep -q '^control on ' "$d/backend.out"
  local addr=$(sed -n 's/^listening on //p' "$d/backend.out") ctl=$(sed -n 's/^control on //p' "$d/backend.out")
  write_pipeline_configs "$d" "$addr" filestream-cpu
  cd "$d"
  taskset -c "$pin_agent" "$bin/vembrio-agent" -config testing/agent.yaml >"$d/agent.log" 2>&1 &
  local ag=$!; pids+=("$ag")
  wait_for 30 test -S "$d/agent.sock"
  local ag0=$(cpu_of "$ag") start=$(date +%s.%N)
  taskset -c "$pin_fs" "$bin/vembrio-filestream" -config testing/filestream.yaml -files "$input" \
    -state-file "$d/positions" -beginning >"$d/fs.log" 2>&1 &
  local fs=$!; pids+=("$fs")
  local perf_pid=
  if [ "${PERF:-}" = 1 ]; then
    sleep 0.3  # the reader threads exist by then
    perf record -e cpu-clock -F 2000 --call-graph dwarf,16384 -o "$work/perf-$n.data" -p "$fs" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  if [ "${STRACE:-}" = 1 ]; then
    sleep 0.3
    strace -c -f -o "$work/strace-$n.txt" -p "$fs" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  cd - >/dev/null
  local got=0 last=0 still=$SECONDS
  while [ "$got" -lt "$lines" ]; do
    sleep 0.1
    got=$(backend_entries "$ctl")
    [ "$got" -gt "$last" ] && { last=$got; still=$SECONDS; }
    [ $((SECONDS - still)) -gt 30 ] && break
  done
  local end=$(date +%s.%N)
  local fs_cpu=$(cpu_of "$fs") fs_sys=$(sys_of "$fs") ag_cpu=$(cpu_of "$ag")
  [ -n "$perf_pid" ] && { kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true; }
  kill "$fs" "$ag" "$be" 2>/dev/null; wait "$fs" "$ag" "$be" 2>/dev/null || true
  python3 - "$1" "$got" "$start" "$end" "$fs_cpu" "$ag0" "$ag_cpu" "$fs_sys" <<'PY'
import sys
b, got, start, end, fs, ag0, ag, fs_sys = sys.argv[1:]
got = max(int(got), 1)
m = got / 1e6
print(f"{b}: {got} lines in {float(end) - float(start):.2f} s; filestream {float(fs) / m:.2f} CPU-s/M "
      f"({float(fs_sys) / m:.2f} in the kernel), "
      f"agent {(float(ag) - float(ag0)) / m:.2f} CPU-s/M")
PY
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq 1 "$rounds"); do
  for b in "${builds[@]}"; do run_one "$b"; done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
