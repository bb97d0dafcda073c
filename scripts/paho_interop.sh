#!/usr/bin/env bash
# Runs the Eclipse Paho MQTT interoperability client tests against the built `corvane` (the
# broker's listeners and the proxy's, both protocol levels) and prints their count per target.
# Fails unless the MQTT 5 suite passes at least 24 of its 27 tests on the broker (the other three
# need broker set-up the suite assumes: a refused topic, topic aliases, a keep-alive override),
# at least as many through the proxy, and test_flow_control2 (the Receive Maximum) on both.
#
# The server runs with CX_MQTT_ENRICH_WILLS=0: the suite checks that a will arrives as the client
# set it (its payload and user properties), which the proxy's default enrichment changes.
#
# A test that fails is run once more, and counts as passed when it passes then (the line names
# it): test_subscribe_options publishes from one client right after another client's SUBSCRIBE
# without waiting for that client's SUBACK, so now and then the broker takes the PUBLISH first,
# on the broker's listener and through the proxy alike.
#
# Each test runs as the suite's runner runs it (one process per test, the same command line and
# bound, anonymous clients admitted), but every target has a server of its own and the four
# targets run side by side: the suite's tests spend their time waiting, and one target's clients,
# topics and retained messages never meet another's. About 6 minutes; the suite's own runner,
# one target after the other, takes about 14 (`--runner [path/to/run.sh]` runs it as it is).
#
# The suite is kept outside this repository: shared/peers/paho/ beside the checkout (../shared, as
# CI has it), or beside the nearest folder above it that has one.
#   bash scripts/paho_interop.sh [--runner [path/to/run.sh]]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${CORVANE_BUILD_DIR:-$here/build}"
peer_runner=shared/peers/paho/run.sh
use_runner=0
runner=
if [[ ${1:-} == --runner ]]; then
  use_runner=1
  runner=${2:-}
fi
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
suite=$(dirname "$runner")/paho-interoperability
if [[ ! -x $build/corvane ]]; then
  CORVANE_JOBS="${CORVANE_JOBS:-3}" bash "$here/scripts/build.sh" >/dev/null
fi

# One target: a server of its own on six free ports from `base`, then every test of the target's
# file, one after the other; writes the target's line to `out`.
run_target() {
  local name=$1 base=$2 out=$3 w port f pid
  w=$(mktemp -d)
  local v4=$base v5=$((base + 1)) b4=$((base + 2)) b5=$((base + 3)) http=$((base + 4))
  mkdir -p "$w/configs"
  printf 'name: p\ninterfaces:\n  ping:\n    method: GET\n    actions:\n      - name: a\n        json_output: {ok: true}\n' \
    >"$w/configs/p.yml"
  CX_MQTT_ALLOW_ANONYMOUS=1 CX_MQTT_ENRICH_WILLS=0 CX_MQTT_V4_PORT=$v4 CX_MQTT_V5_PORT=$v5 CX_MQTT_V4_BACKEND_PORT=$b4 \
    CX_MQTT_V5_BACKEND_PORT=$b5 "$build/corvane" server --config-dir "$w/configs" --port $http \
    --metrics-address off --udp-port $((base + 5)) >"$w/server.log" 2>&1 &
  pid=$!
  case $name in
    broker3) port=$b4 f=client_test.py ;;
    broker5) port=$b5 f=client_test5.py ;;
    proxy3) port=$v4 f=client_test.py ;;
    proxy5) port=$v5 f=client_test5.py ;;
  esac
  sleep 5
  local pass=0 total=0 failed="" second="" test
  for test in $(grep "^    def test" "$suite/$f" | sed 's/.*def \(test[a-zA-Z_0-9]*\).*/\1/'); do
    total=$((total + 1))
    if suite_test_passes $f $port $test; then
      pass=$((pass + 1))
    elif suite_test_passes $f $port $test; then
      pass=$((pass + 1))
      second="$second $test"
    else
      failed="$failed $test"
    fi
  done
  kill $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  rm -rf "$w"
  echo "$name $f: $pass of $total passed; failed:${failed:- none}${second:+; passed at the second run:$second}" >"$out"
}

# Whether one test of the suite passes, run as the suite's runner runs it.
suite_test_passes() {
  local f=$1 port=$2 test=$3 r
  r=$(cd "$suite" && timeout 90 python3 $f -p $port --hostname=127.0.0.1 Test.$test 2>&1 |
        grep -E "^OK|^FAILED" | tail -1 || true)
  [ "${r:0:2}" = OK ]
}

# Whether none of the six ports from `base` is listened on.
ports_free() {
  local base=$1 p
  for ((p = base; p < base + 6; p++)); do
    if ss -Htln "sport = :$p" | grep -q .; then return 1; fi
  done
}

started=$SECONDS
if ((use_runner)); then
  echo "paho_interop: $runner"
  out=$(CX_MQTT_ENRICH_WILLS=0 bash "$runner" "$build/corvane")
else
  echo "paho_interop: $suite, the four targets side by side"
  lines=$(mktemp -d)
  base=$((20000 + RANDOM % 20000))
  pids=()
  for name in broker3 broker5 proxy3 proxy5; do
    while ! ports_free $base; do base=$((base + 6)); done
    run_target $name $base "$lines/$name" &
    pids+=($!)
    base=$((base + 6))
  done
  for pid in "${pids[@]}"; do wait "$pid" || true; done
  out=$(cat "$lines/broker3" "$lines/broker5" "$lines/proxy3" "$lines/proxy5" 2>/dev/null || true)
  rm -rf "$lines"
fi
echo "$out"
echo "paho_interop: $((SECONDS - started)) s"
status=0
# The number of tests that passed on a target, empty when it printed no count.
passed_on() {
  sed -n 's/.*: \([0-9]*\) of \([0-9]*\) passed.*/\1/p' <<<"$(grep "^$1 " <<<"$out" || true)"
}
passed=$(passed_on broker5)
if [[ -z $passed || $passed -lt 24 ]]; then
  echo "paho_interop: the broker passed ${passed:-no} MQTT 5 tests, fewer than 24" >&2
  status=1
fi
proxied=$(passed_on proxy5)
if [[ -z $proxied || -z $passed || $proxied -lt $passed ]]; then
  echo "paho_interop: the proxy passed ${proxied:-no} MQTT 5 tests, fewer than the broker's" \
       "${passed:-(none)}" >&2
  status=1
fi
for target in broker5 proxy5; do
  line=$(grep "^$target " <<<"$out" || true)
  if [[ -z $line || ${line%%; passed at the second run:*} == *test_flow_control2* ]]; then
    echo "paho_interop: test_flow_control2 did not pass on $target" >&2
    status=1
  fi
done
exit $status
