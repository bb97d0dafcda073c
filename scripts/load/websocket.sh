#!/usr/bin/env bash
# Load figures of the realtime WebSocket route (bench/ws_load.cpp, a multi-threaded Beast
# client) beside a bare Beast fan-out server (bench/bare_ws_hub.cpp) in the same run: first the
# bare hub, then one `corvane server`, each with CONNECTIONS subscribed connections of one
# organization over CHANNELS channels, publishers sending cx_publish at RATE messages per second
# for SECONDS, the publish-to-deliver latency (p50, p99), then the fan-out of one channel that
# every connection holds, and the resident memory per connection (the server's peak while the
# connections are open, less what it held before the first one). corvane's figures are printed
# as ratios to the bare hub's. Builds ws_load and bare_ws_hub into build-bench/ (CORVANE_BENCH=ON,
# Release); the server is build/corvane. Both processes need more open files than connections:
# the limits are raised (the hard one needs root), and beyond 20,000 connections the client
# spreads its connections over several loopback source addresses. The server lets one address
# hold all the connections (CORVANE__HTTP_MAX_CONNECTIONS_PER_ADDRESS, as every load script
# sets it); a connection it still refuses is counted and named by the client, which then stops.
#   scripts/load/websocket.sh [connections] [channels] [rate] [seconds]
# SECONDS 0 only holds the connections and sends the fan-out (the idle check).
# CORVANE_WS_LOAD_SERVERS=corvane (or bare) runs one server only.
set -euo pipefail
args=("$@")
set --
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench=${CORVANE_BENCH_BUILD_DIR:-$root/build-bench}
connections=${args[0]:-10000}
channels=${args[1]:-100}
rate=${args[2]:-1000}
seconds=${args[3]:-60}
servers=${CORVANE_WS_LOAD_SERVERS:-bare corvane}

cmake -S "$root" -B "$bench" -G Ninja -DCORVANE_BENCH=ON -DCORVANE_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$bench" --target ws_load bare_ws_hub -j "${CORVANE_JOBS:-8}" >/dev/null

# Every connection is a descriptor on both sides.
wanted=$((connections + 4096))
hard=$(ulimit -Hn)
if [[ "$hard" != unlimited && "$hard" -lt "$wanted" ]]; then
  ulimit -Hn "$wanted" 2>/dev/null || {
    echo "the hard limit of open files ($hard) is below $wanted" >&2
    exit 1
  }
fi
ulimit -Sn "$wanted"
sources=$(( (connections + 19999) / 20000 ))

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
# User and system time of a process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Samples the server's resident memory while the client runs; the peak goes to the file.
watch_rss() {
  local pid=$1 out=$2 peak=0 now
  while kill -0 "$pid" 2>/dev/null; do
    now=$(rss_kb "$pid" 2>/dev/null || echo 0)
    (( now > peak )) && { peak=$now; echo "$peak" >"$out"; }
    sleep 0.2
  done
}

org=3b2f1e0d-9c8b-4a7f-8e6d-5c4b3a291807
# drive <name> <port> <server pid>: one client run; its figures go to $work/<name>.txt.
drive() {
  local name=$1 port=$2 pid=$3
  local before cpu_before
  before=$(rss_kb "$pid")
  cpu_before=$(cpu_ticks "$pid")
  echo 0 >"$work/$name.peak"
  watch_rss "$pid" "$work/$name.peak" &
  local watcher=$!
  echo "== $name"
  "$bench/ws_load" 127.0.0.1 "$port" "$org" "$connections" "$channels" "$rate" "$seconds" \
    "${CORVANE_LOAD_THREADS:-8}" 10 "$sources" | tee "$work/$name.txt"
  kill "$watcher" 2>/dev/null || true
  wait "$watcher" 2>/dev/null || true
  local peak cpu delivered
  peak=$(cat "$work/$name.peak")
  cpu=$(( $(cpu_ticks "$pid") - cpu_before ))
  delivered=$(awk '/deliveries=/ {sub(/.*deliveries=/, ""); sub(/ .*/, ""); n += $0} END {print n + 0}' \
    "$work/$name.txt")
  echo "server_cpu_s=$(awk -v t="$cpu" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", t / hz}')" \
    "cpu_us_per_delivery=$(awk -v t="$cpu" -v hz="$(getconf CLK_TCK)" -v n="$delivered" \
      'BEGIN {printf "%.2f", n ? t / hz * 1e6 / n : 0}')" | tee -a "$work/$name.txt"
  echo "rss_kb before=$before peak=$peak per_connection_kb=$(awk -v p="$peak" -v b="$before" \
    -v n="$connections" 'BEGIN {printf "%.1f", (p - b) / n}')" |
    tee -a "$work/$name.txt"
}

