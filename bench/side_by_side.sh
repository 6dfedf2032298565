#!/usr/bin/env bash
# Side by side: the same generated file of 1,000,000 lines (151 bytes each)
# shipped by five pipelines, alternated ROUNDS times:
#   syslog-ng/mem   file source -> http destination (batches of 1000, memory
#                   queue, flow control) -> nginx answering 200;
#   syslog-ng/disk  the same with its reliable disk buffer;
#   rsyslog/mem     imfile -> omfwd over TCP -> a discarding sink, with its
#                   in-memory main queue;
#   rsyslog/disk    the same with a disk main queue (queue.type Disk: every
#                   message is written to the queue files before it is sent);
#   vembrio         vembrio-filestream -> vembrio-agent (every line sealed and
#                   committed to its queue) -> vembrio-test-backend -ack-only.
# Every run must deliver the whole file; a run that does not says so. Prints
# each run (lines/s, CPU seconds per million lines of the pipeline's
# processes, the sinks apart, and peak RSS), then one table of medians with
# the ratios of vembrio to each peer.
#
#   bench/side_by_side.sh [build dir (default ./build)]
#
# Environment: LINES (1000000), ROUNDS (3), PIN and SINK_PIN (CPU lists for
# taskset: the pipelines run on PIN, the sinks on SINK_PIN; default "0-3" and
# "4-5" on a machine with 6 or more CPUs, no pinning otherwise; "-" turns
# pinning off), ONLY (a space-separated subset of the pipeline names above),
# BASE (a second build folder, run as the pipeline "vembrio/base"), KEEP=1
# keeps the work folder. The peers come from Debian (`scripts/install-deps
# --bench`, which the script runs when they are missing); rsyslog conflicts
# with syslog-ng as a package, so it runs from its unpacked .deb, downloaded
# once into $XDG_CACHE_HOME/vembrio-bench (~/.cache by default).
#
# Run it on an idle machine: each run also measures how many cores other work
# kept busy meanwhile (all busy CPU time, less the pipeline's and its sink's),
# and the table says so when that was above 1.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/vembrio_pipeline.sh"
build=$(cd "${1:-$here/build}" && pwd)
bin=$build/bin
lines=${LINES:-1000000}
rounds=${ROUNDS:-3}
only=${ONLY:-syslog-ng/mem syslog-ng/disk rsyslog/mem rsyslog/disk vembrio}
if [ "$(nproc)" -ge 6 ]; then pin=${PIN:-0-3} sink_pin=${SINK_PIN:-4-5}; else pin=${PIN:-} sink_pin=${SINK_PIN:-}; fi
[ "$pin" = - ] && pin=""
[ "$sink_pin" = - ] && sink_pin=""

command -v syslog-ng >/dev/null && command -v nginx >/dev/null && [ -e /usr/lib/syslog-ng/3.38/libhttp.so ] &&
  dpkg-query -W -f='${Status}' liblognorm5 2>/dev/null | grep -q 'install ok installed' ||
  "$here/scripts/install-deps" --bench
# BASE: a second build (say of the commit before a change) run as the pipeline
# "vembrio/base", alternated with the others.
base_bin=""
if [ -n "${BASE:-}" ]; then
  base_bin=$(cd "$BASE" && pwd)/bin
  only="$only vembrio/base"
fi
for p in vembrio-agent vembrio-filestream vembrio-test-backend; do
  for b in "$bin" $base_bin; do
    [ -x "$b/$p" ] || { echo "missing $b/$p (build it first)" >&2; exit 1; }
  done
done

# rsyslog from its unpacked package, downloaded once.
rsyslog_root=${XDG_CACHE_HOME:-$HOME/.cache}/vembrio-bench/rsyslog
if [[ " $only " == *" rsyslog/"* ]] && [ ! -x "$rsyslog_root/usr/sbin/rsyslogd" ]; then
  mkdir -p "$rsyslog_root.dl"
  (cd "$rsyslog_root.dl" && apt-get download rsyslog >/dev/null 2>&1) ||
    { echo "cannot download the rsyslog package (apt-get download rsyslog)" >&2; exit 1; }
  dpkg -x "$rsyslog_root.dl"/rsyslog_*.deb "$rsyslog_root"
  rm -rf "$rsyslog_root.dl"
fi

start_work vembrio-sbs

