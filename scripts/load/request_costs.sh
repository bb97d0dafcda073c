#!/usr/bin/env bash
# The per-request costs of the roads of scripts/load/http_server.sh that do not move with the
# machine's load: heap allocations, atomic reference-count operations and instructions.
# - allocations: build/request_costs (built with -DCORVANE_BENCH=ON) as it is;
# - reference-count operations: the same program from a build directory configured with
#   -DCORVANE_COUNT_SHARED=ON, given as CORVANE_COUNTING_BUILD_DIR (left out when unset);
# - instructions: the program under callgrind, one dump per road (the client and the upstream
#   are processes of their own, so only the server's instructions count). Needs valgrind.
#   scripts/load/request_costs.sh [requests] [callgrind requests]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${CORVANE_BUILD_DIR:-$root/build}
requests=${1:-20000}
traced=${2:-2000}
[[ -x "$build/request_costs" ]] || {
  echo "build request_costs first: scripts/build.sh -DCORVANE_BENCH=ON" >&2
  exit 1
}
# Absolute, since the callgrind run below starts from a directory of its own.
build=$(cd "$build" && pwd)
export MONGOC_DISABLE_SHM=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== allocations per request ($requests requests per road, load average $(cut -d' ' -f1 /proc/loadavg))"
"$build/request_costs" --requests "$requests" 2>/dev/null

if [[ -n "${CORVANE_COUNTING_BUILD_DIR:-}" ]]; then
  echo "== reference-count operations per request ($CORVANE_COUNTING_BUILD_DIR)"
  "$CORVANE_COUNTING_BUILD_DIR/request_costs" --requests "$requests" 2>/dev/null
fi

if command -v valgrind >/dev/null; then
  echo "== instructions per request under callgrind ($traced requests per road)"
  (cd "$work" && valgrind --tool=callgrind --callgrind-out-file=cg.%p \
    "$build/request_costs" --requests "$traced" --warmup 500 >/dev/null 2>&1) || true
  # One dump per road, named after it; the client and the upstream are processes of their own.
  for file in $(grep -l '^desc: Trigger: Client Request: ' "$work"/cg.* | sort -t. -k3 -n); do
    awk -v r="$traced" '/^desc: Trigger: Client Request: / { sub(/^desc: Trigger: Client Request: /, ""); name = $0 }
      /^summary:/ { printf "%-30s %12.0f\n", name, $2 / r }' "$file"
  done
fi
