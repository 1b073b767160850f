#!/bin/sh
# Runs a test program that opens windows on an X display no other test uses at the
# same time, so that input focus and frame counts depend on that test alone: a
# display of the pool ./test.sh starts when ctest hands one out (its "displays"
# resource), else an Xvfb of its own for this run, which serves only holders of its
# cookie. Without a session bus it starts one too. What it starts ends with it however
# it ends: killed, the kernel signals its bus, display and program (a parent-death
# signal), and its folder goes once it is gone.
set -u
case " $* " in
*" --gtest_list_tests "*) exec "$@" ;;  # listing the tests opens no window
esac
: "${GSK_RENDERER:=cairo}" "${NO_AT_BRIDGE:=1}" "${GTK_A11Y:=none}"
export GSK_RENDERER NO_AT_BRIDGE GTK_A11Y

# ctest writes the display it chose as "id:d{number},slots:1".
if [ -n "${CTEST_RESOURCE_GROUP_0_DISPLAYS:-}" ]; then
  id=${CTEST_RESOURCE_GROUP_0_DISPLAYS#id:d}
  export DISPLAY=":${id%%,*}"
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && exec "$@"
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/corrivan-display-XXXXXX") || exit 1
# The reader sees the pipe close when this script ends, however it ends; no child
# holds the pipe (each is started with 4>&-).
mkfifo "$dir/held"
(
  trap '' INT TERM HUP
  read -r _ <"$dir/held"
  rm -rf "$dir"
) </dev/null >/dev/null 2>&1 &
exec 4>"$dir/held"
bus=""
server=""
fail() {
  cat "$1" >&2
  exit 1
}

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  mkfifo "$dir/bus"
  setpriv --pdeathsig TERM dbus-daemon --session --nofork --print-address=3 \
    3>"$dir/bus" 4>&- </dev/null >/dev/null 2>"$dir/bus.log" &
  bus=$!
  read -r address <"$dir/bus"
  [ -n "${address:-}" ] || fail "$dir/bus.log"
  export DBUS_SESSION_BUS_ADDRESS="$address"
fi

if [ -z "${CTEST_RESOURCE_GROUP_0_DISPLAYS:-}" ]; then
  "$(dirname "$0")/xauth_cookie.sh" "$dir/xauthority" || exit 1
  export XAUTHORITY="$dir/xauthority"
  mkfifo "$dir/ready"
  # Xvfb picks a free display itself and writes its number once it accepts clients.
  setpriv --pdeathsig TERM Xvfb -displayfd 3 -auth "$XAUTHORITY" -noreset -screen 0 1600x1000x24 -nolisten tcp \
    3>"$dir/ready" 4>&- </dev/null >"$dir/xvfb.log" 2>&1 &
  server=$!
  read -r number <"$dir/ready"
  [ -n "${number:-}" ] || fail "$dir/xvfb.log"
  export DISPLAY=":$number"
fi

setpriv --pdeathsig KILL "$@" 4>&- &
child=$!
trap 'kill "$child" 2>/dev/null' INT TERM
wait "$child"
status=$?
# A signal interrupted the first wait; the second collects the program's end.
if kill -0 "$child" 2>/dev/null; then
  wait "$child"
  status=$?
fi
for pid in $server $bus; do
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
done
rm -rf "$dir"
exit "$status"
