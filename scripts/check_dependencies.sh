#!/usr/bin/env bash
# Keeps the libraries' declared dependencies true to their sources: for each folder src/<folder>
# (built into corvane_<folder>), the folders its sources and headers include ("<folder>/..." or,
# since src/ is on the include path, <folder>/...) must come with the corvane_* targets in the DEPS of its corvane_library(...) in CMakeLists.txt,
# and each of those targets must be one it includes. Prints each folder included but not declared
# and each declared corvane_* dependency none of whose headers the folder includes, and exits 1
# when there is one; scripts/test.sh runs it before the services start.
#   scripts/check_dependencies.sh [CHECKOUT]
# The libraries link their DEPS publicly (cmake/CorvaneTargets.cmake), so a dependency's headers
# and objects come with it, and CMakeLists.txt is written that way: a library names the libraries
# it builds on and takes theirs along (corvane_program reaches corvane_templates through
# corvane_loading, and names only that). So a folder included counts as declared when a declared
# dependency brings it, however far down; a declared dependency counts as used only when the
# folder includes its headers itself.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
checkout=$(cd "${1:-$root}" && pwd)

exec /usr/bin/python3 - "$checkout" <<'EOF'
import os
import re
import sys

checkout = sys.argv[1]
src = os.path.join(checkout, "src")

with open(os.path.join(checkout, "CMakeLists.txt")) as f:
    cmake = re.sub(r"#[^\n]*", "", f.read())
declared = {}
for folder, body in re.findall(r"corvane_library\(\s*(\w+)(.*?)\)", cmake, re.S):
    words = body.split()
    deps = words[words.index("DEPS") + 1:] if "DEPS" in words else []
    declared[folder] = {d[len("corvane_"):] for d in deps if d.startswith("corvane_")}

def reached(folder, seen=None):
    """What corvane_<folder> brings along: its DEPS and theirs, all the way down."""
    seen = set() if seen is None else seen
    for other in declared.get(folder, ()):
        if other not in seen:
            seen.add(other)
            reached(other, seen)
    return seen


folders = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
# Quoted or in angle brackets: src/ is on the include path, so <core/log.hpp> reaches the folder
# as surely as "core/log.hpp" does (a system header's folder is no folder of src/ and is let be).
include = re.compile(r'^\s*#\s*include\s*["<]([^"<>/]+)/', re.M)
faults = []
for folder in folders:
    if folder not in declared:
        faults.append(f"src/{folder}: no corvane_library({folder} ...) in CMakeLists.txt")
        continue
    included = {}
    for directory, _, files in os.walk(os.path.join(src, folder)):
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp", ".h", ".ipp")):
                continue
            path = os.path.join(directory, name)
            with open(path, errors="replace") as f:
                for other in include.findall(f.read()):
                    if other != folder and other in folders:
                        included.setdefault(other, os.path.relpath(path, checkout))
    for other in sorted(set(included) - reached(folder)):
        faults.append(f"corvane_{folder} includes {other}/ ({included[other]}) "
                      f"without declaring corvane_{other}")
    for other in sorted(declared[folder] - set(included)):
        if other in folders:
            faults.append(f"corvane_{folder} declares corvane_{other} but includes none of its headers")

for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
EOF
