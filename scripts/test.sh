#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite, with the services the tests need: once as built
# for use (build/) and, with CORVANE_TEST_SANITIZED=1, once more under AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/), where any report fails its test; the two trees then
# build side by side. The sanitized run is off by default until a whole sanitized run has passed
# and the time of both runs in CI has been measured.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CORVANE_BUILD_DIR:-$root/build}
sanitized_build=${CORVANE_SANITIZED_BUILD_DIR:-$root/build-asan}
sanitized=${CORVANE_TEST_SANITIZED:-0}
bash "$root/scripts/setup.sh"

if [ "$sanitized" = 0 ]; then
  bash "$root/scripts/build.sh"
else
  # Half of the compile jobs each; the sanitized tree's log is shown only when it fails.
  jobs=${CORVANE_JOBS:-$(nproc)}
  half=$(( (jobs + 1) / 2 ))
  sanitized_log=$(mktemp)
  CORVANE_JOBS=$half CORVANE_BUILD_DIR="$sanitized_build" \
    bash "$root/scripts/build.sh" -DCORVANE_SANITIZE=ON >"$sanitized_log" 2>&1 &
  sanitized_pid=$!
  plain_status=0
  CORVANE_JOBS=$half bash "$root/scripts/build.sh" || plain_status=$?
  sanitized_status=0
  wait "$sanitized_pid" || sanitized_status=$?
  if [ "$sanitized_status" -ne 0 ]; then
    cat "$sanitized_log"
    echo "test.sh: the sanitized build failed" >&2
  fi
  rm -f "$sanitized_log"
  [ "$plain_status" -eq 0 ] && [ "$sanitized_status" -eq 0 ] || exit 1
fi

# Services run from a private directory that the unprivileged service user can reach; they are
# stopped and removed whatever the outcome of the tests. Each is scripts/services/<name>.sh, whose
# start prints the exports the tests read.
services=$(mktemp -d)
chmod 711 "$services"
started=()
cleanup() {
  for name in "${started[@]}"; do
    bash "$root/scripts/services/$name.sh" stop "$services/$name" || true
  done
  rm -rf "$services"
}
trap cleanup EXIT
for name in postgres mariadb dns s3 sshd smtp mosquitto; do
  started+=("$name")
  exports=$(bash "$root/scripts/services/$name.sh" start "$services/$name")
  eval "$exports"
done
# Tests that need a service fail instead of skipping when this is set.
export CORVANE_TEST_SERVICES_REQUIRED=1
# The MongoDB client library sets up shared-memory counters in every process that links it, in
# /dev/shm/mongoc-<pid>; a test process killed on purpose leaves its file behind, and a later
# process given the same pid then warns on its standard error, which tests read. Nothing reads
# those counters.
export MONGOC_DISABLE_SHM=1

(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 300)

if [ "$sanitized" != 0 ]; then
  echo "== the suite again under AddressSanitizer and UndefinedBehaviorSanitizer"
  (cd "$sanitized_build" &&
    ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --output-on-failure -j "$(nproc)" --timeout 600)
fi

# Every fuzz target for a short while from its seeds, so that a parser regression shows up.
bash "$root/scripts/fuzz.sh" --ci
