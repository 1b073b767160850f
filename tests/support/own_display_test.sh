#!/usr/bin/env bash
# The window tests' displays: the one this test is given (by ./test.sh's pool, or
# own_display.sh's own Xvfb under a bare ctest) and the Xvfb own_display.sh starts
# for itself serve only clients holding their cookie; and when own_display.sh is
# killed (SIGKILL, with a session bus or starting its own), everything it started
# (bus, Xvfb, the test program) ends and its folder goes.
#   own_display.sh own_display_test.sh
set -u
here=$(cd "$(dirname "$0")" && pwd)

# Run on a display: whether a client with the environment's cookie connects, and one
# without any does not.
if [[ ${1:-} == probe ]]; then
  xdpyinfo >/dev/null 2>&1 || { echo "a client with XAUTHORITY=${XAUTHORITY:-} was refused by $DISPLAY"; exit 1; }
  if XAUTHORITY=/nonexistent HOME=/nonexistent xdpyinfo >/dev/null 2>&1; then
    echo "a client without a cookie connected to $DISPLAY"
    exit 1
  fi
  exit 0
fi
# Run by own_display.sh: says where it runs, then waits to be killed.
if [[ ${1:-} == hold ]]; then
  echo "$$ ${XAUTHORITY:-}" >"$2.part" && mv "$2.part" "$2"
  exec sleep 600
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/corrivan-display-check.XXXXXX")
. "$here/checks.sh" "$tmp"
# own_display.sh as a bare ctest runs it, with no display of a pool to use.
bare=(env -u CTEST_RESOURCE_GROUP_COUNT -u CTEST_RESOURCE_GROUP_0 -u CTEST_RESOURCE_GROUP_0_DISPLAYS)
out=$("$0" probe) || fail "the display this test was given: $out"
out=$("${bare[@]}" "$here/own_display.sh" "$0" probe) || fail "own_display.sh's own Xvfb: $out"

for road in "with a session bus" "without one"; do
  unset_bus=()
  [[ $road == "without one" ]] && unset_bus=(-u DBUS_SESSION_BUS_ADDRESS)
  said=$tmp/said-${road// /-}
  "${bare[@]}" "${unset_bus[@]}" "$here/own_display.sh" "$0" hold "$said" &
  runner=$!
  deadline=$((SECONDS + 120))
  while [[ ! -s $said ]] && running "$runner" && ((SECONDS < deadline)); do sleep 0.1; done
  if [[ ! -s $said ]]; then
    fail "$road: the program under own_display.sh did not start"
    kill -KILL "$runner" 2>/dev/null
    continue
  fi
  read -r program xauthority <"$said"
  end_and_expect_all_gone "$road, after own_display.sh was killed" KILL "$runner"
  deadline=$((SECONDS + 120))
  ((${#below[@]} >= 3)) || fail "$road: own_display.sh started only ${below[*]}"
  running "$program" && fail "$road: the test program still runs after own_display.sh was killed"
  if [[ $xauthority != */corrivan-display-*/xauthority ]]; then
    fail "$road: own_display.sh gave its Xvfb no cookie of its own (XAUTHORITY=$xauthority)"
    continue
  fi
  folder=$(dirname "$xauthority")
  while [[ -e $folder ]] && ((SECONDS < deadline)); do sleep 0.1; done
  [[ -e $folder ]] && fail "$road: own_display.sh's folder $folder is still there"
done

finish
