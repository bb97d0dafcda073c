#!/usr/bin/env bash
# Load figures of the deferred library: a lookup of 1,000 trivial items at concurrency 10, and a
# claim of 25 due runs among 100,000 parked ones on a private PostgreSQL. Builds the benchmark
# program into build-bench/ (CORVANE_BENCH=ON) and starts and stops its own PostgreSQL server.
#   scripts/load/deferred.sh [repetitions]
# Each figure is taken with the runtime's default worker count and with 4 and 2 workers
# (CORVANE_WORKER_THREADS), since hand-offs between idle workers dominate the cost of a run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${CORVANE_BENCH_BUILD_DIR:-$root/build-bench}
repetitions=${1:-3}

cmake -S "$root" -B "$build" -G Ninja -DCORVANE_BENCH=ON -DCORVANE_TESTS=OFF >/dev/null
cmake --build "$build" --target deferred_bench -j "${CORVANE_JOBS:-8}"

services=$(mktemp -d)
chmod 711 "$services"
trap 'bash "$root/scripts/services/postgres.sh" stop "$services/postgres" || true; rm -rf "$services"' EXIT
eval "$(bash "$root/scripts/services/postgres.sh" start "$services/postgres")"

for workers in default 4 2; do
  echo "== worker threads: $workers"
  if [[ $workers == default ]]; then unset CORVANE_WORKER_THREADS; else export CORVANE_WORKER_THREADS=$workers; fi
  CORVANE_LOG_LVL=ERROR "$build/deferred_bench" --benchmark_repetitions="$repetitions" \
    --benchmark_report_aggregates_only=true 2>&1 | grep -E "_(median|mean)|ERROR"
done
