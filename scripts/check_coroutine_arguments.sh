#!/usr/bin/env bash
# Finds coroutine calls that hand a temporary to a reference parameter when the task is not
# awaited in the same expression. A task starts only when it is awaited, so in
#     auto op = send(socket, "text" + name);   // send(..., const std::string& text)
#     co_await std::move(op);
# the temporary is gone before `send` first reads it. `co_await send(socket, "text" + name)` is
# sound (the temporary lasts until the await ends), and so is a parameter taken by value.
#
# Uses clang-query 16 on the compile database of the build tree (the build writes it), over every
# source file of src/ that names a task type (tests hand tasks to runners that finish them within
# the expression). Prints each finding with its line and exits 1 when there is one; scripts/test.sh
# runs it after the builds. It runs one clang-query per processor, or CORVANE_JOBS of them when set
# (as scripts/build.sh takes its jobs).
#   scripts/check_coroutine_arguments.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${CORVANE_BUILD_DIR:-$root/build}}

source "$root/scripts/packages.sh"
install_missing "coroutine arguments" clang-16 clang-tools-16
query=/usr/lib/llvm-16/bin/clang-query

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The build's commands as clang 16 takes them: its name for the language version, no GCC
# precompiled header, and GCC 12's <expected> enabled (fuzz/CMakeLists.txt says why).
/usr/bin/python3 - "$build/compile_commands.json" "$work/compile_commands.json" <<'EOF'
import json, re, sys
entries = []
for entry in json.load(open(sys.argv[1])):
    command = entry.get("command")
    if not command:
        continue
    command = command.replace("-std=c++23", "-std=c++2b").replace("-std=gnu++23", "-std=gnu++2b")
    command = re.sub(r"-include \S+cmake_pch\.hxx", "", command)
    command = command.replace("-Winvalid-pch", "")
    command = "/usr/lib/llvm-16/bin/clang++ " + command.split(" ", 1)[1]
    command += " -w -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined"
    entries.append(dict(entry, command=command))
json.dump(entries, open(sys.argv[2], "w"))
EOF

# A temporary that is an argument of a call to one of our functions returning a task, that call
# not being under a co_await: bound to a reference parameter directly, or seen through a
# conversion (a string_view of a temporary string). A lambda without captures reads nothing of
# its closure object, so calling a temporary one is sound.
cat >"$work/query" <<'EOF'
set output diag
set bind-root false
let task callExpr(callee(functionDecl(returns(hasUnqualifiedDesugaredType(recordType(hasDeclaration(classTemplateSpecializationDecl(hasName("awaitable")))))), unless(isExpansionInSystemHeader()))), unless(hasAncestor(coawaitExpr())))
match materializeTemporaryExpr(anyOf(hasParent(task), hasParent(implicitCastExpr(hasParent(task))), hasParent(memberExpr(hasParent(cxxMemberCallExpr(hasParent(implicitCastExpr(hasParent(task)))))))), unless(has(lambdaExpr(unless(hasAnyCapture(lambdaCapture())))))).bind("temporary")
EOF

(cd "$root" && grep -rl --include="*.cpp" -e awaitable src) |
  while read -r file; do
    # Only files the build compiles.
    grep -q "\"$root/$file\"" "$work/compile_commands.json" && echo "$root/$file"
  done >"$work/files"

export query work
# A file clang cannot compile is a failure of the check, not a clean file.
check_one() {
  "$query" -p "$work" "$1" -f "$work/query" 2>&1 |
    grep -A1 -E '^/.*(: note: "temporary" binds here|: error: )' | grep -v '^--$' || true
}
export -f check_one
xargs -a "$work/files" -P "${CORVANE_JOBS:-$(nproc)}" -I{} bash -c 'check_one "$1"' _ {} >"$work/found"

if grep -q ': error: ' "$work/found"; then
  echo "coroutine arguments: clang 16 could not compile every file:"
  grep -A1 ': error: ' "$work/found" | head -n 40
  exit 1
fi
count=$(grep -c '"temporary" binds here' "$work/found" || true)
echo "coroutine arguments: $(wc -l <"$work/files") files checked, $count temporaries passed to tasks not awaited at once"
if [ "$count" != 0 ]; then
  sed 's/: note: "temporary" binds here//' "$work/found"
  exit 1
fi
