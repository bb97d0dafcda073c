#!/usr/bin/env bash
# Request latency while the directory watcher loads a large configuration. Starts
# `corvane server` on a directory holding one small configuration (GET /hello), then runs a steady
# request stream against /hello twice: quiet, and while a file of [interfaces] interfaces (50,000
# by default, about 4.8 MB) is moved into the directory. The second run's window lasts from the
# move until the new file's last route answers. Prints both p99 figures and their ratio.
#   scripts/load/reload.sh [interfaces] [seconds] [connections] [interval_ms]
# CORVANE_BUILD_DIR picks the build; CORVANE_WORKER_THREADS is passed on to the server.
set -euo pipefail
interfaces=${1:-50000}
interval_ms=${4:-20}
# The build, the work directory and the server's start and stop; [seconds] and [connections].
source "$(dirname "${BASH_SOURCE[0]}")/common.sh" "${2:-8}" "${3:-32}"

mkdir -p "$work/configs"
cat >"$work/configs/hello.yaml" <<'YAML'
name: hello
interfaces:
  hello:
    method: GET
    route: /hello
    actions:
      - {name: Hello, hide_metrics: true, json_output: {hello: world}}
YAML
# The large file, written outside the directory and moved in whole.
/usr/bin/python3 - "$interfaces" "$work/big.yaml" <<'PY'
import sys
count, path = int(sys.argv[1]), sys.argv[2]
with open(path, "w") as out:
    out.write("name: big\ninterfaces:\n")
    for i in range(count):
        out.write(f"  big_{i}:\n    method: GET\n    route: /big/{i}\n"
                  f"    actions:\n      - {{name: A, json_output: {i}}}\n")
PY

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
server_log="$work/server.log"
start_server "$port" --config-dir "$work/configs" --metrics-address off

stream() {
  /usr/bin/python3 "$root/scripts/load/reload_latency.py" "$port" /hello --seconds "$seconds" \
    --connections "$connections" --interval-ms "$interval_ms" "$@"
}
echo "interfaces=$interfaces size=$(du -h "$work/big.yaml" | cut -f1) connections=$connections" \
  "interval=${interval_ms}ms load average: $(cut -d' ' -f1-3 /proc/loadavg)"
quiet=$(stream)
echo "quiet:  $quiet"
last=$((interfaces - 1))
(sleep 1; mv "$work/big.yaml" "$work/configs/big.yaml") &
mover=$!
during=$(stream --window-start-file "$work/configs/big.yaml" --window-end-url "/big/$last" \
  --window-end-text "$last")
wait "$mover"
echo "reload: $during"
rss=$(awk '/VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$server/status")
/usr/bin/python3 - "$quiet" "$during" "$rss" <<'PY'
import json, sys
quiet, during, rss = json.loads(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3]
q, w = quiet["all"]["p99_ms"], during["window"]["p99_ms"]
print(f"p99 quiet {q} ms, during the load {w} ms ({w / q:.2f}x), max during the load "
      f"{during['window']['max_ms']} ms, load took {during['window_seconds']} s "
      f"(ended: {during['window_ended']}), rss {rss} MB")
PY
