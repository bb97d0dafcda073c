#!/usr/bin/env bash
# Sets up, builds and runs corvane. Without arguments it serves the example configurations of
# examples/, asks two of their routes, prints the answers and stops the server again. With
# arguments they go to corvane as they are (for example: server --config-dir examples).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CORVANE_BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
# The executable alone: the tests and their peers belong to scripts/test.sh.
bash "$root/scripts/build.sh" -DCORVANE_TESTS=OFF
if (($# > 0)); then exec "$build/corvane" "$@"; fi

port=${CORVANE_RUN_PORT:-4111}
base="http://127.0.0.1:$port"
"$build/corvane" server --config-dir "$root/examples" --address 127.0.0.1 --port "$port" \
  --metrics-address off &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT

for _ in $(seq 100); do
  curl -fs "$base/livez" >/dev/null 2>&1 && break
  kill -0 "$server" 2>/dev/null || { echo "corvane server did not start" >&2; exit 1; }
  sleep 0.1
done

echo "== GET $base/hello"
curl -s "$base/hello"
echo
echo "== POST $base/orders/total"
curl -s -X POST "$base/orders/total" -H 'content-type: application/json' \
  -d '{"id":"A-1","lines":[{"sku":"pen","qty":2,"price":1.5},{"sku":"pad","qty":1,"price":4}]}'
echo
