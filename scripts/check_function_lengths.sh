#!/usr/bin/env bash
# Keeps the functions of src/ short enough to read: none over 150 lines (a few long ones are let
# be, listed below), and the runs' main roads, whose guarding decisions must show at a glance, none
# over 80. Lengths are from the opening line of a definition to its closing brace, as
# universal-ctags finds them, in the sources and in the headers (inline and template bodies). Prints each function over its limit and exits 1 when there is one;
# scripts/test.sh runs it before the services start.
#   scripts/check_function_lengths.sh [CHECKOUT] [--allow NAME]...
# `--allow NAME` leaves one function of those held to 80 unchecked (for trying the script on a
# branch that has not shortened it yet); the limits themselves live here.
set -euo pipefail
checkout=""
allowed=()
while (($#)); do
  case "$1" in
    --allow)
      (($# >= 2)) || { echo "usage: check_function_lengths.sh [CHECKOUT] [--allow NAME]..." >&2; exit 2; }
      allowed+=("$2")
      shift 2
      ;;
    -*) echo "usage: check_function_lengths.sh [CHECKOUT] [--allow NAME]..." >&2; exit 2 ;;
    *) checkout=$1; shift ;;
  esac
done
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
checkout=$(cd "${checkout:-$root}" && pwd)

source "$root/scripts/packages.sh"
need_universal_ctags "function lengths"

# Functions let be over 150 lines, and those held to 80: "file name".
long_allowed=(
  "src/transform_formats/workbook.cpp read_xlsb"
  "src/jq/interpreter.cpp eval"
  "src/mqtt_proxy/connection.cpp handle_client_connection"
  "src/validation/test_run.cpp handle_test_run"
)
short_held=(
  "src/runners/interface_run.cpp interface_run"
  "src/runners/run_actions.cpp run_actions"
  "src/managed_api/request_handler.cpp handle_managed_request"
  "src/runners/fast_path.cpp run_fast_path"
  "src/runners/network_policy.cpp evaluate_network_policy"
  "src/templates/engine.cpp interpolate"
  "src/templates/filters.cpp apply_plain_filter"
  "src/http_server/interface_handler.cpp handle_interface_request"
  "src/mqtt_proxy/client_to_backend.cpp handle_publish"
)
for name in "${allowed[@]}"; do
  known=0
  for entry in "${short_held[@]}"; do [ "${entry#* }" = "$name" ] && known=1; done
  ((known)) || { echo "check_function_lengths: --allow $name: not a function held to 80 lines" >&2; exit 2; }
done

cd "$checkout"
mapfile -t files < <(find src \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.ipp' \) \
  -type f | LC_ALL=C sort)
((${#files[@]})) || { echo "check_function_lengths: no src/*.cpp under $checkout" >&2; exit 2; }

ctags --languages=C++ --langmap=C++:+.hpp.ipp --kinds-C++=f --fields=+nKe -o - "${files[@]}" \
  2>/dev/null |
  awk -F'\t' -v long="$(printf '%s\n' "${long_allowed[@]}")" \
    -v short="$(printf '%s\n' "${short_held[@]}")" \
    -v allowed="$(printf '%s\n' "${allowed[@]}")" '
    BEGIN {
      n = split(long, rows, "\n"); for (i = 1; i <= n; i++) if (rows[i] != "") is_long[rows[i]] = 1
      n = split(short, rows, "\n"); for (i = 1; i <= n; i++) if (rows[i] != "") is_short[rows[i]] = 1
      n = split(allowed, rows, "\n"); for (i = 1; i <= n; i++) if (rows[i] != "") is_allowed[rows[i]] = 1
      found = 0
    }
    {
      line = ""; end = ""
      for (i = 4; i <= NF; i++) {
        if ($i ~ /^line:/) line = substr($i, 6)
        if ($i ~ /^end:/) end = substr($i, 5)
      }
      if (line == "" || end == "") next
      length_ = end - line + 1
      key = $2 " " $1
      limit = 150
      if (key in is_long) next
      if (key in is_short) {
        if ($1 in is_allowed) next
        limit = 80
      }
      if (length_ > limit) {
        printf "%s:%s: %s is %d lines (at most %d)\n", $2, line, $1, length_, limit
        found = 1
      }
    }
    END { exit found }
  ' || { echo "check_function_lengths: functions over their length (split them into named steps)" >&2; exit 1; }
