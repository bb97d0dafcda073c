#!/usr/bin/env bash
# Starts or stops a throw-away DNS server (dnsmasq) answering from a private hosts file.
#   dns.sh start <state-dir>   prints "export CORVANE_TEST_DNS_SERVER=127.0.0.1:<port>" for eval
#   dns.sh stop <state-dir>    stops the server and removes the state directory
# Names: svc.corvane.test (10.0.0.9, 10.0.0.10, 10.0.0.2 listed twice, fd00::1),
# single.corvane.test (10.1.0.1), v6only.corvane.test (fd00::2).
set -euo pipefail
cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop <state-dir>" >&2; exit 2; }

case "$cmd" in
start)
  command -v dnsmasq >/dev/null || { echo "dns.sh: dnsmasq is not installed" >&2; exit 1; }
  mkdir -p "$dir"
  cat >"$dir/hosts" <<'HOSTS'
10.0.0.9 svc.corvane.test
10.0.0.10 svc.corvane.test
10.0.0.2 svc.corvane.test
10.0.0.2 svc.corvane.test
fd00::1 svc.corvane.test
10.1.0.1 single.corvane.test
fd00::2 v6only.corvane.test
HOSTS
  port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  user=()
  if [ "$(id -u)" -eq 0 ]; then
    id corvane-test >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin corvane-test
    user=(--user=corvane-test)
    chmod 755 "$dir"
    chmod 644 "$dir/hosts"
  fi
  dnsmasq --port="$port" --listen-address=127.0.0.1 --bind-interfaces --no-resolv --no-hosts \
    --addn-hosts="$dir/hosts" --local=/corvane.test/ --pid-file="$dir/dnsmasq.pid" --log-facility="$dir/dnsmasq.log" \
    "${user[@]}" || { cat "$dir/dnsmasq.log" >&2 2>/dev/null; exit 1; }
  echo "export CORVANE_TEST_DNS_SERVER='127.0.0.1:$port'"
  ;;
stop)
  if [ -f "$dir/dnsmasq.pid" ]; then kill "$(cat "$dir/dnsmasq.pid")" 2>/dev/null || true; fi
  rm -rf "$dir"
  ;;
*)
  echo "usage: $0 start|stop <state-dir>" >&2; exit 2 ;;
esac
