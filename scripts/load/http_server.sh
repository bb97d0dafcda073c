#!/usr/bin/env bash
# Load test of the HTTP server with wrk: starts `corvane server` on the benchmark configuration
# and drives the health probe, an interface route, a JSON POST and an unknown route.
#   scripts/load/http_server.sh [seconds] [connections] [threads]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
port=${CORVANE_LOAD_PORT:-4199}
metrics_port=${CORVANE_LOAD_METRICS_PORT:-9199}

start_server "$port" --config "$root/scripts/load/http_server.yaml" \
  --metrics-address "127.0.0.1:$metrics_port"

cat >"$work/body.lua" <<'LUA'
wrk.method = "POST"
wrk.body   = '{"id":42,"items":[{"sku":"a","qty":1},{"sku":"b","qty":2}],"note":"load"}'
wrk.headers["Content-Type"] = "application/json"
LUA

run "GET /livez" "http://127.0.0.1:$port/livez"
run "GET interface route" "http://127.0.0.1:$port/bench/ping"
run "POST JSON body" -s "$work/body.lua" "http://127.0.0.1:$port/bench/echo"
run "GET unknown route (404)" "http://127.0.0.1:$port/no/such/route"
echo "== metrics sample"
curl -fs "http://127.0.0.1:$metrics_port/metrics" | grep corvane_http_requests_total | head -5
