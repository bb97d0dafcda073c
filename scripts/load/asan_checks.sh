#!/usr/bin/env bash
# Load checks of the AddressSanitizer and UndefinedBehaviorSanitizer build (build-asan/, configured
# with -DCORVANE_SANITIZE=ON and built here when missing): many concurrent `cli` runs of the
# examples' hello interface, then wrk against `POST /orders/total` of an examples server. Any
# sanitizer report, a failed run or a server that dies fails the script; the figures are printed.
#   scripts/load/asan_checks.sh [runs] [parallel] [seconds] [connections] [threads]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${CORVANE_SANITIZED_BUILD_DIR:-$root/build-asan}
runs=${1:-1000}
parallel=${2:-50}
seconds=${3:-60}
connections=${4:-64}
threads=${5:-4}
port=${CORVANE_LOAD_PORT:-4197}

command -v wrk >/dev/null || { echo "wrk is missing: run scripts/setup.sh --tests" >&2; exit 1; }
if [[ ! -x "$build/corvane" ]]; then
  CORVANE_BUILD_DIR="$build" bash "$root/scripts/build.sh" -DCORVANE_SANITIZE=ON
fi
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
report='ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|SUMMARY: UndefinedBehaviorSanitizer'

work=$(mktemp -d)
server=""
cleanup() {
  [[ -n "$server" ]] && { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
failed=0

echo "== $runs runs of 'corvane cli --interface hello', $parallel at a time"
mkdir "$work/cli"
started=$(date +%s.%N)
# Each run writes its standard error and its exit status to files of its own.
seq "$runs" | xargs -P "$parallel" -I{} sh -c \
  '"$1" cli --config-dir "$2/examples" --interface hello >/dev/null 2>"$3/{}.err"; echo $? >"$3/{}.rc"' \
  _ "$build/corvane" "$root" "$work/cli"
elapsed=$(echo "$(date +%s.%N) - $started" | bc)
nonzero=$(grep -Lx 0 "$work"/cli/*.rc | wc -l)
reports=$(grep -lE "$report" "$work"/cli/*.err | wc -l || true)
printf 'runs %d, %.1f s, exit status not 0: %d, with a sanitizer report: %d\n' \
  "$runs" "$elapsed" "$nonzero" "$reports"
if ((nonzero || reports)); then
  failed=1
  # Kept for reading: the standard error of every run that failed or reported.
  kept=${CORVANE_ASAN_REPORTS_DIR:-$root/build-asan/asan-reports}
  mkdir -p "$kept"
  for rc in "$work"/cli/*.rc; do
    err=${rc%.rc}.err
    if [[ "$(cat "$rc")" != 0 ]] || grep -qE "$report" "$err"; then cp "$err" "$kept/"; fi
  done
  echo "-- the failed runs' standard error is in $kept; the first:"
  first=$(ls "$kept" | head -n 1 || true)
  sed -n 1,60p "$kept/$first"
fi

echo "== wrk ${seconds}s, $connections connections, on POST /orders/total"
# wrk's connections all come from 127.0.0.1: that one address may hold the whole connection
# cap, not the half one address holds by default (docs/server-limits.md).
CORVANE__HTTP_MAX_CONNECTIONS_PER_ADDRESS=${CORVANE__HTTP_MAX_CONNECTIONS_PER_ADDRESS:-$(ulimit -n)} \
  CORVANE_LOG_LVL=ERROR "$build/corvane" server --config-dir "$root/examples" \
  --address 127.0.0.1 --port "$port" >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 300); do
  curl -fs "http://127.0.0.1:$port/livez" >/dev/null 2>&1 && break
  sleep 0.1
done
cat >"$work/body.lua" <<'LUA'
wrk.method = "POST"
wrk.body   = '{"id":"A-1","lines":[{"sku":"pen","qty":2,"price":1.5},{"sku":"pad","qty":1,"price":4}]}'
wrk.headers["Content-Type"] = "application/json"
LUA
wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -s "$work/body.lua" \
  "http://127.0.0.1:$port/orders/total" | tee "$work/wrk.out"
answer=$(curl -fs -X POST "http://127.0.0.1:$port/orders/total" \
  -H 'content-type: application/json' \
  -d '{"id":"A-1","lines":[{"sku":"pen","qty":2,"price":1.5},{"sku":"pad","qty":1,"price":4}]}' || true)
echo "answer after the load: $answer"
if ! kill -0 "$server" 2>/dev/null || [[ -z "$answer" ]]; then
  echo "the server did not survive the load" >&2
  failed=1
fi
# A clean stop: leaks are reported at exit.
kill -TERM "$server"
status=0
wait "$server" || status=$?
server=""
echo "server exit status: $status"
if grep -qE "$report" "$work/server.log"; then
  echo "-- the server reported:"
  sed -n 1,80p "$work/server.log"
  failed=1
fi
((status == 0)) || failed=1
exit "$failed"
