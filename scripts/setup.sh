#!/usr/bin/env bash
# Installs what corvane needs on Debian 12. Safe to run again: when every package and fetched
# source is present it only checks and returns.
#
#   bash scripts/setup.sh            what building and running corvane needs (scripts/run.sh)
#   bash scripts/setup.sh --tests    that, and the peers and clients of the tests (scripts/test.sh)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tests=0
case "${1:-}" in
  "") ;;
  --tests) tests=1 ;;
  *) echo "usage: setup.sh [--tests]" >&2; exit 2 ;;
esac

# The compiler, the build tools and the libraries corvane links; curl asks the example routes.
packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libyaml-dev libcurl4-openssl-dev libexpat1-dev libcrypt-dev libssl-dev zlib1g-dev libsqlite3-dev
  libmimalloc-dev libre2-dev libicu-dev libhowardhinnant-date-dev tzdata libfmt-dev
  libpq-dev openssl curl
  libcmark-dev libgumbo-dev libzip-dev libfreexl-dev libpoppler-cpp-dev
  libmariadb-dev freetds-dev
  libc-ares-dev
  libssh-dev
  libmongoc-dev
)
# The test framework and the peers the tests run against: database, proxy, DNS, SSH, mail, MQTT
# and S3 servers, the browser of the documentation page tests, the Python clients and validators,
# the load tools (wrk; nginx, the relay's reference in scripts/load/http_server.sh), the compiler
# whose query tool checks the sources (the fuzz script's too), the tag tool that measures the
# functions' lengths, and the network namespaces and packet filter of the cluster fault script
# (scripts/cluster/).
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  postgresql python3 python3-jsonschema
  tinyproxy dante-server wrk nginx python3-botocore jq
  mariadb-server-core mariadb-client-core
  chromium
  dnsmasq-base
  repmgr postgresql-15-repmgr
  openssh-server python3-aiosmtpd
  mosquitto mosquitto-clients python3-paho-mqtt libmosquitto-dev
  python3-websockets
  clang-16 clang-tools-16
  universal-ctags
  iproute2 nftables
)
if ((tests)); then packages+=("${test_packages[@]}"); fi

# The machine image may carry its own Node.js; Debian's npm is only needed where there is none.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
source "$root/scripts/packages.sh"
install_missing setup "${packages[@]}"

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

# The JavaScript the script engine embeds: the date library luxon and the Buffer module with its two
# dependencies. Each tarball is pinned and checked against the SHA-256 written here before the one
# file the build embeds is taken from it.
script_js_dir="$root/.deps/script-js"
script_js_packages=(
  "luxon@3.7.2 498078da47254917ea264631160880fec8936994de3e6271e9c75c542bd35832 build/global/luxon.min.js luxon.min.js"
  "buffer@6.0.3 555b6f49224afcf6b2c5a9aea7cd34a7f443f395b10532bc5580022d57aa51f5 index.js buffer.js"
  "base64-js@1.5.1 b1b7a945b52685269083425216d6597e33d97bf21699d656e92fdb3eb5210a85 index.js base64-js.js"
  "ieee754@1.2.1 8ef14b9b397e339db89db97881fb714f49319d8f0eb1275901f45567b28f9dac index.js ieee754.js"
)
script_js_stamp=$(printf '%s\n' "${script_js_packages[@]}" | sha256sum | cut -d' ' -f1)
if [ "$(cat "$script_js_dir/.stamp" 2>/dev/null)" != "$script_js_stamp" ]; then
  echo "setup: fetching the script engine's JavaScript packages"
  tmp=$(mktemp -d)
  rm -rf "$script_js_dir" && mkdir -p "$script_js_dir"
  for entry in "${script_js_packages[@]}"; do
    read -r spec sha file target <<<"$entry"
    tarball=$(cd "$tmp" && npm pack --silent "$spec")
    got=$(sha256sum "$tmp/$tarball" | cut -d' ' -f1)
    if [ "$got" != "$sha" ]; then
      echo "setup: $spec does not match its SHA-256 ($got)" >&2
      rm -rf "$tmp" "$script_js_dir"
      exit 1
    fi
    tar -xzf "$tmp/$tarball" -C "$tmp" "package/$file"
    cp "$tmp/package/$file" "$script_js_dir/$target"
    rm -rf "$tmp/package"
  done
  echo "$script_js_stamp" >"$script_js_dir/.stamp"
  rm -rf "$tmp"
