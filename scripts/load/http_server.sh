#!/usr/bin/env bash
# Load test of the HTTP server with wrk, beside a bare Beast server (bench/bare_http_server.cpp,
# built here) answering a fixed JSON body: the ceiling of this machine in this run. Starts
# `corvane server` on the benchmark configuration and prints every target's figures with its
# ratio to the bare server: the health probe, an interface without actions, a JSON POST, an
# unknown route, a constant interface through the action runner, a realistic interface (template,
# assertion, transform) and the outbound relay (one inbound and one outbound request per answer).
#   scripts/load/http_server.sh [seconds] [connections] [threads]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
port=${CORVANE_LOAD_PORT:-4199}
metrics_port=${CORVANE_LOAD_METRICS_PORT:-9199}
bare_port=${CORVANE_LOAD_BARE_PORT:-4198}

# The bare server: rebuilt when its source is newer than the program.
bare="$build/bare_http_server"
if [[ ! -x "$bare" || "$root/bench/bare_http_server.cpp" -nt "$bare" ]]; then
  g++ -std=c++20 -O2 -DNDEBUG -o "$bare" "$root/bench/bare_http_server.cpp" -pthread
fi
"$bare" "$bare_port" "${CORVANE_LOAD_BARE_THREADS:-8}" &
bare_pid=$!
trap '[[ -n "${bare_pid:-}" ]] && kill "$bare_pid" 2>/dev/null; cleanup' EXIT
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$bare_port/hello" >/dev/null 2>&1 && break
  sleep 0.1
done

sed "s/@UPSTREAM_PORT@/$bare_port/" "$root/scripts/load/http_server.yaml" >"$work/http_server.yaml"
start_server "$port" --config "$work/http_server.yaml" \
  --metrics-address "127.0.0.1:$metrics_port"

cat >"$work/body.lua" <<'LUA'
wrk.method = "POST"
wrk.body   = '{"id":42,"items":[{"sku":"a","qty":1},{"sku":"b","qty":2}],"note":"load"}'
wrk.headers["Content-Type"] = "application/json"
LUA

declare -A rate
measure() {
  local name=$1
  shift
  run "$name" "$@" | tee "$work/out"
  rate[$name]=$(awk '/^Requests\/sec:/ {print $2}' "$work/out")
}

measure "bare Beast server" "http://127.0.0.1:$bare_port/hello"
measure "GET /livez" "http://127.0.0.1:$port/livez"
measure "GET interface route (no actions)" "http://127.0.0.1:$port/bench/ping"
measure "POST JSON body (no actions)" -s "$work/body.lua" "http://127.0.0.1:$port/bench/echo"
measure "GET unknown route (404)" "http://127.0.0.1:$port/no/such/route"
measure "constant interface" "http://127.0.0.1:$port/bench/constant"
measure "realistic interface" -s "$work/body.lua" "http://127.0.0.1:$port/bench/order"
measure "outbound relay" "http://127.0.0.1:$port/bench/relay"

echo "== ratios to the bare Beast server (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
ceiling=${rate["bare Beast server"]}
for name in "GET /livez" "GET interface route (no actions)" "POST JSON body (no actions)" \
  "GET unknown route (404)" "constant interface" "realistic interface" "outbound relay"; do
  awk -v n="$name" -v r="${rate[$name]}" -v c="$ceiling" \
    'BEGIN { printf "%-34s %12.0f req/s  %.3f\n", n, r, (c > 0 ? r / c : 0) }'
done
echo "== metrics sample"
curl -fs "http://127.0.0.1:$metrics_port/metrics" | grep corvane_http_requests_total | head -5 || true
