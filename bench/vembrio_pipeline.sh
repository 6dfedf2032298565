# Sourced by the benchmark scripts that run vembrio's file pipeline:
# vembrio-filestream -> vembrio-agent -> vembrio-test-backend -ack-only.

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
