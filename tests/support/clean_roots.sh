#!/bin/sh
# Run by ctest after every test: ends what a crashed test of this build left behind.
# For each folder "corrivan-test-{tag}-{pid}-..." (tests/support/test_root.hpp) whose
# test process is gone, every process still naming the folder in its command line
# or its environment (an engine, a machine's QEMU) is killed and the folder removed.
# Folders of tests still running and of other checkouts are left alone.
set -u
tag=$1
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
  rm -rf "$dir"
  echo "removed $dir, left by test process $pid ($killed processes ended)"
done
exit 0
