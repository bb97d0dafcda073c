#!/usr/bin/env bash
# Load figures of the fast path: `corvane server` answering one simple interface
# (scripts/load/fast_path.yaml) with CX_FASTPATH=1, next to a bare Boost.Beast server
# (bench/beast_hello.cpp, built into the build directory when missing) measured in the same run
# with the same wrk settings and worker threads; then the same interface with CX_FASTPATH unset.
# Fails when the load log does not show that the interface compiled.
#   scripts/load/fast_path.sh [seconds] [connections] [threads]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
port=${CORVANE_LOAD_PORT:-4198}
hello_port=${CORVANE_LOAD_HELLO_PORT:-4197}
workers=${CORVANE_WORKER_THREADS:-$(nproc)}
hello="$build/beast_hello"
if [[ ! -x "$hello" ]]; then
  echo "building $hello"
  "${CXX:-g++}" -O2 -std=c++20 "$root/bench/beast_hello.cpp" -o "$hello" -lpthread
fi

cat >"$work/body.lua" <<'LUA'
wrk.method = "POST"
wrk.body   = '{"data":{"id":42,"user":"ada","items":[1,2,3]}}'
wrk.headers["Content-Type"] = "application/json"
LUA

hello_pid=""
stop_all() {
  [[ -n "$hello_pid" ]] && { kill "$hello_pid" 2>/dev/null; wait "$hello_pid" 2>/dev/null || true; }
  cleanup
}
trap stop_all EXIT

# measure <label> <url>: one wrk run; prints its figures and leaves req/s in $rps.
measure() {
  local label=$1 url=$2 out
  out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -s "$work/body.lua" "$url")
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  local p50 p99 errors
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(grep -E "Non-2xx|Socket errors" <<<"$out" || true)
  printf '%-28s %12s req/s   p50 %-9s p99 %-9s %s\n' "$label" "$rps" "$p50" "$p99" "$errors"
}

# corvane <fast path switch>: a server on the configuration, its log in $server_log.
server_log="$work/load.log"
corvane() {
  CX_FASTPATH=$1 CORVANE_WORKER_THREADS=$workers CORVANE_LOG="error,corvane_configs=debug" \
    start_server "$port" --metrics-address off --config "$root/scripts/load/fast_path.yaml"
}
stop_corvane() { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; server=""; }

"$hello" "$hello_port" "$workers" &
hello_pid=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$hello_port/" >/dev/null 2>&1 && break
  sleep 0.1
done

echo "== machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg), $workers worker threads, wrk -t$threads -c$connections -d${seconds}s"
corvane 1
if ! grep -q 'fastpath: ELIGIBLE' "$work/load.log" || ! grep 'fastpath: ELIGIBLE' "$work/load.log" | grep -q simple; then
  echo "the interface did not compile for the fast path:" >&2
  cat "$work/load.log" >&2
  exit 1
fi
answer=$(curl -fs -H 'Content-Type: application/json' \
  -d '{"data":{"id":42,"user":"ada","items":[1,2,3]}}' "http://127.0.0.1:$port/fast/simple")
echo "answer: $answer"

measure "bare Beast hello" "http://127.0.0.1:$hello_port/"
hello_rps=$rps
measure "corvane CX_FASTPATH=1" "http://127.0.0.1:$port/fast/simple"
fast_rps=$rps
# The machine is shared: the reference is measured again after, and the two runs averaged.
measure "bare Beast hello (again)" "http://127.0.0.1:$hello_port/"
hello_rps=$(awk -v a="$hello_rps" -v b="$rps" 'BEGIN { printf "%.2f", (a + b) / 2 }')
stop_corvane
corvane ""
measure "corvane CX_FASTPATH unset" "http://127.0.0.1:$port/fast/simple"
plain_rps=$rps
stop_corvane
awk -v f="$fast_rps" -v h="$hello_rps" -v p="$plain_rps" \
  'BEGIN { printf "hello mean %.0f req/s   ratio fast/hello %.2f   ratio unset/hello %.2f\n", h, f / h, p / h }'
