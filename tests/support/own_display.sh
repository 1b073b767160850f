#!/bin/sh
# Runs a test program that opens windows on an X display no other test uses at the
# same time, so that input focus and frame counts depend on that test alone: a
# display of the pool ./test.sh starts when ctest hands one out (its "displays"
# resource), else an Xvfb of its own for this run.
set -u
case " $* " in
*" --gtest_list_tests "*) exec "$@" ;;  # listing the tests opens no window
esac
: "${GSK_RENDERER:=cairo}" "${NO_AT_BRIDGE:=1}" "${GTK_A11Y:=none}"
export GSK_RENDERER NO_AT_BRIDGE GTK_A11Y
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- "$0" "$@"
fi

# ctest writes the display it chose as "id:d{number},slots:1".
if [ -n "${CTEST_RESOURCE_GROUP_0_DISPLAYS:-}" ]; then
  id=${CTEST_RESOURCE_GROUP_0_DISPLAYS#id:d}
  export DISPLAY=":${id%%,*}"
  exec "$@"
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/corrivan-display-XXXXXX") || exit 1
mkfifo "$dir/ready"
# Xvfb picks a free display itself and writes its number once it accepts clients.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$dir/ready" >"$dir/xvfb.log" 2>&1 &
server=$!
read -r number <"$dir/ready"
if [ -z "${number:-}" ]; then
  cat "$dir/xvfb.log" >&2
  rm -rf "$dir"
  exit 1
fi
export DISPLAY=":$number"
"$@" &
child=$!
trap 'kill "$child" 2>/dev/null' INT TERM
wait "$child"
status=$?
# A signal interrupted the first wait; the second collects the program's end.
kill -0 "$child" 2>/dev/null && wait "$child" && status=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
rm -rf "$dir"
exit "$status"
