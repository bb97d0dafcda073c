#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite, with the services the tests need.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CORVANE_BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"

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
for name in postgres mariadb dns s3 sshd smtp; do
  started+=("$name")
  exports=$(bash "$root/scripts/services/$name.sh" start "$services/$name")
  eval "$exports"
done
# Tests that need a service fail instead of skipping when this is set.
export CORVANE_TEST_SERVICES_REQUIRED=1

cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 300
# Every fuzz target for a short while from its seeds, so that a parser regression shows up.
bash "$root/scripts/fuzz.sh" --ci
