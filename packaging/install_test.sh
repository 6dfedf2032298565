#!/bin/sh
# Installs the build tree into a fresh prefix and checks what lands there:
# the programs in bin (the agent answers -version), the units and the sample
# configurations under share/. Then it follows the README from the samples, as
# far as a machine without systemd can: the agent's sample with its key set
# and the file plugin's sample, each pointed at this prefix instead of the
# system's folders, deliver a file's lines to the test backend.
set -eu
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/vembrio-install-XXXXXX")
pids=""
cleanup() {
  for p in $pids; do kill -TERM "$p" 2>/dev/null || true; done
  for p in $pids; do wait "$p" 2>/dev/null || true; done
  rm -rf "$prefix"
}
trap cleanup EXIT

# As the README installs: stripped.
cmake --install "$build" --prefix "$prefix" --strip >/dev/null

"$prefix/bin/vembrio-agent" -version
for p in vembrio-filestream vembrio-agent-journald vembrio-docker vembrio-kubernetes vembrio-agent-cloudwatch \
         vembrio-agent-elasticsearch vembrio-agent-prometheus vembrio-agent-opentelemetry vembrio-agent-zipkin \
         vembrio-agent-kafka vembrio-agent-statsd vembrio-agent-fluentd vembrio-agent-metrics; do
  test -x "$prefix/bin/$p" || { echo "missing program: bin/$p"; exit 1; }
done
for p in vembrio-test-backend vembrio-init-test-child; do
  test ! -e "$prefix/bin/$p" || { echo "test program installed: bin/$p"; exit 1; }
done

share="$prefix/share/vembrio-agent"
unit="$share/vembrio-agent.service"
for line in "Type=simple" "Restart=on-failure" "RuntimeDirectory=vembrio-agent" "StateDirectory=vembrio-agent" \
            "ExecStart=$prefix/bin/vembrio-agent -config /etc/vembrio-agent/agent.yaml"; do
  grep -qxF "$line" "$unit" || { echo "unit lacks: $line"; exit 1; }
done
for p in vembrio-filestream vembrio-agent-journald; do
  for line in "ExecStart=$prefix/bin/$p" "After=vembrio-agent.service" "StateDirectory=vembrio-agent"; do
    grep -qxF "$line" "$share/$p.service" || { echo "$p.service lacks: $line"; exit 1; }
  done
done
for f in plugins/filestream.yaml plugins/journald.yaml; do
  test -f "$share/$f" || { echo "missing sample: share/vembrio-agent/$f"; exit 1; }
done
# The sample loads as it stands and stops only at its placeholder key.
mkdir "$prefix/testing"
cp "$prefix/share/vembrio-agent/agent.yaml" "$prefix/testing/agent.yaml"
if out=$(cd "$prefix" && "$prefix/bin/vembrio-agent" -config testing/agent.yaml 2>&1); then
  echo "the sample's placeholder key was accepted"; exit 1
fi
case $out in
  *"API key is not configured. Please update testing/agent.yaml"*) ;;
  *) echo "sample configuration does not load: $out"; exit 1 ;;
esac

# The README's road: the samples, edited, not written anew.
"$build/bin/vembrio-test-backend" -listen 127.0.0.1:0 -out "$prefix/opened.jsonl" >"$prefix/backend.out" 2>&1 &
pids="$pids $!"
addr=""
for _ in $(seq 100); do
  addr=$(sed -n 's/^listening on //p' "$prefix/backend.out")
  [ -n "$addr" ] && break
  sleep 0.1
done
[ -n "$addr" ] || { echo "the test backend did not start"; cat "$prefix/backend.out"; exit 1; }

sed -e 's|^api_key: your-api-key-here$|api_key: install-check-key|' \
    -e "s|^# server_url: .*|server_url: http://$addr|" \
    -e "s|/var/lib/vembrio-agent/|$prefix/|" -e "s|/var/run/vembrio-agent/|$prefix/|" \
    -e 's|flush_interval: 5s|flush_interval: 200ms|' \
    "$share/agent.yaml" >"$prefix/testing/agent.yaml"
chmod 600 "$prefix/testing/agent.yaml"
mkdir "$prefix/logs"
sed -e "s|/var/lib/vembrio-agent/|$prefix/|" -e "s|/var/run/vembrio-agent/|$prefix/|" \
    -e "s|- /var/log/\*.log|- $prefix/logs/*.log|" -e 's|flush_interval: 5s|flush_interval: 200ms|' \
    "$share/plugins/filestream.yaml" >"$prefix/testing/filestream.yaml"
for f in agent.yaml filestream.yaml; do
  ! grep -v '^[[:space:]]*#' "$prefix/testing/$f" | grep -q "/var/" || { echo "the sample $f has a system path the check did not replace"; exit 1; }
done

(cd "$prefix" && exec "$prefix/bin/vembrio-agent" -config testing/agent.yaml) >"$prefix/agent.log" 2>&1 &
pids="$pids $!"
for _ in $(seq 150); do [ -S "$prefix/agent.sock" ] && break; sleep 0.1; done
[ -S "$prefix/agent.sock" ] || { echo "the agent did not start"; cat "$prefix/agent.log"; exit 1; }
(cd "$prefix" && exec "$prefix/bin/vembrio-filestream" -config testing/filestream.yaml) >"$prefix/filestream.log" 2>&1 &
pids="$pids $!"

# The plugin follows files from their end, so a line is appended until one
# that was written after it began following arrives.
n=0
until grep -q "install check line" "$prefix/opened.jsonl" 2>/dev/null; do
  n=$((n + 1))
  if [ $n -gt 150 ]; then
    echo "no line of the file reached the backend"
    tail -n 20 "$prefix/agent.log" "$prefix/filestream.log"
    exit 1
  fi
  echo "install check line $n" >>"$prefix/logs/app.log"
  sleep 0.2
done
echo "installed into $prefix; a file's lines reached the backend through the sample configurations"
