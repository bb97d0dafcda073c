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

# Every client of a load script connects from 127.0.0.1, and one client address may hold only
# half of the server's connection cap by default (docs/server-limits.md): the load scripts let
# that one address hold the whole cap (the cap never passes the open-file limit), unless the
# caller chose a share.
load_address_share() {
  echo "${CORVANE__HTTP_MAX_CONNECTIONS_PER_ADDRESS:-$(ulimit -n)}"
}

# start_server <port> <corvane server arguments...>: returns once /livez answers.
start_server() {
  local port=$1
  shift
  # A caller may set CORVANE_LOG_LVL and send the server's log to $server_log.
  CORVANE__HTTP_MAX_CONNECTIONS_PER_ADDRESS=$(load_address_share) \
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
