#!/usr/bin/env bash
# Starts or stops a throw-away PostgreSQL server for the test suite.
#   postgres.sh start <state-dir>   initdb + start on a free loopback port, TLS on; prints
#                                   "export CORVANE_TEST_PG_URL=..." lines for eval
#   postgres.sh restart <state-dir> [seconds-down]
#                                   stops the server (fast shutdown: sessions are ended), stays
#                                   down that long (default 0) and starts it again on its port
#   postgres.sh down <state-dir>    stops the server as restart does, keeping its state
#   postgres.sh up <state-dir>      starts a server that is down again on its port
#   postgres.sh stop <state-dir>    stops the server and removes the state directory
# CORVANE_PG_LISTEN=<address> at start listens on that address instead of 127.0.0.1 and lets in
# clients of the networks the server is on (pg_hba "samenet"), password and TLS as on loopback.
# PostgreSQL refuses to run as root, so a root caller runs it as the system user corvane-test.
set -euo pipefail
cmd=${1:-}
dir=${2:-}
usage="usage: $0 start|stop|down|up <state-dir> | restart <state-dir> [seconds-down]"
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "$usage" >&2; exit 2; }

bindir=${CORVANE_PG_BINDIR:-}
if [ -z "$bindir" ]; then
  for d in /usr/lib/postgresql/*/bin; do [ -x "$d/initdb" ] && bindir=$d; done
fi
[ -n "$bindir" ] && [ -x "$bindir/pg_ctl" ] || { echo "postgres.sh: no PostgreSQL server binaries" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/service_user.bash"

server_down() {
  "${run_as[@]}" "$bindir/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null \
    || { cat "$dir/server.log" >&2; exit 1; }
}
server_up() {
  "${run_as[@]}" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null \
    || { cat "$dir/server.log" >&2; exit 1; }
}

case "$cmd" in
start)
  mkdir -p "$dir"
  data="$dir/data"
  listen=${CORVANE_PG_LISTEN:-127.0.0.1}
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=localhost" \
    -keyout "$dir/server.key" -out "$dir/server.crt" >/dev/null 2>&1
  chmod 600 "$dir/server.key"
  pwfile="$dir/pwfile"; echo "corvane" > "$pwfile"
  [ ${#run_as[@]} -eq 0 ] || chown -R corvane-test "$dir"
  "${run_as[@]}" "$bindir/initdb" -D "$data" -U corvane --pwfile="$pwfile" -A scram-sha-256 \
    --no-sync >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
  cat >>"$data/postgresql.conf" <<CONF
listen_addresses = '$listen'
port = $port
unix_socket_directories = '$dir'
ssl = on
ssl_cert_file = '$dir/server.crt'
ssl_key_file = '$dir/server.key'
fsync = off
max_connections = 200
CONF
  if [ "$listen" != 127.0.0.1 ]; then
    echo "hostssl all all samenet scram-sha-256" >>"$data/pg_hba.conf"
  fi
  "${run_as[@]}" "$bindir/pg_ctl" -D "$data" -l "$dir/server.log" -w -t 60 start >/dev/null \
    || { cat "$dir/server.log" >&2; exit 1; }
  url="postgres://corvane:corvane@$listen:$port/postgres"
  echo "$url" > "$dir/url"
  echo "export CORVANE_TEST_PG_URL='$url'"
  ;;
restart)
  down=${3:-0}
  [[ "$down" =~ ^[0-9]+([.][0-9]+)?$ ]] || { echo "$usage" >&2; exit 2; }
  server_down
  sleep "$down"
  server_up
  ;;
down)
  server_down ;;
up)
  server_up ;;
stop)
  if [ -f "$dir/data/postmaster.pid" ]; then
    "${run_as[@]}" "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
  ;;
*)
  echo "$usage" >&2; exit 2 ;;
esac
