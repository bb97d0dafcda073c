#!/usr/bin/env bash
# How long `corvane server --config-dir examples` takes to end after SIGINT, and the MQTT
# system's share of it (from "Received Ctrl+C, initiating graceful shutdown" to "Shutdown
# complete" in the log). Each run starts a server on free ports, waits until the MQTT proxy
# listens and /livez answers, holds one MQTT 3.1.1 client connected through the proxy (so the
# wind-down has a connection to end), sends SIGINT and times the exit. Prints every run and the
# minimum, median and maximum.
#   scripts/load/mqtt_stop.sh [runs]      (CORVANE_BUILD_DIR picks another build's corvane)
set -euo pipefail
runs=${1:-20}
set --
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Milliseconds between the two log lines of one run (their RFC 3339 timestamps).
mqtt_share() {
  python3 - "$1" <<'EOF'
import datetime, json, sys
marks = {}
for line in open(sys.argv[1], errors="replace"):
    try:
        record = json.loads(line)
    except ValueError:
        continue
    message = record.get("fields", {}).get("message")
    if message in ("Received Ctrl+C, initiating graceful shutdown", "Shutdown complete"):
        marks[message] = datetime.datetime.fromisoformat(record["timestamp"].replace("Z", "+00:00"))
if len(marks) == 2:
    delta = marks["Shutdown complete"] - marks["Received Ctrl+C, initiating graceful shutdown"]
    print(f"{delta.total_seconds() * 1000:.0f}")
else:
    print("-")
EOF
}

totals=()
server_log="$work/server.log"
for run in $(seq "$runs"); do
  http=$(free_port)
  v4=$(free_port)
  CORVANE_LOG_LVL=INFO CX_MQTT_V4_PORT=$v4 CX_MQTT_V5_PORT=$(free_port) \
    CX_MQTT_V4_BACKEND_PORT=$(free_port) CX_MQTT_V5_BACKEND_PORT=$(free_port) \
    CX_MQTT_ALLOW_ANONYMOUS=1 start_server "$http" --udp-port "$(free_port)" \
    --metrics-address "127.0.0.1:$(free_port)" --config-dir "$root/examples"
  # /livez answers before the MQTT system has started its proxy.
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$v4") 2>/dev/null && break
    sleep 0.05
  done
  # One subscriber held through the proxy until the server ends it.
  timeout 20 mosquitto_sub -h 127.0.0.1 -p "$v4" -i "stop-$run" -t 'stop/#' >/dev/null 2>&1 &
  subscriber=$!
  sleep 0.3
  start=$(date +%s%N)
  kill -INT "$server"
  wait "$server" || true
  end=$(date +%s%N)
  server=""
  wait "$subscriber" 2>/dev/null || true
  total=$(((end - start) / 1000000))
  totals+=("$total")
  echo "run $run: exit after ${total} ms, MQTT wind-down $(mqtt_share "$work/server.log") ms"
done

sorted=($(printf '%s\n' "${totals[@]}" | sort -n))
count=${#sorted[@]}
echo "SIGINT to exit over $count runs: min ${sorted[0]} ms, median ${sorted[$((count / 2))]} ms, max ${sorted[$((count - 1))]} ms"
