#!/usr/bin/env bash
# Load test of the HTTP server with wrk, beside two anchors of this machine in this run:
# - a bare Beast server (bench/bare_http_server.cpp, built here: one io_context and one
#   SO_REUSEPORT acceptor per thread) answering a fixed JSON body, the ceiling of every inbound
#   road;
# - Debian's nginx relaying to that same bare server over kept-alive upstream connections, the
#   ceiling of the outbound relay (one inbound and one outbound request per answer).
# Starts `corvane server` on the benchmark configuration and prints every road's figures with its
# ratio to its anchor: the health probe, an interface without actions, a JSON POST, an unknown
# route, a constant interface through the action runner, a realistic interface (template,
# assertion, transform) and the outbound relay. corvane's lanes, the bare server's threads and
# nginx's workers are the same number (CORVANE_LOAD_SERVER_THREADS, default 8).
#   scripts/load/http_server.sh [seconds] [connections] [threads]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
command -v nginx >/dev/null || { echo "nginx is missing: run scripts/setup.sh --tests" >&2; exit 1; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=${CORVANE_LOAD_PORT:-$(free_port)}
metrics_port=${CORVANE_LOAD_METRICS_PORT:-$(free_port)}
bare_port=${CORVANE_LOAD_BARE_PORT:-$(free_port)}
nginx_port=${CORVANE_LOAD_NGINX_PORT:-$(free_port)}
server_threads=${CORVANE_LOAD_SERVER_THREADS:-8}
export CORVANE_WORKER_THREADS=$server_threads

# The bare server: rebuilt when its source is newer than the program.
bare="$build/bare_http_server"
if [[ ! -x "$bare" || "$root/bench/bare_http_server.cpp" -nt "$bare" ]]; then
  g++ -std=c++20 -O2 -DNDEBUG -o "$bare" "$root/bench/bare_http_server.cpp" -pthread
fi
"$bare" "$bare_port" "$server_threads" &
bare_pid=$!
nginx_pid=""
stop_anchors() {
  [[ -n "$nginx_pid" ]] && { kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null || true; }
  [[ -n "${bare_pid:-}" ]] && kill "$bare_pid" 2>/dev/null
  cleanup
}
trap stop_anchors EXIT
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$bare_port/hello" >/dev/null 2>&1 && break
  sleep 0.1
done

# nginx from a configuration of its own in the work directory: no system configuration, no
# default site, its own pid, log and temporary files; one worker per corvane lane, each with its
# own listening socket, and the upstream connections kept alive between requests.
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<NGINX
worker_processes $server_threads;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  upstream bare {
    server 127.0.0.1:$bare_port;
    keepalive 256;
    keepalive_requests 1000000;
  }
  server {
    listen 127.0.0.1:$nginx_port reuseport;
    location / {
      proxy_pass http://bare;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
NGINX
nginx -e "$work/nginx/logs/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$nginx_port/hello" >/dev/null 2>&1 && break
  sleep 0.1
done

sed "s/@UPSTREAM_PORT@/$bare_port/" "$root/scripts/load/http_server.yaml" >"$work/http_server.yaml"
start_server "$port" --config "$work/http_server.yaml" \
  --metrics-address "127.0.0.1:$metrics_port"

cat >"$work/body.lua" <<'LUA'
wrk.method = "POST"
wrk.body   = '{"id":42,"items":[{"sku":"a","qty":1},{"sku":"b","qty":2}],"note":"load"}'
wrk.headers["Content-Type"] = "application/json"
LUA

# CPU time (user and system, clock ticks) of a process and its children so far.
cpu_ticks() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" 2>/dev/null); do
    [[ -r /proc/$pid/stat ]] || continue
    total=$((total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat")))
  done
  echo "$total"
}
ticks_per_second=$(getconf CLK_TCK)

declare -A rate cpu
# measure <name> <serving pid> <wrk arguments...>: the rate and the server's CPU per request.
measure() {
  local name=$1 pid=$2
  shift 2
  local before after
  before=$(cpu_ticks "$pid")
  run "$name" "$@" | tee "$work/out"
  after=$(cpu_ticks "$pid")
  rate[$name]=$(awk '/^Requests\/sec:/ {print $2}' "$work/out")
  local requests
  requests=$(awk '/requests in/ {print $1}' "$work/out")
  cpu[$name]=$(awk -v t=$((after - before)) -v n="${requests:-0}" -v hz="$ticks_per_second" \
    'BEGIN { printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0) }')
}

bare_name="bare Beast server"
nginx_name="nginx relay"
measure "$bare_name" "$bare_pid" "http://127.0.0.1:$bare_port/hello"
measure "$nginx_name" "$nginx_pid" "http://127.0.0.1:$nginx_port/hello"
measure "GET /livez" "$server" "http://127.0.0.1:$port/livez"
measure "GET interface route (no actions)" "$server" "http://127.0.0.1:$port/bench/ping"
measure "POST JSON body (no actions)" "$server" -s "$work/body.lua" "http://127.0.0.1:$port/bench/echo"
measure "GET unknown route (404)" "$server" "http://127.0.0.1:$port/no/such/route"
measure "constant interface" "$server" "http://127.0.0.1:$port/bench/constant"
measure "realistic interface" "$server" -s "$work/body.lua" "http://127.0.0.1:$port/bench/order"
measure "outbound relay" "$server" "http://127.0.0.1:$port/bench/relay"

echo "== ratios to the anchors, $server_threads threads each (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
echo "   (CPU: the serving process's user and system time per request, the relays' upstream left out)"
printf '%-34s %12s %10s  %-18s %s\n' "road" "req/s" "CPU µs" "anchor" "ratio"
ratio() {
  local name=$1 anchor=$2
  awk -v n="$name" -v a="$anchor" -v r="${rate[$name]}" -v c="${rate[$anchor]}" -v u="${cpu[$name]}" \
    'BEGIN { printf "%-34s %12.0f %10s  %-18s %.3f\n", n, r, u, a, (c > 0 ? r / c : 0) }'
}
printf '%-34s %12.0f %10s\n' "$bare_name" "${rate[$bare_name]}" "${cpu[$bare_name]}"
ratio "$nginx_name" "$bare_name"
for name in "GET /livez" "GET interface route (no actions)" "POST JSON body (no actions)" \
  "GET unknown route (404)" "constant interface" "realistic interface"; do
  ratio "$name" "$bare_name"
done
ratio "outbound relay" "$nginx_name"
echo "== metrics sample"
curl -fs "http://127.0.0.1:$metrics_port/metrics" | grep corvane_http_requests_total | head -5 || true
