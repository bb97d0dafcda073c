#!/usr/bin/env bash
# Keeps src/ free of functions nothing calls: every function universal-ctags finds defined or
# declared in src/ must be named somewhere other than its own definitions and declarations, in
# src/, tests/, bench/ or fuzz/ (comments do not count; string literals do, for names looked up
# at run time). Overrides are let be (the base class names them), and so are lambdas, operators
# and destructors. A name shared by two functions counts as used when either is, so the check
# misses some dead functions but never flags a live one. Prints each unused function and exits 1
# when there is one; `--tests-only` also lists (without failing) the functions only tests name.
# scripts/test.sh runs it before the services start.
#   scripts/check_unused_functions.sh [CHECKOUT] [--tests-only]
set -euo pipefail
checkout=""
tests_only=0
while (($#)); do
  case "$1" in
    --tests-only) tests_only=1; shift ;;
    -*) echo "usage: check_unused_functions.sh [CHECKOUT] [--tests-only]" >&2; exit 2 ;;
    *) checkout=$1; shift ;;
  esac
done
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
checkout=$(cd "${checkout:-$root}" && pwd)

source "$root/scripts/packages.sh"
need_universal_ctags "unused functions"

cd "$checkout"
exec /usr/bin/python3 - "$tests_only" <<'PY'
import collections
import json
import os
import re
import subprocess
import sys

tests_only = sys.argv[1] == "1"
suffixes = (".cpp", ".hpp", ".h", ".cc", ".inc", ".ipp")
files = []
for top in ("src", "tests", "bench", "fuzz"):
    for base, _, names in os.walk(top):
        files += [os.path.join(base, n) for n in names if n.endswith(suffixes)]
files.sort()
sources = [f for f in files if f.startswith("src/")]
if not sources:
    sys.exit("check_unused_functions: no sources under src/")

tagged = subprocess.run(
    ["ctags", "--output-format=json", "--languages=C++", "--langmap=C++:+.hpp.inc.ipp",
     "--kinds-C++=fp", "--fields=+nKSE", "-f", "-", *sources],
    capture_output=True, text=True, check=True).stdout
own_lines = collections.defaultdict(collections.Counter)  # name -> (file, line) -> tags there
first = {}
for row in tagged.splitlines():
    tag = json.loads(row)
    if tag.get("_type") != "tag":
        continue
    name = tag["name"]
    if "anonymous" in tag.get("extras", "") or re.search(r"\boverride\b", tag.get("pattern", "")):
        continue
    if name.startswith(("operator", "~")) or name == "main":
        continue
    own_lines[name][(tag["path"], tag["line"])] += 1
    first.setdefault(name, f'{tag["path"]}:{tag["line"]}')

# Comments become blanks (lines kept); string literals stay, so "//" inside one is no comment.
comment = re.compile(r'"(?:\\.|[^"\\\n])*"|//[^\n]*|/\*.*?\*/', re.S)
def blank(match):
    text = match.group(0)
    return text if text.startswith('"') else re.sub(r"[^\n]", " ", text)

uses = collections.defaultdict(lambda: [0, 0])  # name -> [outside tests/, in tests/]
identifier = re.compile(r"[A-Za-z_]\w*")
for path in files:
    with open(path, encoding="utf-8", errors="replace") as f:
        text = comment.sub(blank, f.read())
    side = 1 if path.startswith("tests/") else 0
    for number, line in enumerate(text.split("\n"), 1):
        counts = collections.Counter(w for w in identifier.findall(line) if w in own_lines)
        for name, count in counts.items():
            count -= own_lines[name][(path, number)]
            if count > 0:
                uses[name][side] += count

unused = sorted(first[n] + " " + n for n in own_lines if uses[n] == [0, 0])
for entry in unused:
    print("unused function:", entry)
if tests_only:
    for entry in sorted(first[n] + " " + n for n in own_lines if uses[n][0] == 0 and uses[n][1]):
        print("named only by tests:", entry)
sys.exit(1 if unused else 0)
PY
