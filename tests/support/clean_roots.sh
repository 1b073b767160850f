#!/bin/sh
# Run by ctest before the first test and after the last: ends what a test of this
# build left behind. For each folder "corrivan-test-{tag}-{pid}-..."
# (tests/support/test_root.hpp) whose test process is gone, every process still
# naming the folder in its command line or its environment (an engine, a machine's
# QEMU) is killed and the folder removed. Folders of tests still running and of
# other checkouts are left alone.
#   clean_roots.sh TAG STAMP before   clears what earlier runs left, then marks the start
#   clean_roots.sh TAG STAMP after    clears the same, and fails when a test of this run
#                                     (a folder newer than the mark) left anything
set -u
tag=$1
stamp=$2
when=$3
left=0
for dir in "${TMPDIR:-/tmp}"/corrivan-test-"$tag"-* /dev/shm/corrivan-test-"$tag"-*; do
  [ -d "$dir" ] || continue
  rest=${dir##*/corrivan-test-"$tag"-}
  pid=${rest%%-*}
  if kill -0 "$pid" 2>/dev/null; then continue; fi
  killed=0
  for proc in /proc/[0-9]*; do
    p=${proc#/proc/}
    [ "$p" = "$$" ] && continue
    if { tr '\0' '\n' <"$proc/cmdline" | grep -qF "$dir"; } 2>/dev/null ||
      { tr '\0' '\n' <"$proc/environ" | grep -qF "$dir"; } 2>/dev/null; then
      kill -KILL "$p" 2>/dev/null && killed=$((killed + 1))
    fi
  done
  if [ "$when" = after ] && [ -e "$stamp" ] && [ "$dir" -nt "$stamp" ]; then
    left=$((left + 1))
    echo "a test (process $pid) left $dir behind, with $killed processes still running on it"
  else
    echo "removed $dir, left by an earlier run ($killed processes ended)"
  fi
  rm -rf "$dir"
done
if [ "$when" = before ]; then
  mkdir -p "$(dirname "$stamp")" && touch "$stamp"
fi
[ "$left" -eq 0 ]
