#!/usr/bin/env bash
# Load test of the MCP endpoint with wrk: starts `corvane server` on a directory of 200 generated
# configurations, each offering one interface as a tool, and drives in the same run the HTTP route
# of one interface, tools/call of that same interface over /mcp, and tools/list.
#   scripts/load/mcp.sh [seconds] [connections] [threads]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
port=${CORVANE_LOAD_PORT:-4198}
configs=${CORVANE_LOAD_CONFIGS:-200}

# Every configuration: one tool with a fixed answer, on its own route.
mkdir "$work/configs"
for i in $(seq -f "%03g" 0 $((configs - 1))); do
  cat >"$work/configs/load_$i.yaml" <<YAML
name: load_$i
interfaces:
  quote_$i:
    method: GET
    route: /load/$i
    summary: Fixed quote number $i
    mcp: {enabled: true}
    actions:
      - name: Quote
        hide_metrics: true
        json_output: {item: $i, price: 1.5}
YAML
done

start_server "$port" --config-dir "$work/configs" --metrics-address off

target=$(printf "%03d" $((configs / 2)))
cat >"$work/call.lua" <<LUA
wrk.method = "POST"
wrk.body   = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"quote_$target","arguments":{}}}'
wrk.headers["Content-Type"] = "application/json"
LUA
cat >"$work/list.lua" <<'LUA'
wrk.method = "POST"
wrk.body   = '{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
wrk.headers["Content-Type"] = "application/json"
LUA

echo "== check"
curl -fs "http://127.0.0.1:$port/load/$target"; echo
curl -fs "http://127.0.0.1:$port/mcp" -d @<(sed -n "s/^wrk.body   = '\(.*\)'$/\1/p" "$work/call.lua"); echo
curl -fs "http://127.0.0.1:$port/mcp" -d '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' |
  grep -o '"name"' | wc -l | xargs echo "tools listed:"

run "GET interface route" "http://127.0.0.1:$port/load/$target"
run "POST /mcp tools/call" -s "$work/call.lua" "http://127.0.0.1:$port/mcp"
run "POST /mcp tools/list ($configs tools)" -s "$work/list.lua" "http://127.0.0.1:$port/mcp"
