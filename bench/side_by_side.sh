#!/usr/bin/env bash
# Side by side: the same generated file of 1,000,000 lines (151 bytes each)
# shipped to a local HTTP sink by syslog-ng (file source -> http destination,
# batches of 1000, memory queue with flow control, nginx answering 200) and by
# vembrio-filestream -> vembrio-agent -> vembrio-test-backend -ack-only,
# alternated ROUNDS times. Prints, per run: lines/s, CPU seconds per million
# lines of every process of the pipeline (the sinks apart), peak RSS, and for
# each round the two ratios (ours / syslog-ng) of lines/s and CPU per line.
#
#   bench/side_by_side.sh [build dir (default ./build)]
#
# Environment: LINES (1000000), ROUNDS (3), PIN (a CPU list for taskset, e.g.
# "0-3", applied to both pipelines and their sinks; empty: no pinning),
# KEEP=1 keeps the work folder. The peers come from Debian: syslog-ng-core,
# syslog-ng-mod-http and nginx-light (`scripts/install-deps --bench`); the
# script installs them when they are missing.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
bin=$build/bin
lines=${LINES:-1000000}
rounds=${ROUNDS:-3}
pin=${PIN:-}

command -v syslog-ng >/dev/null && command -v nginx >/dev/null && [ -e /usr/lib/syslog-ng/3.38/libhttp.so ] ||
  "$here/scripts/install-deps" --bench
for p in vembrio-agent vembrio-filestream vembrio-test-backend; do
  [ -x "$bin/$p" ] || { echo "missing $bin/$p (build it first)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/vembrio-sbs-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ "${KEEP:-}" = 1 ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

# Starts a program in the background so that $! is the program itself.
run() { if [ -n "$pin" ]; then exec taskset -c "$pin" "$@"; else exec "$@"; fi; }

# A free loopback port (bound and released by Python; the sinks bind it next).
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# utime+stime of a process in seconds, and its VmHWM in KiB.
cpu_of() { awk -v t="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); split($0, f, " "); printf "%.2f", (f[12]+f[13])/t }' "/proc/$1/stat"; }
hwm_of() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# The input: access-log lines of exactly 151 bytes (plus the line feed).
input=$work/input/lines.log
mkdir -p "$work/input"
python3 - "$input" "$lines" <<'EOF'
import sys
path, n = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    for i in range(n):
        head = f'10.1.{i % 250}.{i % 200} - - [02/Jan/2024:03:04:05 +0000] "GET /api/v1/items/{i:09d} HTTP/1.1" 200 5123 "-" "bench/1.0" rt=0.012 '
        f.write(head + "x" * (151 - len(head)) + "\n")
EOF
[ "$(head -c 152 "$input" | wc -c)" = 152 ] || { echo "bad input" >&2; exit 1; }

wait_for() {  # wait_for <seconds> <command...>: until the command succeeds
  local until=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -ge $until ] && return 1; sleep 0.05; done
}

# ---- syslog-ng -> nginx ----
nginx_lines() {  # lines the nginx sink has received: each body is lines joined by "\n"
  awk '$1 > 0 { n += int(($1 + 1) / 152) } END { print n + 0 }' "$1" 2>/dev/null || echo 0
}

run_syslog_ng() {
  local d=$work/syslog-ng-$1 port
  mkdir -p "$d"
  port=$(free_port)
  cat >"$d/nginx.conf" <<EOF
worker_processes 2;
daemon off;
pid $d/nginx.pid;
error_log $d/nginx-error.log warn;
events { worker_connections 256; }
http {
  log_format sink '\$content_length';
  access_log $d/access.log sink;
  client_body_buffer_size 4m;
  client_max_body_size 16m;
  client_body_temp_path $d/body;
  proxy_temp_path $d/proxy;
  fastcgi_temp_path $d/fastcgi;
  uwsgi_temp_path $d/uwsgi;
  scgi_temp_path $d/scgi;
  server {
    listen 127.0.0.1:$port;
    location / { return 200; }
  }
}
EOF
  run nginx -p "$d" -c "$d/nginx.conf" &
  local ngx=$!; pids+=("$ngx")
  wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null

  cat >"$d/syslog-ng.conf" <<EOF
@version: 3.38
options { stats-freq(0); log-msg-size(65536); keep-hostname(yes); chain-hostnames(no); };
source s_in { file("$input" flags(no-parse) follow-freq(1) log-fetch-limit(1000) log-iw-size(10000)); };
destination d_out {
  http(url("http://127.0.0.1:$port/ingest") method("POST") batch-lines(1000) batch-timeout(100)
       body("\${MESSAGE}") log-fifo-size(10000));
};
log { source(s_in); destination(d_out); flags(flow-control); };
EOF
  local start=$(date +%s.%N)
  run syslog-ng -F --no-caps -f "$d/syslog-ng.conf" -R "$d/persist" -p "$d/pid" -c "$d/ctl" >"$d/out.log" 2>&1 &
  local sng=$!; pids+=("$sng")
  local got=0 last=0 still=$SECONDS
  while [ "$got" -lt "$lines" ]; do
    sleep 0.1
    got=$(nginx_lines "$d/access.log")
    [ "$got" -gt "$last" ] && { last=$got; still=$SECONDS; }
    [ $((SECONDS - still)) -gt 30 ] && break
  done
  local end=$(date +%s.%N)
  local cpu=$(cpu_of "$sng") hwm=$(hwm_of "$sng")
  kill "$sng" "$ngx"; wait "$sng" "$ngx" 2>/dev/null || true
  report syslog-ng "$1" "$start" "$end" "$got" "syslog-ng=$cpu" "$hwm"
}

# ---- vembrio-filestream -> vembrio-agent -> test backend ----
backend_entries() {
  curl -s "http://$1/control/stats" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("entries", 0))' 2>/dev/null || echo 0
}

