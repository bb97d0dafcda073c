#!/usr/bin/env bash
# Load test of the HTTP server with wrk: starts `corvane server` on the benchmark configuration
# and drives the health probe, an interface route, a JSON POST and an unknown route.
#   scripts/load/http_server.sh [seconds] [connections] [threads]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${CORVANE_BUILD_DIR:-$root/build}
seconds=${1:-10}
connections=${2:-64}
threads=${3:-4}
port=${CORVANE_LOAD_PORT:-4199}
metrics_port=${CORVANE_LOAD_METRICS_PORT:-9199}

command -v wrk >/dev/null || { echo "wrk is missing: run scripts/setup.sh" >&2; exit 1; }
[[ -x "$build/corvane" ]] || { echo "build corvane first: scripts/build.sh" >&2; exit 1; }

CORVANE_LOG_LVL=ERROR "$build/corvane" server --config "$root/scripts/load/http_server.yaml" \
  --address 127.0.0.1 --port "$port" --metrics-address "127.0.0.1:$metrics_port" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT

for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$port/livez" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fs "http://127.0.0.1:$port/livez" >/dev/null || { echo "server did not come up" >&2; exit 1; }

body=$(mktemp)
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; rm -f "$body"' EXIT
cat >"$body" <<'LUA'
wrk.method = "POST"
wrk.body   = '{"id":42,"items":[{"sku":"a","qty":1},{"sku":"b","qty":2}],"note":"load"}'
wrk.headers["Content-Type"] = "application/json"
LUA

run() {
  echo "== $1"
  shift
  wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$@"
}
run "GET /livez" "http://127.0.0.1:$port/livez"
run "GET interface route" "http://127.0.0.1:$port/bench/ping"
run "POST JSON body" -s "$body" "http://127.0.0.1:$port/bench/echo"
run "GET unknown route (404)" "http://127.0.0.1:$port/no/such/route"
echo "== metrics sample"
curl -fs "http://127.0.0.1:$metrics_port/metrics" | grep corvane_http_requests_total | head -5
