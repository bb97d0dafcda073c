#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) into build-fuzz/ and runs each for a number of
# seconds, starting from its seed corpus in fuzz/corpus/<target>/.
#
#   bash scripts/fuzz.sh [seconds] [target...]     (default: 600 seconds, every target)
#
# New inputs go to build-fuzz/corpus/<target>/ (the committed seeds stay as they are) and crashing
# inputs to build-fuzz/artifacts/. Exits non-zero when a target found a failure.
#
# Compiler: clang 16 with its libFuzzer runtime (clang 14 cannot compile GCC 12's <expected>;
# fuzz/CMakeLists.txt says more).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CORVANE_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${1:-600}
(($# > 0)) && shift

packages=(clang-16 libclang-rt-16-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "fuzz: installing ${missing[*]}"
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja \
  -DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target fuzzers -j 8

if (($# > 0)); then
  targets=("$@")
else
  targets=()
  for f in "$root"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

failed=()
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  mkdir -p "$work" "$build/artifacts"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$build/artifacts/$t-")
  # A dictionary named after the target, or after the first word of its name (yaml.dict).
  for dict in "$root/fuzz/$t.dict" "$root/fuzz/${t%%_*}.dict"; do
    if [ -f "$dict" ]; then args+=(-dict="$dict"); break; fi
  done
  seeds=()
  [ -d "$root/fuzz/corpus/$t" ] && seeds=("$root/fuzz/corpus/$t")
  echo "fuzz: running $t for ${seconds}s"
  if ! "$build/$t" "${args[@]}" "$work" "${seeds[@]}"; then failed+=("$t"); fi
done

if ((${#failed[@]})); then
  echo "fuzz: failures in ${failed[*]} (inputs in $build/artifacts/)"
  exit 1
fi
echo "fuzz: no failures"
