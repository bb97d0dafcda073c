#!/usr/bin/env bash
# Start-up and memory with many interfaces: writes [files] configurations of [per_file] POST
# interfaces each (one action with an `a|body|` input, one assertion and one transform), then
# starts `corvane server` on the directory [runs] times and prints, per run, the time until
# /readyz counts every file, the process's CPU time at that moment and its resident memory.
#   scripts/load/many_configs.sh [files] [per_file] [runs]
# CORVANE_BUILD_DIR picks the build (several builds can be compared: CORVANE_BUILD_DIRS="a b"
# alternates them run by run). CORVANE_LOAD_KEEP=dir keeps the generated files in dir.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
files=${1:-1000}
per_file=${2:-10}
runs=${3:-3}
builds=${CORVANE_BUILD_DIRS:-${CORVANE_BUILD_DIR:-$root/build}}
for b in $builds; do
  [[ -x "$b/corvane" ]] || { echo "no corvane in $b: scripts/build.sh" >&2; exit 1; }
done

work=${CORVANE_LOAD_KEEP:-$(mktemp -d)}
server=""
cleanup() {
  [[ -n "$server" ]] && { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; }
  [[ -n "${CORVANE_LOAD_KEEP:-}" ]] || rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/configs"
for ((f = 0; f < files; f++)); do
  {
    echo "name: many_$f"
    echo "interfaces:"
    for ((i = 0; i < per_file; i++)); do
      cat <<YAML
  order_${f}_$i:
    method: POST
    route: /many/$f/$i
    actions:
      - name: Order
        hide_metrics: true
        input: a|body|
        assert:
          error_message: an order needs an id
          http_code_on_error: 422
          tests:
            - pointer: /id
              is_greater_than: 0
        post_transforms:
          - rename_attributes: {note: comment}
YAML
    done
  } >"$work/configs/many_$f.yaml"
done

# A free port from the kernel.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

echo "files=$files per_file=$per_file load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-40s %10s %10s %10s\n" build ready_s cpu_s rss_mb
tick=$(getconf CLK_TCK)
for ((r = 0; r < runs; r++)); do
  for b in $builds; do
    port=$(free_port)
    start=$(date +%s.%N)
    CORVANE_LOG_LVL=ERROR "$b/corvane" server --address 127.0.0.1 --port "$port" \
      --config-dir "$work/configs" --metrics-address off >/dev/null 2>&1 &
    server=$!
    ready=""
    for _ in $(seq 2000); do
      if curl -fs "http://127.0.0.1:$port/readyz" 2>/dev/null | grep -q "\"configs\":$files}"; then
        ready=$(date +%s.%N)
        break
      fi
      sleep 0.01
    done
    [[ -n "$ready" ]] || { echo "server in $b did not become ready" >&2; exit 1; }
    read -r utime stime < <(awk '{print $14, $15}' "/proc/$server/stat")
    cpu=$(echo "scale=2; ($utime + $stime) / $tick" | bc)
    sleep 0.5
    rss=$(awk '/VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$server/status")
    printf "%-40s %10.2f %10s %10s\n" "$b" "$(echo "$ready - $start" | bc)" "$cpu" "$rss"
    kill "$server"
    wait "$server" 2>/dev/null || true
    server=""
  done
done
