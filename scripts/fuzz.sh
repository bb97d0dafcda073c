#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) into build-fuzz/ and runs each for a number of
# seconds, starting from its seed corpus in fuzz/corpus/<target>/, several targets at a time.
#
#   bash scripts/fuzz.sh [seconds] [target...]     (default: 600 seconds, every target)
#   bash scripts/fuzz.sh --ci                       (every target for 20 seconds, from its seeds)
#
# CORVANE_FUZZ_JOBS sets how many targets run at once (default 6). New inputs go to
# build-fuzz/corpus/<target>/ (the committed seeds stay as they are; --ci starts from the seeds
# alone), crashing inputs to build-fuzz/artifacts/, each run's output to build-fuzz/logs/. The
# closing table gives executions, coverage (edges and features) and corpus size per target.
# Exits non-zero when a target found a failure.
#
# Compiler: clang 16 with its libFuzzer runtime (clang 14 cannot compile GCC 12's <expected>;
# fuzz/CMakeLists.txt says more). The build goes through ccache with paths relative to the
# checkout, so another checkout of the same sources reuses the compiled objects.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CORVANE_FUZZ_BUILD_DIR:-$root/build-fuzz}
ci=0
if [ "${1:-}" = "--ci" ]; then
  ci=1
  shift
  seconds=20
else
  seconds=${1:-600}
  (($# > 0)) && shift
fi
jobs=${CORVANE_FUZZ_JOBS:-6}

source "$root/scripts/packages.sh"
install_missing fuzz clang-16 libclang-rt-16-dev

export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
started=$SECONDS
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja \
  -DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target fuzzers -j "$(nproc)" >"$build/fuzz-build.log" 2>&1 || {
  tail -n 50 "$build/fuzz-build.log"
  exit 1
}
echo "fuzz: targets built in $((SECONDS - started)) s"

if (($# > 0)); then
  targets=("$@")
else
  targets=()
  for f in "$root"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer
mkdir -p "$build/artifacts" "$build/logs"

# One target's run; its exit status is the fuzzer's.
run_one() {
  local t=$1 work
  if ((ci)); then
    work=$(mktemp -d)
  else
    work="$build/corpus/$t"
    mkdir -p "$work"
  fi
  local args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$build/artifacts/$t-")
  # A dictionary named after the target, or after the first word of its name (yaml.dict).
  local dict
  for dict in "$root/fuzz/$t.dict" "$root/fuzz/${t%%_*}.dict"; do
    if [ -f "$dict" ]; then args+=(-dict="$dict"); break; fi
  done
  local seeds=()
  [ -d "$root/fuzz/corpus/$t" ] && seeds=("$root/fuzz/corpus/$t")
  local status=0
  "$build/$t" "${args[@]}" "$work" "${seeds[@]}" >"$build/logs/$t.log" 2>&1 || status=$?
  ((ci)) && rm -rf "$work"
  return $status
}

echo "fuzz: running ${#targets[@]} targets for ${seconds} s each, $jobs at a time"
declare -A pids=()
failed=()
wait_one() {
  local pid t
  wait -n -p pid || true
  for t in "${!pids[@]}"; do
    if [ "${pids[$t]}" = "$pid" ]; then
      wait "$pid" || failed+=("$t")
      unset "pids[$t]"
      return
    fi
  done
}
for t in "${targets[@]}"; do
  while ((${#pids[@]} >= jobs)); do wait_one; done
  run_one "$t" &
  pids[$t]=$!
done
while ((${#pids[@]} > 0)); do wait_one; done

printf '%-22s %12s %8s %8s %8s\n' target executions edges features corpus
for t in "${targets[@]}"; do
  log="$build/logs/$t.log"
  execs=$(grep -a -o 'number_of_executed_units: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$' || true)
  last=$(grep -a -E '^#[0-9]+.*cov: ' "$log" | tail -n 1 || true)
  cov=$(grep -o 'cov: [0-9]*' <<<"$last" | grep -o '[0-9]*$' || true)
  ft=$(grep -o 'ft: [0-9]*' <<<"$last" | grep -o '[0-9]*$' || true)
  corp=$(grep -o 'corp: [0-9]*' <<<"$last" | grep -o '[0-9]*$' || true)
  printf '%-22s %12s %8s %8s %8s\n' "$t" "${execs:--}" "${cov:--}" "${ft:--}" "${corp:--}"
done

if ((${#failed[@]})); then
  for t in "${failed[@]}"; do
    echo "fuzz: $t failed; the end of $build/logs/$t.log:"
    grep -a -v -E '^#[0-9]+' "$build/logs/$t.log" | tail -n 40
  done
  echo "fuzz: failures in ${failed[*]} (inputs in $build/artifacts/)"
  exit 1
fi
echo "fuzz: no failures ($((SECONDS - started)) s)"
