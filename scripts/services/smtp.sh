#!/usr/bin/env bash
# Starts or stops the throw-away SMTP server of the e-mail tests (scripts/services/smtp_server.py
# on Debian's aiosmtpd, which only /usr/bin/python3 sees).
#   smtp.sh start <state-dir>   prints the exports below for eval
#   smtp.sh stop <state-dir>    stops the server and removes the state directory
# Exports: CORVANE_TEST_SMTP_DIR (delivered messages in mail/, connections.log), CORVANE_TEST_SMTP_CA
# (the CA that signed the server's certificate), CORVANE_TEST_SMTP_USER, CORVANE_TEST_SMTP_PASS, the
# ports CORVANE_TEST_SMTP_STARTTLS_PORT, CORVANE_TEST_SMTP_PLAIN_PORT, CORVANE_TEST_SMTP_CRAM_PORT,
# CORVANE_TEST_SMTP_LEGACY_PORT and CORVANE_TEST_SMTP_WEAK_PORT (STARTTLS to TLS 1.2 with AES128-SHA
# only) on 127.0.0.1, and, as root, CORVANE_TEST_SMTP_IMPLICIT_HOST (implicit TLS on port 465 of
# that loopback address).
set -euo pipefail
cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop <state-dir>" >&2; exit 2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

case "$cmd" in
start)
  /usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null || { echo "smtp.sh: python3-aiosmtpd is not installed" >&2; exit 1; }
  mkdir -p "$dir"
  # Detached from this script's output, which the caller reads to its end.
  setsid /usr/bin/python3 "$here/smtp_server.py" "$dir" >"$dir/server.log" 2>&1 < /dev/null &
  echo $! > "$dir/pid"
  for _ in $(seq 150); do [ -f "$dir/ready" ] && break; sleep 0.1; done
  [ -f "$dir/ready" ] || { echo "smtp.sh: the server did not start" >&2; cat "$dir/server.log" >&2; exit 1; }
  /usr/bin/python3 - "$dir" <<'PY'
import json, os, sys
d = sys.argv[1]
r = json.load(open(os.path.join(d, "ready")))
print(f"export CORVANE_TEST_SMTP_DIR='{d}'")
print(f"export CORVANE_TEST_SMTP_CA='{os.path.join(d, 'ca.crt')}'")
print(f"export CORVANE_TEST_SMTP_USER='{r['user']}'")
print(f"export CORVANE_TEST_SMTP_PASS='{r['password']}'")
for name in ("starttls", "plain", "cram", "legacy", "weak"):
    print(f"export CORVANE_TEST_SMTP_{name.upper()}_PORT='{r[name]}'")
if "implicit" in r:
    print(f"export CORVANE_TEST_SMTP_IMPLICIT_HOST='{r['implicit']}'")
PY
  ;;
stop)
  if [ -f "$dir/pid" ]; then kill "$(cat "$dir/pid")" 2>/dev/null || true; fi
  rm -rf "$dir"
  ;;
*)
  echo "usage: $0 start|stop <state-dir>" >&2; exit 2 ;;
esac
