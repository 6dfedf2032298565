# Sourced by the benchmark scripts that run vembrio's file pipeline,
# vembrio-filestream -> vembrio-agent -> vembrio-test-backend -ack-only: its
# configurations, and the work folder, process and input helpers they share.

# write_pipeline_configs <dir> <backend address> <name>: <dir>/testing/agent.yaml
# (queue and socket in <dir>) and <dir>/testing/filestream.yaml (batches of
# 100, flushed every 100 ms). Both programs read them from ./testing, a
# folder the path check admits, so they are started in <dir>.
write_pipeline_configs() {
  local d=$1 addr=$2 name=$3
  mkdir -p "$d/testing"
  cat >"$d/testing/agent.yaml" <<YAML
api_key: $name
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
YAML
  chmod 600 "$d/testing/agent.yaml"  # it holds the api_key: the agent refuses it readable by others
  cat >"$d/testing/filestream.yaml" <<YAML
name: $name
agent:
  socket_path: $d/agent.sock
batch:
  max_size: 100
  flush_interval: 100ms
YAML
}

# backend_entries <control address>: entries the test backend has taken.
backend_entries() {
  # sed, not a JSON reader: a poll every 100 ms must not cost the machine a core.
  local n
  n=$(curl -s "http://$1/control/stats" | sed -n 's/.*"entries":[[:space:]]*\([0-9]*\).*/\1/p')
  echo "${n:-0}"
}

# cpu_of <pid>: its utime+stime in seconds.
cpu_of() { awk -v t="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); split($0, f, " "); printf "%.2f", (f[12]+f[13])/t }' "/proc/$1/stat"; }

# wait_for <seconds> <command...>: until the command succeeds; fails at the time limit.
wait_for() {
  local until=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -ge $until ] && return 1; sleep 0.05; done
}

# make_input <path> <lines>: access-log lines of exactly 151 bytes (plus the line feed).
make_input() {
  mkdir -p "$(dirname "$1")"
  python3 - "$1" "$2" <<'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    for i in range(n):
        head = f'10.1.{i % 250}.{i % 200} - - [02/Jan/2024:03:04:05 +0000] "GET /api/v1/items/{i:09d} HTTP/1.1" 200 5123 "-" "bench/1.0" rt=0.012 '
        f.write(head + "x" * (151 - len(head)) + "\n")
PY
  [ "$(head -c 152 "$1" | wc -c)" = 152 ] || { echo "bad input" >&2; return 1; }
}

# start_work <prefix>: makes the temporary folder $work; the processes whose
# ids the caller adds to `pids` are stopped at exit, and the folder removed
# unless KEEP=1.
start_work() {
  work=$(mktemp -d "/tmp/$1-XXXXXX")
  pids=()
  trap cleanup EXIT
}
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ "${KEEP:-}" = 1 ] && echo "kept $work" || rm -rf "$work"
}
