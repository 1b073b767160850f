#!/usr/bin/env bash
# Runs every test of a build, windows under Xvfb: ./test.sh after its build, and the
# Debian package build (debian/rules) with its own, so the two run the suite alike.
#   run_suite.sh BUILD_DIR
set -euo pipefail
build=$1

export GSK_RENDERER=cairo
export NO_AT_BRIDGE=1
export GTK_A11Y=none
jobs=$(nproc)
(( jobs > 4 )) && jobs=4

# One X display per parallel test: ctest lends each test that opens windows a display
# of this pool for its run alone (its "displays" resource), so no test shares the
# input focus or the frame clock with a neighbour. Each Xvfb picks a free display
# and writes its number once it accepts clients. Only holders of the pool's cookie
# (XAUTHORITY) may connect, not any local user.
pool=$(mktemp -d "${TMPDIR:-/tmp}/corrivan-displays-XXXXXX")
servers=()
cleanup() {
  (( ${#servers[@]} )) && kill "${servers[@]}" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$pool"
}
trap cleanup EXIT
"$(dirname "$0")/xauth_cookie.sh" "$pool/xauthority"
export XAUTHORITY="$pool/xauthority"
for ((i = 0; i < jobs; i++)); do
  mkfifo "$pool/ready-$i"
  Xvfb -displayfd 3 -auth "$XAUTHORITY" -screen 0 1600x1000x24 -nolisten tcp 3>"$pool/ready-$i" >"$pool/xvfb-$i.log" 2>&1 &
  servers+=($!)
done
displays=""
for ((i = 0; i < jobs; i++)); do
  read -r number <"$pool/ready-$i" || { cat "$pool/xvfb-$i.log" >&2; exit 1; }
  displays+="${displays:+,}{\"id\": \"d$number\", \"slots\": 1}"
done
echo "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"displays\": [$displays]}]}" >"$pool/displays.json"

dbus-run-session -- ctest --test-dir "$build" --output-on-failure -j "$jobs" \
  --resource-spec-file "$pool/displays.json"
