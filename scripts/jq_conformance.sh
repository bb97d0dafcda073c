#!/usr/bin/env bash
# Runs jq's own test file through our jq library and prints the tests counted apart (with the
# reason of each), the failures and the counts; exits 1 when any test outside those counted apart
# fails. Without a file it reads jq 1.7.1's tests/jq.test from shared/peers/jq/ beside the
# checkout (../shared, as CI has it), or beside the nearest folder above it that has one, and fails
# when there is none.
#   bash scripts/jq_conformance.sh [jq.test] [--verbose]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${CORVANE_BUILD_DIR:-$here/build}"
peer_file=shared/peers/jq/jq-1.7.1.test
file=
args=()
for arg in "$@"; do
  if [[ $arg == --verbose ]]; then args+=("$arg"); else file=$arg; fi
done
if [[ -z $file ]]; then
  dir=$here
  while [[ $dir != / ]]; do
    dir=$(dirname "$dir")
    if [[ -f $dir/$peer_file ]]; then
      file=$dir/$peer_file
      break
    fi
  done
  if [[ -z $file ]]; then
    echo "jq_conformance: jq's test file is missing: no $peer_file beside $here or above it" \
         "(expected at $(dirname "$here")/$peer_file); pass its path to run another" >&2
    exit 1
  fi
fi
if [[ ! -f $file ]]; then
  echo "jq_conformance: jq's test file $file is missing" >&2
  exit 1
fi
if [[ ! -f "$build/build.ninja" ]]; then
  CORVANE_JOBS="${CORVANE_JOBS:-3}" bash "$here/scripts/build.sh" >/dev/null
fi
cmake --build "$build" --target jq_conformance -j"${CORVANE_JOBS:-3}" >/dev/null
echo "jq_conformance: $file"
"$build/jq_conformance" "$file" "${args[@]}"
