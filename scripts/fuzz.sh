#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) into build-fuzz/ and runs each for a number of
# seconds, starting from its seed corpus in fuzz/corpus/<target>/.
#
#   bash scripts/fuzz.sh [seconds] [target...]     (default: 600 seconds, every target)
#
# New inputs go to build-fuzz/corpus/<target>/ (the committed seeds stay as they are) and crashing
# inputs to build-fuzz/artifacts/. Exits non-zero when a target found a failure.
#
# Compiler: clang 16 with its libFuzzer runtime. The project's std::expected comes from GCC 12's
# libstdc++, whose <expected> is only enabled when __cpp_concepts reports C++20's final concepts
# (202002). Clang up to 18 reports 201907 although clang 16 implements what <expected> needs
# (conditionally trivial special members), so the macro is raised for this build; clang 14 lacks
# that feature and cannot compile <expected> at all.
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
  -DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS=-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined" >/dev/null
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
