#!/usr/bin/env bash
# Starts or stops a throw-away MariaDB server for the test suite.
#   mariadb.sh start <state-dir>   install a private data directory and start mariadbd on a free
#                                  loopback port with TLS; prints an "export CORVANE_TEST_MYSQL_URL=..."
#                                  line for eval
#   mariadb.sh stop <state-dir>    stops the server and removes the state directory
# The server runs as the unprivileged user corvane-test when the caller is root.
set -euo pipefail
cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop <state-dir>" >&2; exit 2; }
command -v mariadbd >/dev/null 2>&1 || [ -x /usr/sbin/mariadbd ] || {
  echo "mariadb.sh: no MariaDB server binaries (mariadb-server-core)" >&2; exit 1; }
server=$(command -v mariadbd || echo /usr/sbin/mariadbd)

source "$(dirname "${BASH_SOURCE[0]}")/service_user.bash"

case "$cmd" in
start)
  mkdir -p "$dir"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=localhost" \
    -keyout "$dir/server.key" -out "$dir/server.crt" >/dev/null 2>&1
  chmod 600 "$dir/server.key"
  [ ${#run_as[@]} -eq 0 ] || chown -R corvane-test "$dir"
  "${run_as[@]}" mariadb-install-db --no-defaults --datadir="$dir/data" \
    --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1 \
    || { cat "$dir/install.log" >&2; exit 1; }
  "${run_as[@]}" "$server" --no-defaults --datadir="$dir/data" --bind-address=127.0.0.1 \
    --port="$port" --socket="$dir/mysqld.sock" --pid-file="$dir/mysqld.pid" \
    --ssl-cert="$dir/server.crt" --ssl-key="$dir/server.key" \
    --skip-log-bin --innodb-flush-log-at-trx-commit=0 --max-connections=500 \
    >"$dir/server.log" 2>&1 &
  for _ in $(seq 300); do
    [ -S "$dir/mysqld.sock" ] && mariadb --no-defaults -S "$dir/mysqld.sock" -u root -e 'SELECT 1' \
      >/dev/null 2>&1 && break
    sleep 0.1
  done
  mariadb --no-defaults -S "$dir/mysqld.sock" -u root -e "
    CREATE USER 'corvane'@'%' IDENTIFIED BY 'corvane';
    GRANT ALL PRIVILEGES ON *.* TO 'corvane'@'%';
    CREATE DATABASE corvane;" || { cat "$dir/server.log" >&2; exit 1; }
  url="mysql://corvane:corvane@127.0.0.1:$port/corvane"
  echo "$url" > "$dir/url"
  echo "export CORVANE_TEST_MYSQL_URL='$url'"
  ;;
stop)
  if [ -f "$dir/mysqld.pid" ]; then
    pid=$(cat "$dir/mysqld.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$dir"
  ;;
*)
  echo "usage: $0 start|stop <state-dir>" >&2; exit 2 ;;
esac
