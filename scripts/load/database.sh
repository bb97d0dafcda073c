#!/usr/bin/env bash
# Load test of a one-query interface on PostgreSQL next to pgbench's select-only run against the
# same server with the same number of connections, in one run.
#   scripts/load/database.sh [seconds] [connections] [threads]
# Uses CORVANE_TEST_PG_URL when set, else starts a private server with scripts/services/postgres.sh.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${CORVANE_BUILD_DIR:-$root/build}
seconds=${1:-10}
connections=${2:-32}
threads=${3:-4}
port=${CORVANE_LOAD_PORT:-4198}

command -v wrk >/dev/null || { echo "wrk is missing: run scripts/setup.sh --tests" >&2; exit 1; }
command -v pgbench >/dev/null || { echo "pgbench is missing: run scripts/setup.sh --tests" >&2; exit 1; }
[[ -x "$build/corvane" ]] || { echo "build corvane first: scripts/build.sh" >&2; exit 1; }

work=$(mktemp -d)
chmod 711 "$work"
server=""
cleanup() {
  [[ -n "$server" ]] && { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; }
  [[ -d "$work/postgres" ]] && bash "$root/scripts/services/postgres.sh" stop "$work/postgres"
  rm -rf "$work"
}
trap cleanup EXIT
url=${CORVANE_TEST_PG_URL:-}
if [[ -z "$url" ]]; then
  eval "$(bash "$root/scripts/services/postgres.sh" start "$work/postgres")"
  url=$CORVANE_TEST_PG_URL
fi

pgbench -i -s 1 -q "$url" >/dev/null 2>&1
echo "== pgbench -S ($connections connections, $threads threads, ${seconds}s)"
pgbench -n -S -c "$connections" -j "$threads" -T "$seconds" -l --log-prefix "$work/pgbench_log" \
  "$url" 2>/dev/null | tee "$work/pgbench.txt" | grep -E "^(latency average|tps)"
# Each transaction's latency (µs, the third field of pgbench's per-transaction log).
cat "$work"/pgbench_log* | python3 -c '
import sys
t = sorted(int(line.split()[2]) for line in sys.stdin)
q = lambda f: t[min(len(t) - 1, int(f * len(t)))] / 1000
print(f"pgbench latency p50 {q(0.50):.2f} ms, p99 {q(0.99):.2f} ms")'
pgbench_tps=$(sed -n 's/^tps = \([0-9.]*\) (without initial connection time)/\1/p' "$work/pgbench.txt")

cat >"$work/bench.yaml" <<YAML
name: dbbench
global:
  databases:
    bench:
      driver: postgres
      conn_string: "$url"
      max_open_conns: $connections
interfaces:
  account:
    method: GET
    route: /bench/account
    actions:
      - name: Account
        hide_metrics: true
        database: bench
        query: SELECT abalance FROM pgbench_accounts WHERE aid = a|params::aid|
YAML
cat >"$work/account.lua" <<'LUA'
request = function()
  return wrk.format("GET", "/bench/account?aid=" .. math.random(1, 100000))
end
LUA

# wrk's connections all come from 127.0.0.1: that one address may hold the whole connection
# cap, not the half one address holds by default (docs/server-limits.md).
CORVANE__HTTP_MAX_CONNECTIONS_PER_ADDRESS=${CORVANE__HTTP_MAX_CONNECTIONS_PER_ADDRESS:-$(ulimit -n)} \
  CORVANE_LOG_LVL=ERROR "$build/corvane" server --config "$work/bench.yaml" --address 127.0.0.1 \
  --port "$port" --metrics-address off &
server=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$port/livez" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fs "http://127.0.0.1:$port/bench/account?aid=1" | grep -q abalance ||
  { echo "the interface did not answer with a row" >&2; exit 1; }

# pgbench's figures leave out its connections' start-up; so that corvane's leave out the opening
# of its pool's connections, a short run at the same connections comes first and is not counted.
wrk -t"$threads" -c"$connections" -d2s -s "$work/account.lua" "http://127.0.0.1:$port" >/dev/null
echo "== corvane GET /bench/account ($connections connections, $threads threads, ${seconds}s)"
wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -s "$work/account.lua" \
  "http://127.0.0.1:$port" | tee "$work/wrk.txt" | grep -E "Requests/sec|50%|99%"
corvane_rps=$(sed -n 's/^Requests\/sec: *\([0-9.]*\)/\1/p' "$work/wrk.txt")
python3 - "$pgbench_tps" "$corvane_rps" <<'PY'
import sys
pg, cv = float(sys.argv[1]), float(sys.argv[2])
print(f"== pgbench -S {pg:,.0f} tps; corvane {cv:,.0f} req/s; ratio {cv / pg:.2f} (target >= 0.50)")
PY
