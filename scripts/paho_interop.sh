#!/usr/bin/env bash
# Runs the Eclipse Paho MQTT interoperability client tests against the built `corvane` (the
# broker's listeners and the proxy's, both protocol levels), with the suite's own runner, and
# prints its count per target. Fails unless the MQTT 5 suite passes at least 24 of its 27 tests on
# the broker (the other three need broker set-up the suite assumes: a refused topic, topic aliases,
# a keep-alive override) and test_flow_control2 (the Receive Maximum) passes through the proxy too.
# The suite is kept outside this repository: shared/peers/paho/ beside the checkout (../shared, as
# CI has it), or beside the nearest folder above it that has one. About 16 minutes.
#   bash scripts/paho_interop.sh [path/to/run.sh]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${CORVANE_BUILD_DIR:-$here/build}"
peer_runner=shared/peers/paho/run.sh
runner=${1:-}
if [[ -z $runner ]]; then
  dir=$here
  while [[ $dir != / ]]; do
    dir=$(dirname "$dir")
    if [[ -f $dir/$peer_runner ]]; then
      runner=$dir/$peer_runner
      break
    fi
  done
  if [[ -z $runner ]]; then
    echo "paho_interop: the Paho suite is missing: no $peer_runner beside $here or above it" \
         "(expected at $(dirname "$here")/$peer_runner); pass its run.sh to run another" >&2
    exit 1
  fi
fi
if [[ ! -x $build/corvane ]]; then
  CORVANE_JOBS="${CORVANE_JOBS:-3}" bash "$here/scripts/build.sh" >/dev/null
fi
echo "paho_interop: $runner"
out=$(bash "$runner" "$build/corvane")
echo "$out"
status=0
broker5=$(grep '^broker5 ' <<<"$out" || true)
passed=$(sed -n 's/.*: \([0-9]*\) of \([0-9]*\) passed.*/\1/p' <<<"$broker5")
if [[ -z $passed || $passed -lt 24 ]]; then
  echo "paho_interop: the broker passed ${passed:-no} MQTT 5 tests, fewer than 24" >&2
  status=1
fi
for target in broker5 proxy5; do
  line=$(grep "^$target " <<<"$out" || true)
  if [[ -z $line || $line == *test_flow_control2* ]]; then
    echo "paho_interop: test_flow_control2 did not pass on $target" >&2
    status=1
  fi
done
exit $status
