#!/usr/bin/env bash
# Starts or stops a throw-away mosquitto broker, the backend broker of the MQTT proxy's tests.
#   mosquitto.sh start <state-dir>   one loopback listener on a free port (MQTT 3.1.1 and 5),
#                                    anonymous clients allowed, no persistence; prints
#                                    "export CORVANE_TEST_MQTT_BROKER=127.0.0.1:<port>" for eval
#   mosquitto.sh stop <state-dir>    stops the broker and removes the state directory
# As root, mosquitto drops to the system user corvane-test, which owns the state directory.
set -euo pipefail
cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop <state-dir>" >&2; exit 2; }

case "$cmd" in
start)
  command -v mosquitto >/dev/null || [ -x /usr/sbin/mosquitto ] \
    || { echo "mosquitto.sh: mosquitto is not installed" >&2; exit 1; }
  broker=$(command -v mosquitto || echo /usr/sbin/mosquitto)
  mkdir -p "$dir"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  user_line=""
  if [ "$(id -u)" -eq 0 ]; then
    id corvane-test >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin corvane-test
    user_line="user corvane-test"
  fi
  cat >"$dir/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous true
persistence false
pid_file $dir/mosquitto.pid
log_dest file $dir/mosquitto.log
log_type error
log_type warning
log_type notice
$user_line
CONF
  touch "$dir/mosquitto.log"
  if [ -n "$user_line" ]; then
    chown -R corvane-test "$dir"
    chmod 700 "$dir"
  fi
  "$broker" -c "$dir/mosquitto.conf" -d || { cat "$dir/mosquitto.log" >&2; exit 1; }
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "export CORVANE_TEST_MQTT_BROKER='127.0.0.1:$port'"
      exit 0
    fi
    sleep 0.05
  done
  echo "mosquitto.sh: the broker did not accept on port $port" >&2
  cat "$dir/mosquitto.log" >&2
  exit 1
  ;;
stop)
  if [ -f "$dir/mosquitto.pid" ]; then kill "$(cat "$dir/mosquitto.pid")" 2>/dev/null || true; fi
  rm -rf "$dir"
  ;;
*)
  echo "usage: $0 start|stop <state-dir>" >&2; exit 2 ;;
esac
