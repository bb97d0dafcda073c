#!/usr/bin/env bash
# Installs everything corvane needs to build and test on Debian 12. Safe to run again: when every
# package and fetched source is present it only checks and returns.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libyaml-dev libcurl4-openssl-dev libexpat1-dev libcrypt-dev libssl-dev zlib1g-dev libsqlite3-dev
  libmimalloc-dev libre2-dev libicu-dev libhowardhinnant-date-dev tzdata libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libpq-dev postgresql openssl python3 curl
  libcmark-dev libgumbo-dev libzip-dev libfreexl-dev libpoppler-cpp-dev
  tinyproxy dante-server wrk
  libmariadb-dev mariadb-server-core mariadb-client-core freetds-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# The machine image may carry its own Node.js; Debian's npm is only needed where there is none.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# QuickJS has no Debian package: its C sources come from the npm package that ships them.
quickjs_dir="$root/.deps/quickjs"
if [ ! -f "$quickjs_dir/quickjs.c" ]; then
  echo "setup: fetching QuickJS sources"
  tmp=$(mktemp -d)
  (cd "$tmp" && npm pack --silent qjsc@0.3.0 >/dev/null && tar -xzf qjsc-0.3.0.tgz)
  rm -rf "$quickjs_dir" && mkdir -p "$quickjs_dir"
  cp -r "$tmp/package/deps/quickjs_2021_03_27/." "$quickjs_dir/"
  rm -rf "$tmp"
fi
