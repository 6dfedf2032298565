#!/bin/sh
# Installs the build tree into a fresh prefix and checks what lands there:
# the programs in bin (the agent answers -version), the unit and the sample
# configuration under share/.
set -eu
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/vembrio-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT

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

unit="$prefix/share/vembrio-agent/vembrio-agent.service"
for line in "Type=simple" "Restart=on-failure" "RuntimeDirectory=vembrio-agent" "StateDirectory=vembrio-agent" \
            "ExecStart=$prefix/bin/vembrio-agent -config /etc/vembrio-agent/agent.yaml"; do
  grep -qxF "$line" "$unit" || { echo "unit lacks: $line"; exit 1; }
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
echo "installed into $prefix"
