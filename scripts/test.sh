#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite, with the services the tests need.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CORVANE_BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"

# Services run from a private directory that the unprivileged service user can reach; they are
# stopped and removed whatever the outcome of the tests.
services=$(mktemp -d)
chmod 711 "$services"
cleanup() {
  bash "$root/scripts/services/postgres.sh" stop "$services/postgres" || true
  bash "$root/scripts/services/mariadb.sh" stop "$services/mariadb" || true
  rm -rf "$services"
}
trap cleanup EXIT
eval "$(bash "$root/scripts/services/postgres.sh" start "$services/postgres")"
eval "$(bash "$root/scripts/services/mariadb.sh" start "$services/mariadb")"
# Tests that need a service fail instead of skipping when this is set.
export CORVANE_TEST_SERVICES_REQUIRED=1

cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 300
