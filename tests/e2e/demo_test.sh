#!/usr/bin/env bash
# The README's demo command, run on the built programs: within 30 s the
# backend must have opened the three lines the demo writes, and a stop signal
# must end it and remove its folder. (SIGTERM, which the demo handles as it
# handles Ctrl-C: a shell started in the background ignores SIGINT for good.)
set -euo pipefail
root=$1 bin=$2
out=$(mktemp /tmp/vembrio-demo-test-XXXXXX)
trap 'rm -f "$out"' EXIT
VEMBRIO_BIN=$bin "$root/scripts/demo" >"$out" 2>&1 &
demo=$!
for _ in $(seq 300); do
  kill -0 "$demo" 2>/dev/null || break  # it gave up
  grep -q 'demo line 3' "$out" && grep -q '"demo-app"' "$out" && break
  sleep 0.1
done
kill -TERM "$demo" 2>/dev/null || true
wait "$demo" 2>/dev/null || true
if ! grep -q 'demo line 3' "$out"; then
  echo "the demo did not deliver its lines:" >&2
  cat "$out" >&2
  exit 1
fi
work=$(sed -n 's/.*agent socket \(\/tmp\/vembrio-demo-[^/]*\)\/agent.sock.*/\1/p' "$out")
if [ -n "$work" ] && [ -e "$work" ]; then
  echo "the demo left $work behind" >&2
  exit 1
fi
echo "demo delivered its lines and stopped"