# Start a program in the background so that $! is the program itself: `run`
# for a pipeline's process, `sink` for a sink.
run() { if [ -n "$pin" ]; then exec taskset -c "$pin" "$@"; else exec "$@"; fi; }
sink() { if [ -n "$sink_pin" ]; then exec taskset -c "$sink_pin" "$@"; else exec "$@"; fi; }

# A free loopback port (bound and released by Python; the sinks bind it next).
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The VmHWM of a process in KiB.
hwm_of() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
# Busy CPU time of the whole machine (user, nice, system, irq, softirq, steal) in ticks.
busy_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 + $9 }' /proc/stat; }
# CPU seconds of processes and all their descendants.
tree_cpu() {
  local total=0 p
  for p in "$@"; do
    total=$(python3 -c "print($total + $(cpu_of "$p"))")
    local kids=$(ps -o pid= --ppid "$p" 2>/dev/null | tr '\n' ' ')
    [ -n "${kids// /}" ] && total=$(python3 -c "print($total + $(tree_cpu $kids))")
  done
  echo "$total"
}
# other_cores <busy ticks at start> <start> <end> <pids of the run...>: the
# cores other work kept busy during the run; sets `load` for `report`.
other_cores() {
  local b0=$1 t0=$2 t1=$3; shift 3
  local b1=$(busy_ticks) ours=$(tree_cpu "$@")
  load=$(python3 -c "print(f'{max(0.0, ($b1 - $b0) / $(getconf CLK_TCK) - $ours) / ($t1 - $t0):.2f}')")
}

input=$work/input/lines.log
make_input "$input" "$lines"


# wait_delivered <counting command...>: polls until the whole file arrived or
# nothing more came for 30 s; sets `got` and `end`.
wait_delivered() {
  local last=0 still=$SECONDS
  got=0
  while [ "$got" -lt "$lines" ]; do
    sleep 0.1
    got=$("$@")
    [ "$got" -gt "$last" ] && { last=$got; still=$SECONDS; }
    [ $((SECONDS - still)) -gt 30 ] && break
  done
  end=$(date +%s.%N)
}

# ---- syslog-ng -> nginx ----
nginx_lines() {  # lines the nginx sink has received: each body is lines joined by "\n"
  awk '$1 > 0 { n += int(($1 + 1) / 152) } END { print n + 0 }' "$1" 2>/dev/null || echo 0
}

run_syslog_ng() {  # run_syslog_ng <round> <mem|disk>
  local d=$work/syslog-ng-$2-$1 port buffer=""
  mkdir -p "$d/buffer"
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
  sink nginx -p "$d" -c "$d/nginx.conf" &
  local ngx=$!; pids+=("$ngx")
  wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null

  # The reliable disk buffer writes every message to its file before sending.
  [ "$2" = disk ] &&
    buffer="disk-buffer(reliable(yes) dir(\"$d/buffer\") disk-buf-size(4294967296) mem-buf-size(16777216))"
  cat >"$d/syslog-ng.conf" <<EOF
@version: 3.38
options { stats-freq(0); log-msg-size(65536); keep-hostname(yes); chain-hostnames(no); };
source s_in { file("$input" flags(no-parse) follow-freq(1) log-fetch-limit(1000) log-iw-size(10000)); };
destination d_out {
  http(url("http://127.0.0.1:$port/ingest") method("POST") batch-lines(1000) batch-timeout(100)
       body("\${MESSAGE}") log-fifo-size(10000) $buffer);
};
log { source(s_in); destination(d_out); flags(flow-control); };
EOF
  local b0=$(busy_ticks) start=$(date +%s.%N)
  run syslog-ng -F --no-caps -f "$d/syslog-ng.conf" -R "$d/persist" -p "$d/pid" -c "$d/ctl" >"$d/out.log" 2>&1 &
  local sng=$!; pids+=("$sng")
  wait_delivered nginx_lines "$d/access.log"
  local cpu=$(cpu_of "$sng") hwm=$(hwm_of "$sng")
  other_cores "$b0" "$start" "$end" "$sng" "$ngx"
  kill "$sng" "$ngx"; wait "$sng" "$ngx" 2>/dev/null || true
  report "syslog-ng/$2" "$1" "$start" "$end" "$got" "syslog-ng=$cpu" "$hwm"
}