if [[ " $servers " == *" bare "* ]]; then
  bare_port=$(free_port)
  "$bench/bare_ws_hub" "$bare_port" "${CORVANE_WORKER_THREADS:-$(nproc)}" &
  bare=$!
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$bare_port") 2>/dev/null && break
    sleep 0.1
  done
  drive bare "$bare_port" "$bare"
  kill "$bare" 2>/dev/null || true
  wait "$bare" 2>/dev/null || true
fi

if [[ " $servers " == *" corvane "* ]]; then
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
  # The subscribers and publishers are one organization from one address (or a few): the
  # organization's WebSocket cap is lifted, and the connection cap made room for all of them, which
  # one address may hold whole (start_server's share, scripts/load/common.sh). By default the cap
  # is three quarters of the open-file limit and one address half of that: 5,286 of 10,000.
  export CORVANE__HTTP_MAX_CONNECTIONS=$((connections + 64))
  export CORVANE__WS_MAX_CONN_PER_ORG=0 CX_MQTT_V4_PORT=$(free_port) CX_MQTT_V5_PORT=$(free_port) \
    CX_MQTT_V4_BACKEND_PORT=$(free_port) CX_MQTT_V5_BACKEND_PORT=$(free_port)
  server_log=$work/server.log
  start_server "$port" --metrics-address off --config-dir "$work/configs"
  drive corvane "$port" "$server"
fi

if [[ " $servers " == *" bare "* && " $servers " == *" corvane "* ]]; then
  python3 - "$work/bare.txt" "$work/corvane.txt" <<'PY'
import re, sys
def figures(path):
    text = open(path).read()
    out = {}
    for name in ("publish_to_deliver", "fanout_all"):
        m = re.search(name + r" deliveries=(\d+)(?: p50_ms=([\d.]+) p99_ms=([\d.]+))?", text)
        out[name] = (int(m.group(1)), float(m.group(2) or 0), float(m.group(3) or 0)) if m else (0, 0, 0)
    m = re.search(r"per_connection_kb=(-?[\d.]+)", text)
    out["kb"] = float(m.group(1)) if m else 0
    m = re.search(r"cpu_us_per_delivery=([\d.]+)", text)
    out["cpu"] = float(m.group(1)) if m else 0
    return out
bare, ours = figures(sys.argv[1]), figures(sys.argv[2])
def ratio(a, b):
    return f"{a / b:.2f}" if b else "n/a"
for name, label in (("publish_to_deliver", "steady"), ("fanout_all", "fan-out")):
    b, c = bare[name], ours[name]
    print(f"== {label}: bare p50 {b[1]:.2f} ms p99 {b[2]:.2f} ms ({b[0]} delivered); corvane p50 "
          f"{c[1]:.2f} ms p99 {c[2]:.2f} ms ({c[0]} delivered); p99 ratio {ratio(c[2], b[2])}")
print(f"== server CPU per delivery: bare {bare['cpu']:.2f} us, corvane {ours['cpu']:.2f} us, ratio "
      f"{ratio(ours['cpu'], bare['cpu'])}")
print(f"== memory per connection: bare {bare['kb']} KB, corvane {ours['kb']} KB, ratio "
      f"{ratio(ours['kb'], bare['kb'])}")
PY
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
