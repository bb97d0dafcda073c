#!/usr/bin/env bash
# Runs a jq test file (jq's own tests/jq.test, kept outside this repository) through our jq
# library and prints passed/total, the skipped tests and the failures.
#   bash scripts/jq_conformance.sh /path/to/jq.test [--verbose]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${CORVANE_BUILD_DIR:-$here/build}"
if [[ $# -lt 1 ]]; then
  echo "usage: $0 <jq test file> [--verbose]" >&2
  exit 2
fi
if [[ ! -f "$build/build.ninja" ]]; then
  CORVANE_JOBS="${CORVANE_JOBS:-3}" bash "$here/scripts/build.sh" >/dev/null
fi
cmake --build "$build" --target jq_conformance -j"${CORVANE_JOBS:-3}" >/dev/null
"$build/jq_conformance" "$@"
