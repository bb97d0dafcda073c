#!/usr/bin/env bash
# Load figures of the message cache: reads, writes and get-or-fetch hits on 1 and 8 threads, and
# the resident size after writing ten times a 64 MiB limit. Builds the benchmark program into
# build-bench/ (CORVANE_BENCH=ON).
#   scripts/load/cache.sh [repetitions]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${CORVANE_BENCH_BUILD_DIR:-$root/build-bench}
repetitions=${1:-3}

cmake -S "$root" -B "$build" -G Ninja -DCORVANE_BENCH=ON -DCORVANE_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target cache_bench -j "${CORVANE_JOBS:-8}"

"$build/cache_bench" --benchmark_filter='BM_(Get|Add|GetOrFetchHit)' \
  --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true 2>&1 |
  grep -E "_median|ERROR"
"$build/cache_bench" --benchmark_filter='BM_MemoryBound' 2>&1 | grep -E "MemoryBound|ERROR"
