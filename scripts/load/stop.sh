#!/usr/bin/env bash
# How long `corvane server --config-dir examples` takes to end after SIGINT (or SIGTERM) when
# nothing is in flight. Each run starts a server, waits until it answers /livez and (with
# `started`, the default) its MQTT system has started ("MQTT systems started successfully"), or
# (with `live`) signals it as soon as /livez answers, as the tests and scripts/run.sh do, and
# measures the time until the process has ended. Prints every run, then the minimum, median, 95th
# percentile and maximum.
#   scripts/load/stop.sh [runs] [INT|TERM] [started|live]      (default: 20 INT started)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${CORVANE_BUILD_DIR:-$root/build}
runs=${1:-20}
signal=${2:-INT}
phase=${3:-started}
[[ $phase == started || $phase == live ]] || { echo "phase: started or live" >&2; exit 2; }
port=${CORVANE_LOAD_PORT:-4198}
# The MQTT listeners of the examples' server, away from the defaults another server may hold.
mqtt_base=${CORVANE_LOAD_MQTT_PORT:-21883}

[[ -x "$build/corvane" ]] || { echo "build corvane first: scripts/build.sh" >&2; exit 1; }

work=$(mktemp -d)
server=""
cleanup() {
  [[ -n "$server" ]] && { kill -KILL "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
# Files the examples write (the notes database) land in the scratch directory.
cd "$work"

now_ms() { echo $(($(date +%s%N) / 1000000)); }

times=()
for run in $(seq "$runs"); do
  log="$work/server-$run.log"
  CORVANE_LOG_LVL=INFO CX_MQTT_V4_PORT=$mqtt_base CX_MQTT_V5_PORT=$((mqtt_base + 1)) \
    CX_MQTT_V4_BACKEND_PORT=$((mqtt_base + 2)) CX_MQTT_V5_BACKEND_PORT=$((mqtt_base + 3)) \
    "$build/corvane" server --config-dir "$root/examples" --address 127.0.0.1 --port "$port" \
    --metrics-address off >"$log" 2>&1 &
  server=$!
  ready=0
  for _ in $(seq 300); do
    if curl -fs "http://127.0.0.1:$port/livez" >/dev/null 2>&1 &&
      { [[ $phase == live ]] || grep -q "MQTT systems started successfully" "$log"; }; then
      ready=1
      break
    fi
    kill -0 "$server" 2>/dev/null || break
    sleep 0.05
  done
  if ((!ready)); then
    echo "run $run: the server did not start; its log:" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
  started=$(now_ms)
  kill "-$signal" "$server"
  status=0
  wait "$server" || status=$?
  ended=$(now_ms)
  server=""
  if ((status != 0)); then
    echo "run $run: the server ended with status $status; its log:" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
  times+=($((ended - started)))
  echo "run $run: ${times[-1]} ms"
done

sorted=($(printf '%s\n' "${times[@]}" | sort -n))
count=${#sorted[@]}
p95=$(((count * 95 + 99) / 100 - 1))
echo "SIG$signal to exit ($phase) over $count runs (ms): min ${sorted[0]}, median ${sorted[count / 2]}," \
  "p95 ${sorted[p95]}, max ${sorted[count - 1]} (load average $(cut -d' ' -f1-3 /proc/loadavg))"
