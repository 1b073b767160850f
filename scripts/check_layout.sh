#!/usr/bin/env bash
# Keeps the README's Layout section true: every source of src/ and daemon/ sits in a
# folder the Layout lists, and each `#include "..."` reaches only its own folder or
# one listed above it. Nothing includes src/app/ but src/main.cpp, and daemon/ takes
# from src/ only the pure core listed above src/asio/.
#   scripts/check_layout.sh [SOURCE_DIR]   prints each break and fails when there is one.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

[[ -f README.md ]] || { echo "check_layout: no README.md in $(pwd)" >&2; exit 2; }

# The folders in their order, as the Layout section lists them.
folders=$(awk '/^## /{inside = ($0 == "## Layout")} inside && match($0, /^- `(src|daemon)\/[^`]*\/`/) {
                 print substr($0, RSTART + 3, RLENGTH - 5) }' README.md)
[[ -n "$folders" ]] || { echo "check_layout: README.md lists no folders under ## Layout" >&2; exit 2; }

sources=$(find src daemon -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.inc' \) | LC_ALL=C sort)

# Each quoted include as "file<TAB>line<TAB>path".
includes=$(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' $sources |
           sed -E 's/^([^:]+):([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1\t\2\t\3/')

awk -F'\t' -v folders="$folders" -v sources="$sources" '
  BEGIN {
    n = split(folders, list, "\n")
    for (i = 1; i <= n; i++) { rank[list[i]] = i; if (list[i] == "src/asio") core_end = i }
    m = split(sources, files, "\n")
    for (i = 1; i <= m; i++) exists[files[i]] = 1
    roots["src/main.cpp"] = 1; roots["daemon/main.cpp"] = 1
    broken = 0
    for (i = 1; i <= m; i++)
      if (!(files[i] in roots) && folder_of(files[i]) == "") {
        print files[i] ": its folder is not in the README Layout"; broken++
      }
  }
  # The longest listed folder holding a path; "" when none does.
  function folder_of(path,   dir) {
    dir = path
    while (sub(/\/[^\/]*$/, "", dir)) if (dir in rank) return dir
    return ""
  }
  function directory(path) { sub(/\/[^\/]*$/, "", path); return path }
  {
    file = $1; line = $2; path = $3
    tree = substr(file, 1, index(file, "/") - 1)
    if ((tree "/" path) in exists) target = tree "/" path
    else if (("src/" path) in exists && tree == "daemon") target = "src/" path
    else if ((directory(file) "/" path) in exists) target = directory(file) "/" path
    else { print file ":" line ": includes \"" path "\", which is no source of src/ or daemon/"; broken++; next }

    to = folder_of(target)
    if (file in roots) next
    from = folder_of(file)
    if (to == "src/app" && from != "src/app") {
      print file ":" line ": includes \"" path "\": only src/main.cpp includes src/app/"; broken++
    } else if (rank[to] > rank[from]) {
      print file ":" line ": includes \"" path "\": " to "/ is listed below " from "/"; broken++
    } else if (tree == "daemon" && target ~ /^src\// && rank[to] >= core_end) {
      print file ":" line ": includes \"" path "\": the engine takes from src/ only the folders above src/asio/"; broken++
    }
  }
  END {
    if (broken) { print broken " include(s) or file(s) break the README Layout order"; exit 1 }
    print "Every include follows the README Layout order"
  }' <<<"$includes"
