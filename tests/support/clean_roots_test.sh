#!/usr/bin/env bash
# The clean-up step (clean_roots.sh) ends only what tests of its own build left: a
# process of this user naming a root whose test is gone ends with the root; another
# user's process naming it, a live root's process, and a process naming a longer
# name the dead root's name only begins, all keep running. Run on roots of a tag of
# its own in a folder of its own, so no other test's roots are touched.
#   clean_roots_test.sh
set -u
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/corrivan-clean-check.XXXXXX")
tag=check$$
. "$here/checks.sh" "$work"

# A pid that was this script's child and has ended.
sh -c : &
dead=$!
wait "$dead"

# Starts a process whose command line names ARG ($! is its pid), as USER when given.
naming() {
  local arg=$1 user=${2:-}
  if [[ -n $user ]]; then
    setpriv --reuid="$user" --regid="$user" --clear-groups bash -c 'exec -a "$0" sleep 600' "$arg" &
  else
    bash -c 'exec -a "$0" sleep 600' "$arg" &
  fi
  started+=($!)
}
# Runs the clean-up as the suite's first step does, on this script's tag and folder.
clean() {
  TMPDIR=$work "$here/clean_roots.sh" "$tag" "$work/stamp" before >"$work/clean.log" 2>&1 ||
    fail "clean_roots.sh failed: $(cat "$work/clean.log")"
}

# A dead test's root: this user's processes naming it in their command line or in
# their environment end, and the root goes.
root=$work/corrivan-test-$tag-$dead-engine-AbC123
mkdir "$root"
naming "$root/disk.qcow2"
by_arg=$!
CORRIVAN_TEST_ROOT=$root sleep 600 &
started+=($!)
by_env=$!
clean
running "$by_arg" && fail "a process naming a dead root in its command line still runs"
running "$by_env" && fail "a process naming a dead root in its environment still runs"
[[ -e $root ]] && fail "the dead root $root is still there"

# A dead test's root named by another user's process: that process is not this
# run's to end. Only root can start another user's process; any other user's
# clean-up could not end one either.
if [[ $(id -u) -eq 0 ]]; then
  root=$work/corrivan-test-$tag-$dead-vm-DeF456
  mkdir "$root"
  naming "$root/disk.qcow2" 65534
  other=$!
  clean
  running "$other" || fail "another user's process naming a dead root was ended"
else
  echo "as $(id -un), another user's process can neither be started nor ended: that case needs root"
fi

# A live test's root beside a folder with no pid in its name ("corrivan-test-{tag}-")
# and a dead root whose name the live one's only begins (pid 12 vs 123): the live
# root's process runs on and the live root stays.
live=$work/corrivan-test-$tag-$$-engine-GhI789
mkdir "$live" "$work/corrivan-test-$tag-"
naming "$live/disk.qcow2"
on_live=$!
clean
running "$on_live" || fail "a live root's process was ended beside a folder with no pid"
[[ -d $live ]] || fail "the live root was removed beside a folder with no pid"
[[ -d $work/corrivan-test-$tag- ]] || fail "a folder with no pid in its name was removed"

prefix=$work/corrivan-test-$tag-$dead
mkdir "$prefix"
naming "${prefix}0-engine-JkL012/disk.qcow2"
longer=$!
clean
running "$longer" || fail "a process naming ${prefix}0-... was ended with the dead root $prefix"
[[ -e $prefix ]] && fail "the dead root $prefix is still there"

finish
