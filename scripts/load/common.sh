# Sourced by the load scripts: the arguments [seconds] [connections] [threads], the checks for
# wrk and the built executable, a corvane server started in the background and stopped on exit,
# and `run`, one wrk run with latency figures.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${CORVANE_BUILD_DIR:-$root/build}
seconds=${1:-10}
connections=${2:-64}
threads=${3:-4}

command -v wrk >/dev/null || { echo "wrk is missing: run scripts/setup.sh --tests" >&2; exit 1; }
[[ -x "$build/corvane" ]] || { echo "build corvane first: scripts/build.sh" >&2; exit 1; }

work=$(mktemp -d)
server=""
cleanup() {
  [[ -n "$server" ]] && { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

# start_server <port> <corvane server arguments...>: returns once /livez answers.
start_server() {
  local port=$1
  shift
  # A caller may set CORVANE_LOG_LVL and send the server's log to $server_log.
  CORVANE_LOG_LVL=${CORVANE_LOG_LVL:-ERROR} "$build/corvane" server --address 127.0.0.1 \
    --port "$port" "$@" >"${server_log:-/dev/stderr}" 2>&1 &
  server=$!
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$port/livez" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "server did not come up" >&2
  exit 1
}

run() {
  echo "== $1"
  shift
  wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$@"
}
