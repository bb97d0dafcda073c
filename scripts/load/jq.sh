#!/usr/bin/env bash
# Our jq library beside Debian's jq 1.6 (apt-get install jq) on the same filters and inputs:
# a set of manual examples parsed and run as one program, group_by/map over 100,000 records,
# and path updates over them (jq 1.6 takes minutes per update run, so that row runs it
# `slow_runs` times, 1 unless given). Each row is the median of several runs in milliseconds; jq's
# figure is a whole process (start-up, parse, run), ours the library reading the same text.
#   bash scripts/load/jq.sh [runs] [slow_runs]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${CORVANE_BUILD_DIR:-$root/build}
runs=${1:-9}
slow_runs=${2:-1}
command -v jq >/dev/null || { echo "jq is not installed (apt-get install jq)" >&2; exit 1; }
cmake --build "$build" --target jq_bench -j"${CORVANE_JOBS:-3}" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Examples from jq's manual, each with its input, run together as one program.
cat > "$work/examples.jq" <<'JQ'
[ ({"foo": 42, "bar": "less interesting data"} | .foo),
  ([{"name":"JSON", "good":true}, {"name":"XML", "good":false}] | .[0]),
  ([1,2,3] | map(.+1)),
  ({"a": 1, "b": 2} | to_entries),
  ([{"key":"a", "value":1}, {"key":"b", "value":2}] | from_entries),
  ({"a": 1, "b": 2} | with_entries(.value += 1)),
  ([1,5,3,0,7] | map(select(. >= 2))),
  ([3,2,1] | sort),
  ([{"foo":4, "bar":10}, {"foo":3, "bar":100}, {"foo":2, "bar":1}] | sort_by(.foo)),
  ([{"foo":1, "bar":10}, {"foo":3, "bar":100}, {"foo":1, "bar":1}] | group_by(.foo)),
  ([1,2,5,3,5,3,1,3] | unique),
  ("test 123 abc" | [match("[a-z]+"; "g") | .string]),
  ("abc" | test("B"; "i")),
  ({"a":[1,2,{"b":3}]} | [paths]),
  ([1,[2]] | [leaf_paths]),
  ("a,b, cd, efg" | split(", ")),
  (["a","b,c,d","e"] | join(", ")),
  ([1,2,3,4] | reduce .[] as $x (0; . + $x)),
  ([1,2,3] | [limit(2; .[])]),
  ({"a":{"b":10}} | [.. | numbers]),
  ([[1,2],[3,4]] | flatten),
  ({"a":1,"b":2} | del(.a)),
  ({"a":"x"} | tojson | fromjson),
  ("1 2" | @base64 | @base64d),
  ([1,[2,{"a":3}]] | tostream) ]
JQ
echo 'null' > "$work/null.json"

# 100,000 records.
jq -n '[range(100000) | {id: ., k: "group\(. % 100)", v: (. % 997), tags: ["a", "b"]}]' > "$work/records.json"
echo 'group_by(.k) | map({k: .[0].k, n: length, total: (map(.v) | add)})' > "$work/group.jq"
echo '.[].v |= . + 1 | .[].tags[0] = "z" | map(select(.v > 500)) | length' > "$work/updates.jq"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
time_jq() {  # filter file, input file, runs
  for _ in $(seq "$3"); do
    local s e
    s=$(date +%s%N)
    jq -c -f "$1" "$2" >/dev/null
    e=$(date +%s%N)
    echo "scale=2; ($e - $s) / 1000000" | bc
  done | median
}

printf '%-40s %12s %12s\n' "row" "jq 1.6 (ms)" "ours (ms)"
for row in "manual examples:examples.jq:null.json" "group_by/map, 100,000 records:group.jq:records.json" \
           "path updates, 100,000 records:updates.jq:records.json"; do
  IFS=: read -r name filter input <<<"$row"
  n=$runs
  [[ $filter == updates.jq ]] && n=$slow_runs
  theirs=$(time_jq "$work/$filter" "$work/$input" "$n")
  ours=$("$build/jq_bench" "$work/$filter" "$work/$input" "$runs")
  printf '%-40s %12s %12s\n' "$name" "$theirs" "$ours"
done
