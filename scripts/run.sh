#!/usr/bin/env bash
# Sets up, builds and runs corvane. Arguments go to corvane (default: --help).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CORVANE_BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
if (($# == 0)); then set -- --help; fi
exec "$build/corvane" "$@"
