#!/usr/bin/env bash
# One interface of a 20-interface configuration served by the managed API server (deployed in the
# control-plane tables of a private PostgreSQL, looked up and interpolated per request) and by
# `corvane server` (loaded from the file), in the same run. Builds `managed_server` into
# build-bench/ (CORVANE_BENCH=ON) and starts and stops its own PostgreSQL.
#   scripts/load/managed.sh [seconds] [connections] [threads]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench=${CORVANE_BENCH_BUILD_DIR:-$root/build-bench}

# CORVANE_MANAGED_SERVER names a managed_server already built; otherwise it is built here.
managed_server=${CORVANE_MANAGED_SERVER:-}
if [[ -z "$managed_server" ]]; then
  cmake -S "$root" -B "$bench" -G Ninja -DCORVANE_BENCH=ON >/dev/null
  cmake --build "$bench" --target managed_server -j "${CORVANE_JOBS:-8}" >/dev/null
  managed_server="$bench/managed_server"
fi

config="$work/load.yaml"
{
  echo "name: load"
  echo "interfaces:"
  for i in $(seq 1 20); do
    cat <<YAML
  item$i:
    method: GET
    route: item$i
    actions:
      - name: Out
        hide_metrics: true
        json_output: {item: $i, region: eu}
YAML
  done
} >"$config"

services="$work/services"
mkdir -p "$services"
chmod 711 "$work" "$services"
managed=""
stop_all() {
  [[ -n "$managed" ]] && { kill "$managed" 2>/dev/null; wait "$managed" 2>/dev/null || true; }
  bash "$root/scripts/services/postgres.sh" stop "$services/postgres" >/dev/null 2>&1 || true
  cleanup
}
trap stop_all EXIT
eval "$(bash "$root/scripts/services/postgres.sh" start "$services/postgres")"

managed_port=18081
CORVANE_LOG_LVL=ERROR "$managed_server" "$managed_port" "$config" \
  "$root/tests/managed_api/control_plane.sql" >"$work/managed.out" &
managed=$!
for _ in $(seq 100); do
  grep -q '^ready ' "$work/managed.out" 2>/dev/null && break
  sleep 0.1
done
org=$(sed -n 's/^ready //p' "$work/managed.out")
[[ -n "$org" ]] || { echo "managed server did not come up" >&2; exit 1; }

start_server 18082 --config "$config" --metrics-address off

run "managed: GET /{org}/production/item7" "http://127.0.0.1:$managed_port/$org/production/item7"
run "self-hosted: GET /item7" "http://127.0.0.1:18082/item7"
