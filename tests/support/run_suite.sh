#!/usr/bin/env bash
# Runs every test of a build, windows under Xvfb: ./test.sh after its build, and the
# Debian package build (debian/rules) with its own, so the two run the suite alike.
#   run_suite.sh BUILD_DIR [CTEST_ARGUMENTS...]   (e.g. -R Hardware: those tests only)
set -euo pipefail
build=$1
shift

export GSK_RENDERER=cairo
export NO_AT_BRIDGE=1
export GTK_A11Y=none
jobs=$(nproc)
(( jobs > 4 )) && jobs=4

# One X display per parallel test: ctest lends each test that opens windows a display
# of this pool for its run alone (its "displays" resource), so no test shares the
# input focus or the frame clock with a neighbour. Each Xvfb picks a free display
# and writes its number once it accepts clients. Only holders of the pool's cookie
# (XAUTHORITY) may connect, not any local user. A display outlives its tests' clients
# (-noreset): by default an X server resets when its last client goes, and a test
# connecting meanwhile is refused ("cannot open display").
pool=$(mktemp -d "${TMPDIR:-/tmp}/corrivan-displays-XXXXXX")
servers=()
cleanup() {
  (( ${#servers[@]} )) && { kill "${servers[@]}" 2>/dev/null || true; }
  (( ${#servers[@]} )) && { wait "${servers[@]}" 2>/dev/null || true; }  # not the watcher: it waits for this script
  rm -rf "$pool"
}
trap cleanup EXIT
# Killed (SIGKILL runs no trap), this script still takes the suite with it: a watcher
# sees the pipe close when the script ends, however it ends, and ends the suite's
# session and the displays (each also gets a parent-death signal) and removes the
# pool. No child holds the pipe (each is started with 4>&-).
mkfifo "$pool/held"
(
  trap '' INT TERM HUP
  read -r _ <"$pool/held" || true  # its end of file is the point
  [[ -s $pool/suite ]] && { kill -TERM -- "-$(<"$pool/suite")" 2>/dev/null || true; }
  rm -rf "$pool"
) </dev/null >/dev/null 2>&1 &
exec 4>"$pool/held"
"$(dirname "$0")/xauth_cookie.sh" "$pool/xauthority"
export XAUTHORITY="$pool/xauthority"
for ((i = 0; i < jobs; i++)); do
  mkfifo "$pool/ready-$i"
  setpriv --pdeathsig TERM Xvfb -displayfd 3 -auth "$XAUTHORITY" -noreset -screen 0 1600x1000x24 -nolisten tcp \
    3>"$pool/ready-$i" 4>&- </dev/null >"$pool/xvfb-$i.log" 2>&1 &
  servers+=($!)
done
displays=""
for ((i = 0; i < jobs; i++)); do
  read -r number <"$pool/ready-$i" || { cat "$pool/xvfb-$i.log" >&2; exit 1; }
  displays+="${displays:+,}{\"id\": \"d$number\", \"slots\": 1}"
done
echo "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"displays\": [$displays]}]}" >"$pool/displays.json"

# The tests run in a session of their own (its id in "suite"), which the watcher ends,
# and so does an interrupt: outside the terminal's process group, they don't get it.
setsid --wait sh -c 'echo $$ >"$1/suite" && shift && exec "$@"' sh "$pool" \
  dbus-run-session -- ctest --test-dir "$build" --output-on-failure -j "$jobs" \
  --resource-spec-file "$pool/displays.json" "$@" 4>&- &
suite=$!
end_suite() { kill -TERM -- "-$(<"$pool/suite")" 2>/dev/null || true; }
trap 'end_suite; exit 130' INT
trap 'end_suite; exit 143' TERM HUP
status=0
wait "$suite" || status=$?
exit $status
