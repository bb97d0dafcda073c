#!/usr/bin/env bash
# Load figures of the code action's embedded engine: a trivial script through the whole path
# (CPU-pool permit, blocking pool, fresh runtime, set-up, payload in, result out), the engine
# alone, `each_item` over 1,000 items and a first use of the date library. Builds the benchmark
# program into build-bench/ (CORVANE_BENCH=ON).
#   scripts/load/script.sh [repetitions]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${CORVANE_BENCH_BUILD_DIR:-$root/build-bench}
repetitions=${1:-5}

cmake -S "$root" -B "$build" -G Ninja -DCORVANE_BENCH=ON -DCORVANE_TESTS=OFF >/dev/null
cmake --build "$build" --target script_bench -j "${CORVANE_JOBS:-8}"
"$build/script_bench" --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=true 2>&1 | grep -E "_median|ERROR"