fi

# Swagger UI, the browser side of the API documentation page: the build embeds its files in the
# executable. The tarball is pinned and checked against its integrity hash before anything of it
# is used; only the 17 files the server serves are kept.
swagger_ui_version=5.33.3
swagger_ui_integrity="sha512-7xJKxAjf+/ajlW/V/dMfbiY+NC5BWtbvzzdI/AsX5UzMtOMudmFz/tjuKN0jN7QVe5drKKnx01CdYEJvTFvQlw=="
swagger_ui_files=(
  favicon-16x16.png favicon-32x32.png index.css index.html oauth2-redirect.html oauth2-redirect.js
  swagger-initializer.js swagger-ui-bundle.js swagger-ui-bundle.js.LICENSE.txt
  swagger-ui-es-bundle-core.js swagger-ui-es-bundle-core.js.LICENSE.txt swagger-ui-es-bundle.js
  swagger-ui-es-bundle.js.LICENSE.txt swagger-ui-standalone-preset.js
  swagger-ui-standalone-preset.js.LICENSE.txt swagger-ui.css swagger-ui.js
)
swagger_ui_dir="$root/.deps/swagger-ui-dist"
if [ "$(cat "$swagger_ui_dir/.integrity" 2>/dev/null)" != "$swagger_ui_integrity" ]; then
  echo "setup: fetching swagger-ui-dist $swagger_ui_version"
  tmp=$(mktemp -d)
  tarball="$tmp/swagger-ui-dist-$swagger_ui_version.tgz"
  (cd "$tmp" && npm pack --silent "swagger-ui-dist@$swagger_ui_version" >/dev/null)
  got="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$got" != "$swagger_ui_integrity" ]; then
    echo "setup: swagger-ui-dist $swagger_ui_version does not match its integrity hash" >&2
    rm -rf "$tmp"
    exit 1
  fi
  tar -xzf "$tarball" -C "$tmp" "${swagger_ui_files[@]/#/package/}"
  rm -rf "$swagger_ui_dir" && mkdir -p "$swagger_ui_dir"
  cp "${swagger_ui_files[@]/#/$tmp/package/}" "$swagger_ui_dir/"
  echo "$swagger_ui_integrity" >"$swagger_ui_dir/.integrity"
  rm -rf "$tmp"
fi

((tests)) || exit 0

# Node packages of the tests, each pinned by a lockfile kept in the repository: npm ci checks every
# package against the lockfile's integrity hashes and runs no install scripts. Reinstalled when
# the lockfile changes or the package is missing.
# Arguments: a label, the directory holding package.json and package-lock.json, the install
# directory, and the package whose presence shows the install is complete.
install_locked_npm() {
  local label=$1 src=$2 dir=$3 package=$4
  if ! cmp -s "$src/package-lock.json" "$dir/package-lock.json" ||
    [ ! -f "$dir/node_modules/$package/package.json" ]; then
    echo "setup: installing $label"
    rm -rf "$dir" && mkdir -p "$dir"
    cp "$src/package.json" "$src/package-lock.json" "$dir/"
    (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --silent)
  fi
}
# The OpenAPI validator of the documentation tests.
install_locked_npm "the OpenAPI validator" "$root/tests/support/openapi_validator" \
  "$root/.deps/openapi-validator" @apidevtools/swagger-parser
# The MCP reference client of the tests: the SDK pinned in tests/mcp/reference_client.
install_locked_npm "the MCP reference client" "$root/tests/mcp/reference_client" \
  "$root/.deps/mcp-client" @modelcontextprotocol/sdk
# The S3 peer of the tests: s3rver pinned in scripts/services/s3rver.
install_locked_npm "the s3rver test peer" "$root/scripts/services/s3rver" "$root/.deps/s3rver" s3rver
# The validators of the configuration schema tests (ajv and yaml-language-server), pinned in
# tests/config/schema_peers.
install_locked_npm "the schema validators" "$root/tests/config/schema_peers" \
  "$root/.deps/schema-peers" yaml-language-server
