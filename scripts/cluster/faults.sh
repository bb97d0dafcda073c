#!/usr/bin/env bash
# Three `corvane server` nodes on one PostgreSQL, with the realtime mesh between them, under five
# faults: kill -9 of a node and its restart, a node paused (SIGSTOP) past its claims and the
# gossip interval, a node cut off from PostgreSQL, a node cut off from its mesh peers only, and a
# PostgreSQL restart. A scheduled interface, suspended runs, compare-and-set state writes and
# realtime messages run throughout, and the invariants are checked per fault (see docs/cluster.md).
#
#   scripts/cluster/faults.sh [--out DIR]      needs root; CORVANE_BIN (default build/corvane)
#
# The test network is built inside the machine and only there: one network namespace for
# PostgreSQL, one per node and one for the driver, joined by a bridge that lives in a namespace of
# its own, all on addresses of the benchmarking range 198.18.0.0/15. Nothing is added to the
# host's own interfaces, routes or packet filter; faults are nftables rules inside a node's
# namespace. Names carry this script's process id, so two runs never meet. Everything is torn
# down whatever the outcome; the nodes' logs and the results stay in --out (default: a fresh
# directory under /tmp, printed at the end).
#
# CLUSTER_LONG_PAUSE=1 adds one more fault after the others: a node paused for longer than the
# 300-second lease of a suspended run it is resuming (about six minutes more).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
here="$root/scripts/cluster"
corvane=${CORVANE_BIN:-$root/build/corvane}
out=""
while (($#)); do
  case "$1" in
    --out) out=${2:?--out needs a directory}; shift 2 ;;
    *) echo "usage: faults.sh [--out DIR]" >&2; exit 2 ;;
  esac
done

[ "$(id -u)" -eq 0 ] || { echo "faults.sh: needs root (network namespaces, nftables)" >&2; exit 2; }
for tool in ip nft unshare psql /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "faults.sh: $tool is missing (scripts/setup.sh --tests)" >&2; exit 2; }
done
[ -x "$corvane" ] || { echo "faults.sh: no corvane at $corvane (scripts/build.sh)" >&2; exit 2; }
/usr/bin/python3 -c 'import websockets' 2>/dev/null ||
  { echo "faults.sh: python3-websockets is missing (scripts/setup.sh --tests)" >&2; exit 2; }

tag="cxf$$"
switch="${tag}sw"
namespaces=("$switch")
# name address: the database, the nodes and the driver, on 198.18.0.0/24.
hosts=("pg 198.18.0.2" "n1 198.18.0.11" "n2 198.18.0.12" "n3 198.18.0.13" "cl 198.18.0.100")

[ -n "$out" ] || out=$(mktemp -d "/tmp/corvane-cluster-faults.XXXXXX")
mkdir -p "$out"
out=$(cd "$out" && pwd)
# The database runs as the unprivileged service user, who must reach its state directory.
work=$(mktemp -d "/tmp/corvane-cluster-work.XXXXXX")
chmod 711 "$work"

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  # The driver stops what it started; whatever is left (an aborted run) goes by its pid.
  for pidfile in "$work"/n*/pid; do
    [ -f "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = corvane ]; then
      kill -CONT "$pid" 2>/dev/null || true
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  if [ -d "$work/pg" ]; then
    ip netns exec "${tag}pg" bash "$root/scripts/services/postgres.sh" stop "$work/pg" || true
  fi
  for node in n1 n2 n3; do
    [ -f "$work/$node/log" ] && cp "$work/$node/log" "$out/$node.log"
  done
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
  echo "faults.sh: logs and results in $out"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The bridge, in a namespace of its own, and one veth pair per host.
ip netns add "$switch"
ip -n "$switch" link add br0 type bridge
ip -n "$switch" link set br0 up
for entry in "${hosts[@]}"; do
  read -r name address <<<"$entry"
  ns="${tag}${name}"
  ip netns add "$ns"
  namespaces+=("$ns")
  ip -n "$switch" link add "$name" type veth peer name eth0 netns "$ns"
  ip -n "$switch" link set "$name" master br0 up
  ip -n "$ns" addr add "$address/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" link set lo up
done

# PostgreSQL in its namespace, on its address.
exports=$(CORVANE_PG_LISTEN=198.18.0.2 ip netns exec "${tag}pg" \
  bash "$root/scripts/services/postgres.sh" start "$work/pg")
eval "$exports"
db_url=$CORVANE_TEST_PG_URL

# One configuration directory, settings file and log per node.
token=$(openssl rand -hex 16)
for entry in "${hosts[@]:1:3}"; do
  read -r name address <<<"$entry"
  mkdir -p "$work/$name/configs"
  cp "$here/cluster.yaml" "$work/$name/configs/cluster.yaml"
  peers=""
  for other in "${hosts[@]:1:3}"; do
    read -r other_name other_address <<<"$other"
    [ "$other_name" = "$name" ] && continue
    peers+="${peers:+,}$other_address:4111"
  done
  # Short gossip and discovery pauses (their floor is 2 s), so that a healed node is found
  # again within seconds; long delays suspend at once.
  cat >"$work/$name/env" <<ENV
PATH=/usr/sbin:/usr/bin:/sbin:/bin
HOME=$work/$name
MONGOC_DISABLE_SHM=1
CORVANE__DATABASE_URL=$db_url
CORVANE__CLUSTERED=true
CORVANE__MAX_DELAY_SECS=1
CORVANE__WS_MESH_TOKEN=$token
CORVANE__WS_MESH_PEERS=$peers
CORVANE__WS_MESH_SELF=$address:4111
CORVANE__WS_MESH_GOSSIP_SECS=2
CORVANE__WS_MESH_REFRESH_SECS=2
CLUSTER_DB_URL=$db_url
CLUSTER_NODE=$name
ENV
done

ip netns exec "${tag}cl" /usr/bin/python3 "$here/driver.py" \
  --tag "$tag" --work "$work" --out "$out" --corvane "$corvane" --db-url "$db_url" \
  --postgres-script "$root/scripts/services/postgres.sh" ${CLUSTER_LONG_PAUSE:+--long-pause}
