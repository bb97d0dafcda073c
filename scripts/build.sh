#!/usr/bin/env bash
# Configures and builds corvane and its tests into build/ (or $CORVANE_BUILD_DIR). Extra arguments
# go to CMake and come after the defaults, so -DCORVANE_TESTS=OFF builds the executable alone.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CORVANE_BUILD_DIR:-$root/build}
# ccache (when installed) hashes the paths under the checkout relative to it and leaves the build
# directory out, so a fresh clone elsewhere (CI) reuses what another checkout compiled. Objects
# taken from the cache name the other checkout as their compilation directory in debug info.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# The tests build two trees (as used and sanitized), together larger than ccache's default 5 GB:
# with less room each tree's build would push the other's objects out.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
cmake -S "$root" -B "$build" -G Ninja -DCORVANE_TESTS=ON "$@" >/dev/null
jobs=${CORVANE_JOBS:-$(nproc)}
# Template-heavy translation units take about 1 GiB each at the most: keep some memory to spare.
mem_jobs=$(( $(awk '/MemAvailable/ {print $2}' /proc/meminfo) / 1200000 ))
(( mem_jobs < 1 )) && mem_jobs=1
(( mem_jobs < jobs )) && jobs=$mem_jobs
cmake --build "$build" -j "$jobs"
