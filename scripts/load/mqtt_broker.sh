#!/usr/bin/env bash
# Load figures of the MQTT brokers with one client for all (bench/mqtt_load.cpp on libmosquitto):
# 100 publishers and 10 subscribers of one wildcard (each message delivered 10 times), at QoS 0
# and QoS 1, clients connected before the timed window. Measures mosquitto (started by
# scripts/services/mosquitto.sh), our broker's listener of a `corvane server`, and the same
# server through its proxy. Builds mqtt_load into build-bench/ (CORVANE_BENCH=ON, Release); the
# server is build/corvane.
#   scripts/load/mqtt_broker.sh [messages-per-publisher]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${CORVANE_BUILD_DIR:-$root/build}
bench=${CORVANE_BENCH_BUILD_DIR:-$root/build-bench}
messages=${1:-200}
[[ -x "$build/corvane" ]] || { echo "build corvane first: scripts/build.sh" >&2; exit 1; }

cmake -S "$root" -B "$bench" -G Ninja -DCORVANE_BENCH=ON -DCORVANE_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$bench" --target mqtt_load -j "${CORVANE_JOBS:-8}" >/dev/null
driver="$bench/mqtt_load"

work=$(mktemp -d)
chmod 711 "$work"
server=""
cleanup() {
  [[ -n "$server" ]] && { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; }
  bash "$root/scripts/services/mosquitto.sh" stop "$work/mosquitto" || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# One organization with a password: the proxy admits logged-in clients to any topic.
user=0f4f6b0e-6a52-4b3c-9a55-1d6a7b2e0a01
password=load-test
/usr/bin/python3 -c "import crypt; print('$user:' + crypt.crypt('$password', crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16)))" \
  >"$work/passwords" 2>/dev/null

eval "$(bash "$root/scripts/services/mosquitto.sh" start "$work/mosquitto")"
mosquitto_port=${CORVANE_TEST_MQTT_BROKER#*:}

proxy_port=$(free_port)
backend_port=$(free_port)
mkdir -p "$work/configs"
CORVANE_LOG_LVL=ERROR CX_MQTT_V4_PORT=$proxy_port CX_MQTT_V5_PORT=$(free_port) \
  CX_MQTT_V4_BACKEND_PORT=$backend_port CX_MQTT_V5_BACKEND_PORT=$(free_port) \
  CX_MQTT_PASSWORD_FILE="$work/passwords" CX_MQTT_MAX_CONNECTIONS_PER_ORG=1000 \
  "$build/corvane" server --address 127.0.0.1 --port "$(free_port)" --config-dir "$work/configs" \
  >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 200); do
  (exec 3<>"/dev/tcp/127.0.0.1/$proxy_port") 2>/dev/null && break
  sleep 0.1
done

for qos in 0 1; do
  echo "== QoS $qos"
  echo -n "mosquitto:        "; "$driver" 127.0.0.1 "$mosquitto_port" "$qos" 100 10 "$messages" "$user" "$password" 2>&1 | grep delivered_per_second
  echo -n "corvane broker:   "; "$driver" 127.0.0.1 "$backend_port" "$qos" 100 10 "$messages" "$user" "$password" 2>&1 | grep delivered_per_second
  echo -n "through proxy:    "; "$driver" 127.0.0.1 "$proxy_port" "$qos" 100 10 "$messages" "$user" "$password" 2>&1 | grep delivered_per_second
done
