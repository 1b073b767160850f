#!/bin/sh
# Run by ctest before the first test and after the last: ends what a test of this
# build left behind. For each folder "corrivan-test-{tag}-{pid}-..."
# (tests/support/test_root.hpp) whose test process is gone, every process of this
# user still naming the folder in its command line or its environment (an engine, a
# machine's QEMU) is killed and the folder removed. Folders of tests still running,
# of other checkouts, names without a pid, and other users' processes are left alone.
#   clean_roots.sh TAG STAMP before   clears what earlier runs left, then marks the start
#   clean_roots.sh TAG STAMP after    clears the same, and fails when a test of this run
#                                     (a folder newer than the mark) left anything
set -u
tag=$1
stamp=$2
when=$3
left=0
uid=$(id -u)

# Whether the NUL-separated list in FILE (a command line, an environment) names the
# folder whose name PATTERN matches (a regular expression), itself or a path under it,
# rather than a longer name the folder's only begins.
names() {
  tr '\0' '\n' 2>/dev/null <"$1" | grep -qE "(^|[^A-Za-z0-9._-])$2([^A-Za-z0-9._-]|\$)"
}

for dir in "${TMPDIR:-/tmp}"/corrivan-test-"$tag"-* /dev/shm/corrivan-test-"$tag"-*; do
  [ -d "$dir" ] || continue
  rest=${dir##*/corrivan-test-"$tag"-}
  pid=${rest%%-*}
  case $pid in '' | 0* | *[!0-9]*) continue ;; esac
  if kill -0 "$pid" 2>/dev/null; then continue; fi
  killed=0
  pattern=$(printf '%s' "$dir" | sed 's/[][\\.*^$(){}?+|]/\\&/g')
  for proc in /proc/[0-9]*; do
    p=${proc#/proc/}
    [ "$p" = "$$" ] && continue
    names "$proc/cmdline" "$pattern" || names "$proc/environ" "$pattern" || continue
    [ "$(sed -n 's/^Uid:[[:space:]]*\([0-9]*\).*/\1/p' "$proc/status" 2>/dev/null)" = "$uid" ] || continue
    kill -KILL "$p" 2>/dev/null && killed=$((killed + 1))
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
