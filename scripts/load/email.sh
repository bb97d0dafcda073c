#!/usr/bin/env bash
# Load figure of the SMTP pool: messages from concurrent senders through one pool to a private
# aiosmtpd peer (STARTTLS and AUTH), beside the same messages each on a fresh connection. Builds
# email_load into build-bench/ (CORVANE_BENCH=ON, Release) and starts and stops its own peer.
#   scripts/load/email.sh [messages] [senders]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${CORVANE_BENCH_BUILD_DIR:-$root/build-bench}
messages=${1:-1000}
senders=${2:-4}

cmake -S "$root" -B "$build" -G Ninja -DCORVANE_BENCH=ON -DCORVANE_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target email_load -j "${CORVANE_JOBS:-8}"

services=$(mktemp -d)
chmod 711 "$services"
trap 'bash "$root/scripts/services/smtp.sh" stop "$services/smtp" || true; rm -rf "$services"' EXIT
eval "$(bash "$root/scripts/services/smtp.sh" start "$services/smtp")"

"$build/email_load" "$messages" "$senders"
echo "connections the peer accepted: $(wc -l < "$CORVANE_TEST_SMTP_DIR/connections.log")"