# ---- rsyslog -> a discarding TCP sink ----
# The sink counts the lines it read and keeps the count in a file.
cat >"$work/tcp_sink.py" <<'EOF'
import os, socket, sys, threading, time
out = sys.argv[1]
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
count = 0
lock = threading.Lock()
def serve(c):
    global count
    while True:
        b = c.recv(1 << 20)
        if not b:
            return
        with lock:
            count += b.count(b"\n")
def publish():
    while True:
        time.sleep(0.05)
        with open(out + ".tmp", "w") as f:
            f.write(str(count))
        os.replace(out + ".tmp", out)
with open(out + ".port.tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
os.replace(out + ".port.tmp", out + ".port")
threading.Thread(target=publish, daemon=True).start()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
EOF
sink_lines() { cat "$1" 2>/dev/null || echo 0; }

run_rsyslog() {  # run_rsyslog <round> <mem|disk>
  local d=$work/rsyslog-$2-$1 queue=""
  mkdir -p "$d/spool"
  sink python3 "$work/tcp_sink.py" "$d/count" &
  local snk=$!; pids+=("$snk")
  wait_for 20 test -s "$d/count.port" || { echo "the TCP sink did not start" >&2; exit 1; }
  # Disk: the main queue keeps every message in its files (defaults otherwise).
  [ "$2" = disk ] && queue='main_queue(queue.type="Disk" queue.filename="mainq" queue.maxDiskSpace="4g")'
  cat >"$d/rsyslog.conf" <<EOF
global(workDirectory="$d/spool")
module(load="imfile")
$queue
input(type="imfile" File="$input" Tag="bench" freshStartTail="off")
action(type="omfwd" target="127.0.0.1" port="$(cat "$d/count.port")" protocol="tcp")
EOF
  local b0=$(busy_ticks) start=$(date +%s.%N)
  run "$rsyslog_root/usr/sbin/rsyslogd" -n -f "$d/rsyslog.conf" -i "$d/rsyslog.pid" \
    -M "$rsyslog_root/usr/lib/x86_64-linux-gnu/rsyslog" >"$d/out.log" 2>&1 &
  local rs=$!; pids+=("$rs")
  wait_delivered sink_lines "$d/count"
  local cpu=$(cpu_of "$rs") hwm=$(hwm_of "$rs")
  other_cores "$b0" "$start" "$end" "$rs" "$snk"
  kill "$rs" "$snk"; wait "$rs" "$snk" 2>/dev/null || true
  report "rsyslog/$2" "$1" "$start" "$end" "$got" "rsyslogd=$cpu" "$hwm"
}

# ---- vembrio-filestream -> vembrio-agent -> test backend ----
run_vembrio() {  # run_vembrio <round> <name> <bin dir>
  local d=$work/${2//\//-}-$1 bin=$3
  mkdir -p "$d"
  sink "$bin/vembrio-test-backend" -ack-only -listen 127.0.0.1:0 -control-listen 127.0.0.1:0 >"$d/backend.out" 2>&1 &
  local be=$!; pids+=("$be")
  wait_for 20 grep -q '^control on ' "$d/backend.out"
  local addr=$(sed -n 's/^listening on //p' "$d/backend.out") ctl=$(sed -n 's/^control on //p' "$d/backend.out")
  write_pipeline_configs "$d" "$addr" side-by-side
  # Both read their configuration from ./testing, a folder the path check admits.
  cd "$d"
  run "$bin/vembrio-agent" -config testing/agent.yaml >"$d/agent.log" 2>&1 &
  local ag=$!; pids+=("$ag")
  cd - >/dev/null
  wait_for 30 test -S "$d/agent.sock" || { echo "the agent did not start: $(tail -3 "$d/agent.log")" >&2; exit 1; }
  local ag_cpu0=$(cpu_of "$ag") b0=$(busy_ticks)
  local start=$(date +%s.%N)
  cd "$d"
  run "$bin/vembrio-filestream" -config testing/filestream.yaml -files "$input" -state-file "$d/positions" -beginning >"$d/fs.log" 2>&1 &
  local fs=$!; pids+=("$fs")
  cd - >/dev/null
  wait_delivered backend_entries "$ctl"
  local fs_cpu=$(cpu_of "$fs") ag_cpu=$(cpu_of "$ag") fs_hwm=$(hwm_of "$fs") ag_hwm=$(hwm_of "$ag")
  local ag_anon=$(awk '/^RssAnon:/ { print $2 }' "/proc/$ag/status")
  other_cores "$b0" "$start" "$end" "$fs" "$ag" "$be"
  load=$(python3 -c "print(f'{$load + $ag_cpu0 / ($end - $start):.2f}')")  # its start-up came before b0
  kill "$fs" "$ag" "$be" 2>/dev/null; wait "$fs" "$ag" "$be" 2>/dev/null || true
  ag_cpu=$(python3 -c "print(f'{$ag_cpu - $ag_cpu0:.2f}')")
  report "$2" "$1" "$start" "$end" "$got" "filestream=$fs_cpu agent=$ag_cpu" "$((fs_hwm + ag_hwm))" \
    "filestream $((fs_hwm / 1024)) MiB, agent $((ag_hwm / 1024)) MiB (anon $((ag_anon / 1024)) MiB)"
}

# report <name> <round> <start> <end> <lines> "<proc=cpu ...>" <hwm KiB> [rss detail]
# Each row also carries `load`: the cores other work kept busy during the run.
results=$work/results.txt
report() {
  python3 - "$load" "$@" >>"$results" <<'EOF'
import sys
load, name, rnd, start, end, got, cpus, hwm = sys.argv[1:9]
detail = sys.argv[9] if len(sys.argv) > 9 else f"{int(hwm) // 1024} MiB"
secs = float(end) - float(start)
got = int(got)
procs = dict(p.split("=") for p in cpus.split())
total = sum(float(v) for v in procs.values())
per_m = lambda c: float(c) * 1e6 / max(got, 1)
each = ", ".join(f"{k} {per_m(v):.1f}" for k, v in procs.items())
print(f"{name}\t{rnd}\t{got}\t{secs:.2f}\t{got / secs:.0f}\t{per_m(total):.1f}\t{each}\t{detail}\t{load}")
EOF
  tail -1 "$results" | awk -F'\t' '{ printf "%-14s round %s: %s lines in %s s = %s lines/s, CPU %s s per million (%s), peak RSS %s, other work %s cores\n", $1, $2, $3, $4, $5, $6, $7, $8, $9 }'
}

echo "pipelines on CPUs ${pin:-any}, sinks on ${sink_pin:-any}; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq 1 "$rounds"); do
  for p in $only; do
    case $p in
      syslog-ng/mem) run_syslog_ng "$r" mem ;;
      syslog-ng/disk) run_syslog_ng "$r" disk ;;
      rsyslog/mem) run_rsyslog "$r" mem ;;
      rsyslog/disk) run_rsyslog "$r" disk ;;
      vembrio) run_vembrio "$r" vembrio "$bin" ;;
      vembrio/base) run_vembrio "$r" vembrio/base "$base_bin" ;;
      *) echo "unknown pipeline $p" >&2; exit 2 ;;
    esac
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

