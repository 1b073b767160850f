#!/usr/bin/env bash
# scripts/check_layout.sh on small trees of its own: it passes one that keeps the
# order and fails, naming the line, each kind of break it is there to catch.
set -euo pipefail
check=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check_layout.sh
root=$(mktemp -d "${TMPDIR:-/tmp}/corrivan-layout-XXXXXX")
trap 'rm -rf "$root"' EXIT

# A tree of four folders in the order the README gives them.
make_tree() {
  rm -rf "$root/tree" && mkdir -p "$root/tree"/{src/low,src/asio,src/high,src/app,daemon/core}
  cd "$root/tree"
  printf '%s\n' '# T' '## Layout' '' \
    '- `src/low/` — first.' '- `src/asio/` — second.' '- `src/high/` — third.' \
    '- `src/app/` — the root.' '- `daemon/core/` — the engine.' '' '## Other' '- `src/high/` — not the map.' >README.md
  printf '#pragma once\n' >src/low/a.hpp
  printf '#pragma once\n#include "low/a.hpp"\n' >src/high/b.hpp
  printf '#include "high/b.hpp"\n' >src/app/root.cpp
  printf '#include "app/root.cpp"\n' >src/main.cpp
  printf '#include "low/a.hpp"\n#include "core/c.hpp"\n' >daemon/core/c.cpp
  printf '#pragma once\n' >daemon/core/c.hpp
}

failures=0
expect() {  # expect pass|fail TEXT: runs the check on the tree as it now is
  local want=$1 text=$2 out rc=0
  out=$("$check" "$root/tree" 2>&1) || rc=$?
  if [[ $want == pass && $rc -ne 0 ]] || [[ $want == fail && ( $rc -eq 0 || $out != *"$text"* ) ]]; then
    echo "FAILED: expected $want${text:+ naming \"$text\"}, got rc=$rc:"; echo "$out"; failures=$((failures + 1))
  fi
}

make_tree; expect pass ""
make_tree; printf '#include "high/b.hpp"\n' >>src/low/a.hpp
expect fail 'src/low/a.hpp:2: includes "high/b.hpp": src/high/ is listed below src/low/'
make_tree; printf '#include "app/root.cpp"\n' >>src/high/b.hpp
expect fail 'src/high/b.hpp:3: includes "app/root.cpp": only src/main.cpp includes src/app/'
make_tree; printf '#include "high/b.hpp"\n' >>daemon/core/c.cpp
expect fail 'daemon/core/c.cpp:3: includes "high/b.hpp": the engine takes from src/ only the folders above src/asio/'
make_tree; mkdir -p src/stray && printf '\n' >src/stray/d.cpp
expect fail 'src/stray/d.cpp: its folder is not in the README Layout'
make_tree; printf '#include "low/missing.hpp"\n' >>src/high/b.hpp
expect fail 'src/high/b.hpp:3: includes "low/missing.hpp", which is no source'

echo "check_layout: $failures of 6 cases went wrong"
exit $((failures > 0))
