#!/usr/bin/env bash
# Peak memory of template resolution: a [mib] MiB request body read by [markers] `a|body::x|`
# markers of one `json_output` builds an answer of about mib x markers MiB, inside the
# resolution's text budget (CORVANE__TEMPLATE_MAX_BYTES, 256 MiB). For each shape of the output
# (one text holding every marker; one member per marker, each exactly the marker) a fresh
# `corvane server` answers one such request, then a fresh one answers two at once; the script
# prints the server's peak resident memory (VmHWM of /proc/<pid>/status), its resident memory
# when idle before the requests, the answer's size, and the peak as a multiple of that size.
#   scripts/load/template_memory.sh [mib] [markers]
# CORVANE_BUILD_DIR picks the build. (The arguments of common.sh are not used here.)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
mib=${1:-10}
markers=${2:-20}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# One text of every marker (blank-separated), and one member per marker.
{
  echo "name: memory"
  echo "interfaces:"
  echo "  text:"
  echo "    method: POST"
  echo "    route: /memory/text"
  echo "    actions:"
  echo "      - name: Copies"
  echo "        hide_metrics: true"
  echo "        json_output:"
  printf '          text: "'
  for ((k = 0; k < markers; k++)); do printf '%sa|body::x|' "$([[ $k -gt 0 ]] && echo ' ')"; done
  echo '"'
  echo "  members:"
  echo "    method: POST"
  echo "    route: /memory/members"
  echo "    actions:"
  echo "      - name: Copies"
  echo "        hide_metrics: true"
  echo "        json_output:"
  for ((k = 0; k < markers; k++)); do echo "          m$k: a|body::x|"; done
} >"$work/memory.yaml"

python3 - "$work/body.json" "$mib" <<'PY'
import sys
size = int(sys.argv[2]) * 1024 * 1024
with open(sys.argv[1], "w") as f:
    f.write('{"x":"' + "abcdefghij" * (size // 10) + "x" * (size % 10) + '"}')
PY

kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$server/status"; }

stop() {
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null || true
  server=""
}

post() {
  curl -s -o "$work/answer.$2" -w '%{http_code}' -X POST -H 'content-type: application/json' \
    --data-binary @"$work/body.json" "http://127.0.0.1:$1/memory/$3"
}

echo "body ${mib} MiB, ${markers} markers; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-8s %-9s %7s %10s %10s %10s %8s\n" shape requests status answer_mb idle_mb peak_mb x_answer
for shape in text members; do
  for together in 1 2; do
    port=$(free_port)
    CORVANE__MAX_BODY_SIZE_BYTES=$((mib * 1024 * 1024 + 4096)) server_log=$work/server.log \
      start_server "$port" --config "$work/memory.yaml" --metrics-address off
    idle=$(kib VmRSS)
    statuses=()
    pids=()
    for ((r = 0; r < together; r++)); do
      post "$port" "$r" "$shape" >"$work/status.$r" &
      pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p"; done
    for ((r = 0; r < together; r++)); do statuses+=("$(cat "$work/status.$r")"); done
    peak=$(kib VmHWM)
    answer=$(stat -c %s "$work/answer.0")
    stop
    awk -v s="$shape" -v n="$together" -v st="$(IFS=/; echo "${statuses[*]}")" -v a="$answer" \
      -v i="$idle" -v p="$peak" 'BEGIN {
        printf "%-8s %-9s %7s %10.1f %10.1f %10.1f %8.2f\n", s, n, st, a / 1048576, i / 1024,
          p / 1024, (a > 0 ? p * 1024 / a : 0) }'
  done
done