# One table: medians over the rounds, and vembrio's ratios to each peer.
python3 - "$results" "$lines" <<'EOF'
import statistics, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])]
want = int(sys.argv[2])
by = {}
for r in rows:
    by.setdefault(r[0], []).append(r)
med = lambda xs: statistics.median(float(x) for x in xs)
ours = by.get("vembrio")
print("| Pipeline | Runs | lines/s (median, range) | CPU s/M (median, range) | vembrio lines/s ratio | vembrio CPU ratio | peak RSS (last run) | short of the file |")
print("|---|---|---|---|---|---|---|---|")
for name, rs in by.items():
    speed = [float(r[4]) for r in rs]
    cpu = [float(r[5]) for r in rs]
    short = sum(want - int(r[2]) for r in rs)
    ratio_s = ratio_c = "-"
    if ours and name != "vembrio":
        ratio_s = f"{med(r[4] for r in ours) / med(speed):.2f}x"
        ratio_c = f"{med(r[5] for r in ours) / med(cpu):.2f}x"
    print(f"| {name} | {len(rs)} | {med(speed):,.0f} ({min(speed):,.0f}-{max(speed):,.0f}) | "
          f"{med(cpu):.1f} ({min(cpu):.1f}-{max(cpu):.1f}) | {ratio_s} | {ratio_c} | {rs[-1][7]} | "
          f"{short if short else 0} |")
loads = [float(r[8]) for r in rows]
if max(loads) > 1:
    print(f"\nNot an idle machine: other work kept up to {max(loads):.2f} cores busy during a run (above 1).")
if any(int(r[2]) < want for r in rows):
    print("\nSome run did not deliver the whole file (see 'short of the file').")
EOF
