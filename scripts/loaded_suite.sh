#!/usr/bin/env bash
# Runs the test suite on a loaded machine: ctest with twice as many tests at once as there are
# processors while a CPU burner holds every processor, so that a test whose verdict depends on how
# fast the machine is shows up here rather than in somebody's CI. Run it before stopping, and
# after touching a test that waits for something (docs/code/testing.md).
#
#   bash scripts/loaded_suite.sh [--sanitized] [--rounds N] [--no-build] [-- ctest arguments]
#
# --sanitized runs the tree of AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/), as
# scripts/test.sh does; --rounds N runs the suite N times in a row and stops at the first red
# round; whatever follows -- goes to ctest (for instance -L '^(mqtt|websocket)$' or -R '^Docs').
# Each round's ctest output is kept in <tree>/loaded-runs/round-N.log; the script ends with one
# line per round (passed, failed, and the failing tests) and exits non-zero when a round failed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sanitized=0
rounds=1
build_first=1
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitized) sanitized=1 ;;
    --rounds) rounds=${2:?--rounds needs a number}; shift ;;
    --no-build) build_first=0 ;;
    --) shift; ctest_args=("$@"); break ;;
    *) echo "usage: loaded_suite.sh [--sanitized] [--rounds N] [--no-build] [-- ctest arguments]" >&2
       exit 2 ;;
  esac
  shift
done
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "loaded_suite.sh: --rounds takes a positive number" >&2; exit 2; }

if ((sanitized)); then
  tree=${CORVANE_SANITIZED_BUILD_DIR:-$root/build-asan}
  timeout=600
else
  tree=${CORVANE_BUILD_DIR:-$root/build}
  timeout=300
fi
if ((build_first)); then
  bash "$root/scripts/setup.sh" --tests
  if ((sanitized)); then
    CORVANE_BUILD_DIR="$tree" bash "$root/scripts/build.sh" -DCORVANE_SANITIZE=ON
  else
    CORVANE_BUILD_DIR="$tree" bash "$root/scripts/build.sh"
  fi
fi
[ -f "$tree/CTestTestfile.cmake" ] || { echo "loaded_suite.sh: no test tree in $tree" >&2; exit 1; }

source "$root/scripts/services/all.bash"
burners=()
stop_all() {
  local pid
  for pid in "${burners[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${burners[@]}"; do wait "$pid" 2>/dev/null || true; done
  burners=()
  stop_test_services
}
start_test_services
trap stop_all EXIT

if ((sanitized)); then
  export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
fi

processors=$(nproc)
jobs=$((2 * processors))
# One busy loop per processor, at the tests' own priority.
for _ in $(seq "$processors"); do
  bash -c 'while :; do :; done' &
  burners+=($!)
done
echo "== loaded run: $processors CPU burners, ctest -j $jobs in $tree, $rounds round(s)"

logs="$tree/loaded-runs"
mkdir -p "$logs"
summary=()
status=0
for round in $(seq "$rounds"); do
  log="$logs/round-$round.log"
  started=$SECONDS
  set +e
  (cd "$tree" && ctest --output-on-failure -j "$jobs" --timeout "$timeout" "${ctest_args[@]}") \
    >"$log" 2>&1
  code=$?
  set -e
  counts=$(grep -E '^[0-9]+% tests passed' "$log" | tail -1 || true)
  failed=$(sed -n '/^The following tests FAILED:/,$p' "$log" | grep -E '^\s+[0-9]+ - ' |
    sed -E 's/^\s+[0-9]+ - //' | tr '\n' ';' || true)
  summary+=("round $round: ${counts:-no ctest summary (exit $code)} in $((SECONDS - started)) s${failed:+; failed: $failed}")
  echo "${summary[-1]}"
  if [ "$code" != 0 ]; then
    status=1
    break
  fi
done
echo "== loaded run summary ($logs)"
printf '%s\n' "${summary[@]}"
exit "$status"
