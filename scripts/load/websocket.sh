#!/usr/bin/env bash
# Load figures of the realtime WebSocket route (bench/ws_load.cpp, a multi-threaded Beast
# client): one `corvane server`, CONNECTIONS subscribed connections of one organization over
# CHANNELS channels, publishers sending cx_publish at RATE messages per second for SECONDS, the
# publish-to-deliver latency (p50, p99), then the fan-out of one channel that every connection
# holds. Builds ws_load into build-bench/ (CORVANE_BENCH=ON, Release); the server is
# build/corvane. Both processes need more open files than connections: the soft limit is raised.
#   scripts/load/websocket.sh [connections] [channels] [rate] [seconds]
set -euo pipefail
args=("$@")
set --
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench=${CORVANE_BENCH_BUILD_DIR:-$root/build-bench}
connections=${args[0]:-10000}
channels=${args[1]:-100}
rate=${args[2]:-1000}
seconds=${args[3]:-60}

cmake -S "$root" -B "$bench" -G Ninja -DCORVANE_BENCH=ON -DCORVANE_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$bench" --target ws_load -j "${CORVANE_JOBS:-8}" >/dev/null

# Every connection is a descriptor on both sides.
wanted=$((connections + 4096))
hard=$(ulimit -Hn)
if [[ "$hard" != unlimited && "$hard" -lt "$wanted" ]]; then
  echo "the hard limit of open files ($hard) is below $wanted" >&2
  exit 1
fi
ulimit -Sn "$wanted"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkdir -p "$work/configs"
cat >"$work/configs/load.yaml" <<'YAML'
name: load
interfaces:
  load:
    ws: "on"
    actions:
      - name: Echo
        hide_metrics: true
        json_output: a|body|
YAML
port=$(free_port)
export CORVANE__WS_MAX_CONN_PER_ORG=0 CX_MQTT_V4_PORT=$(free_port) CX_MQTT_V5_PORT=$(free_port) \
  CX_MQTT_V4_BACKEND_PORT=$(free_port) CX_MQTT_V5_BACKEND_PORT=$(free_port)
server_log=$work/server.log
start_server "$port" --metrics-address off --config-dir "$work/configs"

org=3b2f1e0d-9c8b-4a7f-8e6d-5c4b3a291807
"$bench/ws_load" 127.0.0.1 "$port" "$org" "$connections" "$channels" "$rate" "$seconds" \
  "${CORVANE_LOAD_THREADS:-8}" 10
echo "server resident memory: $(awk '/VmRSS/ {print $2 " kB"}' "/proc/$server/status")"
