#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite, with the services the tests need: once as built
# for use (build/) and once more under AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan/), where any report fails its test. CORVANE_TEST_SANITIZED=0 leaves the sanitized
# run out.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CORVANE_BUILD_DIR:-$root/build}
sanitized_build=${CORVANE_SANITIZED_BUILD_DIR:-$root/build-asan}
sanitized=${CORVANE_TEST_SANITIZED:-1}
# Each stage says how long it took, and the run its whole time at the end.
stage_started=$SECONDS
stage_done() {
  echo "== $1: $((SECONDS - stage_started)) s (the run so far: $SECONDS s)"
  stage_started=$SECONDS
}
bash "$root/scripts/setup.sh" --tests
stage_done "set-up"

# One tree after the other, each with every compile job: the tree the cache already holds is
# quick, and the other gets the whole machine.
bash "$root/scripts/build.sh"
stage_done "build"
if [ "$sanitized" != 0 ]; then
  CORVANE_BUILD_DIR="$sanitized_build" bash "$root/scripts/build.sh" -DCORVANE_SANITIZE=ON
  stage_done "sanitized build"
fi

# Tasks handed a temporary they would read after it is gone.
bash "$root/scripts/check_coroutine_arguments.sh" "$build"
# Functions too long to read, and main roads whose decisions no longer show at a glance.
bash "$root/scripts/check_function_lengths.sh" "$root"
# Libraries that include a folder they do not declare, or declare one they do not include.
bash "$root/scripts/check_dependencies.sh" "$root"
# Functions in src/ that nothing calls.
bash "$root/scripts/check_unused_functions.sh" "$root"
stage_done "source checks"

# The services the tests need, stopped and removed on exit whatever the outcome.
source "$root/scripts/services/all.bash"
start_test_services
stage_done "services"

(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 300)
stage_done "the suite"

if [ "$sanitized" != 0 ]; then
  echo "== the suite again under AddressSanitizer and UndefinedBehaviorSanitizer"
  export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  (cd "$sanitized_build" && ctest --output-on-failure -j "$(nproc)" --timeout 600)
  stage_done "the sanitized suite"
  # Tasks that outlive what they touch show at the end of a process, and only when a delivery or
  # connection happens to be under way then: the tests that leave most of them (the realtime
  # mesh, MQTT and WebSocket ones) run twice more, each run a process of its own.
  echo "== the realtime, MQTT and WebSocket tests twice more under the sanitizers"
  (cd "$sanitized_build" &&
    ctest --output-on-failure -j "$(nproc)" --timeout 600 --repeat until-fail:2 \
      -L '^(realtime|mqtt|mqtt_proxy|websocket)$' &&
    ctest --output-on-failure -j "$(nproc)" --timeout 600 --repeat until-fail:2 \
      -R '^WsPublishAction\.')
  unset ASAN_OPTIONS UBSAN_OPTIONS
  stage_done "the exit checks"
fi

# jq 1.7.1's own test file through the jq library: every test of it outside those the script
# counts apart must pass (it needs ../shared/peers/jq/, which CI has).
bash "$root/scripts/jq_conformance.sh"
stage_done "jq conformance"

# The Eclipse Paho MQTT interoperability client tests against the broker and the proxy, with their
# count per target (they need ../shared/peers/paho/, which CI has).
bash "$root/scripts/paho_interop.sh"
stage_done "Paho interoperability"

# Every fuzz target for a short while from its seeds, so that a parser regression shows up.
bash "$root/scripts/fuzz.sh" --ci
stage_done "fuzz"
