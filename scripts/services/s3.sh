#!/usr/bin/env bash
# Starts or stops a throw-away S3 peer (s3rver, installed by scripts/setup.sh --tests) for the test suite.
#   s3.sh start <state-dir>   serves a private data directory on a free loopback port with the
#                             bucket "corvane-test" made at start; prints "export ..." lines for
#                             eval (endpoint, bucket, the peer's one key pair)
#   s3.sh stop <state-dir>    stops the server and removes the state directory
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop <state-dir>" >&2; exit 2; }
bin="$root/.deps/s3rver/node_modules/s3rver/bin/s3rver.js"
bucket=corvane-test

case "$cmd" in
start)
  [ -f "$bin" ] || { echo "s3.sh: s3rver is not installed (run scripts/setup.sh --tests)" >&2; exit 1; }
  mkdir -p "$dir/data"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  node "$bin" -d "$dir/data" -a 127.0.0.1 -p "$port" --silent --no-vhost-buckets \
    --configure-bucket "$bucket" >"$dir/server.log" 2>&1 &
  echo $! > "$dir/pid"
  for _ in $(seq 1 100); do
    if curl -sf -o /dev/null "http://127.0.0.1:$port/"; then break; fi
    kill -0 "$(cat "$dir/pid")" 2>/dev/null || { cat "$dir/server.log" >&2; exit 1; }
    sleep 0.1
  done
  curl -sf -o /dev/null "http://127.0.0.1:$port/" || { cat "$dir/server.log" >&2; exit 1; }
  echo "export CORVANE_TEST_S3_ENDPOINT='http://127.0.0.1:$port'"
  echo "export CORVANE_TEST_S3_BUCKET='$bucket'"
  # s3rver knows one account; it checks the key id but not SigV4 signatures.
  echo "export CORVANE_TEST_S3_ACCESS_KEY_ID='S3RVER'"
  echo "export CORVANE_TEST_S3_SECRET_ACCESS_KEY='S3RVER'"
  ;;
stop)
  if [ -f "$dir/pid" ]; then
    pid=$(cat "$dir/pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
  ;;
*)
  echo "usage: $0 start|stop <state-dir>" >&2; exit 2 ;;
esac
