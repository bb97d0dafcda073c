#!/usr/bin/env bash
# Load figures of the scheduler: a sync pass over 1,000 scheduled interfaces (registering every
# job, and finding nothing changed), and the minute claim each firing costs, won and lost, on a
# private PostgreSQL. Builds the benchmark program into build-bench/ (CORVANE_BENCH=ON) and starts
# and stops its own PostgreSQL server.
#   scripts/load/scheduler.sh [repetitions]
# A tick claimed in the same minute wins once; the benchmark claims a fresh interface name each
# time to measure the winning insert, and one held name to measure the losing one.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${CORVANE_BENCH_BUILD_DIR:-$root/build-bench}
repetitions=${1:-3}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON -DCORVANE_TESTS=OFF >/dev/null
cmake --build "$build" --target scheduler_bench -j "${CORVANE_JOBS:-8}"

services=$(mktemp -d)
chmod 711 "$services"
trap 'bash "$root/scripts/services/postgres.sh" stop "$services/postgres" || true; rm -rf "$services"' EXIT
eval "$(bash "$root/scripts/services/postgres.sh" start "$services/postgres")"

CORVANE_LOG_LVL=ERROR "$build/scheduler_bench" --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=true 2>&1 | grep -E "_(median|mean)|ERROR"