run_vembrio() {
  local d=$work/vembrio-$1
  mkdir -p "$d/testing"
  run "$bin/vembrio-test-backend" -ack-only -listen 127.0.0.1:0 -control-listen 127.0.0.1:0 >"$d/backend.out" 2>&1 &
  local be=$!; pids+=("$be")
  wait_for 20 grep -q '^control on ' "$d/backend.out"
  local addr=$(sed -n 's/^listening on //p' "$d/backend.out") ctl=$(sed -n 's/^control on //p' "$d/backend.out")
  cat >"$d/testing/agent.yaml" <<EOF
api_key: side-by-side
server_url: http://$addr
hostname: bench-host
queue:
  size: 10000000
  database_path: $d/queue.db
batch:
  flush_interval: 100ms
local_server:
  unix:
    path: $d/agent.sock
EOF
  cat >"$d/testing/filestream.yaml" <<EOF
name: side-by-side
agent:
  socket_path: $d/agent.sock
batch:
  max_size: 100
  flush_interval: 100ms
EOF
  # Both read their configuration from ./testing, a folder the path check admits.
  cd "$d"
  run "$bin/vembrio-agent" -config testing/agent.yaml >"$d/agent.log" 2>&1 &
  local ag=$!; pids+=("$ag")
  cd - >/dev/null
  wait_for 30 test -S "$d/agent.sock"
  local ag_cpu0=$(cpu_of "$ag")
  local start=$(date +%s.%N)
  cd "$d"
  run "$bin/vembrio-filestream" -config testing/filestream.yaml -files "$input" -state-file "$d/positions" -beginning >"$d/fs.log" 2>&1 &
  local fs=$!; pids+=("$fs")
  cd - >/dev/null
  local got=0 last=0 still=$SECONDS
  while [ "$got" -lt "$lines" ]; do
    sleep 0.1
    got=$(backend_entries "$ctl")
    [ "$got" -gt "$last" ] && { last=$got; still=$SECONDS; }
    [ $((SECONDS - still)) -gt 30 ] && break
  done
  local end=$(date +%s.%N)
  local fs_cpu=$(cpu_of "$fs") ag_cpu=$(cpu_of "$ag") fs_hwm=$(hwm_of "$fs") ag_hwm=$(hwm_of "$ag")
  local ag_anon=$(awk '/^RssAnon:/ { print $2 }' "/proc/$ag/status")
  kill "$fs" "$ag" "$be" 2>/dev/null; wait "$fs" "$ag" "$be" 2>/dev/null || true
  ag_cpu=$(python3 -c "print(f'{$ag_cpu - $ag_cpu0:.2f}')")
  report vembrio "$1" "$start" "$end" "$got" "filestream=$fs_cpu agent=$ag_cpu" "$((fs_hwm + ag_hwm))" \
    "filestream $((fs_hwm / 1024)) MiB, agent $((ag_hwm / 1024)) MiB (anon $((ag_anon / 1024)) MiB)"
}

# report <name> <round> <start> <end> <lines> "<proc=cpu ...>" <hwm KiB> [rss detail]
results=$work/results.txt
report() {
  python3 - "$@" >>"$results" <<'EOF'
import sys
name, rnd, start, end, got, cpus, hwm = sys.argv[1:8]
detail = sys.argv[8] if len(sys.argv) > 8 else f"{int(hwm) // 1024} MiB"
secs = float(end) - float(start)
got = int(got)
procs = dict(p.split("=") for p in cpus.split())
total = sum(float(v) for v in procs.values())
per_m = lambda c: float(c) * 1e6 / max(got, 1)
each = ", ".join(f"{k} {per_m(v):.1f}" for k, v in procs.items())
print(f"{name}\t{rnd}\t{got}\t{secs:.2f}\t{got / secs:.0f}\t{per_m(total):.1f}\t{each}\t{detail}")
EOF
  tail -1 "$results" | awk -F'\t' '{ printf "%-9s round %s: %s lines in %s s = %s lines/s, CPU %s s per million (%s), peak RSS %s\n", $1, $2, $3, $4, $5, $6, $7, $8 }'
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq 1 "$rounds"); do
  run_syslog_ng "$r"
  run_vembrio "$r"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
echo "| Round | syslog-ng lines/s | vembrio lines/s | speed ratio | syslog-ng CPU s/M | vembrio CPU s/M (filestream + agent) | CPU ratio | lost (ours) |"
echo "|---|---|---|---|---|---|---|---|"
python3 - "$results" "$lines" <<'EOF'
import sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])]
want = int(sys.argv[2])
by = {}
for r in rows:
    by.setdefault(r[1], {})[r[0]] = r
for rnd in sorted(by, key=int):
    s, v = by[rnd].get("syslog-ng"), by[rnd].get("vembrio")
    if not s or not v:
        continue
    print(f"| {rnd} | {s[4]} | {v[4]} | {float(v[4]) / float(s[4]):.2f}x | {s[5]} | {v[5]} ({v[6]}) | "
          f"{float(v[5]) / float(s[5]):.2f}x | {want - int(v[2])} |")
EOF
