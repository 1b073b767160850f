#!/bin/sh
# Runs a test program that reads its window over AT-SPI on a session bus of its own, so
# the accessibility bus it activates (at-spi2-core's) serves it alone and ends with it,
# then on a display of its own (own_display.sh) that nothing else uses.
set -u
case " $* " in
*" --gtest_list_tests "*) exec "$@" ;;
esac
GTK_A11Y=atspi
export GTK_A11Y
# The accessibility bus writes its address on the display's root window, where it
# would outlast this run: the test gets a display of its own, not one of a pool.
unset NO_AT_BRIDGE DBUS_SESSION_BUS_ADDRESS CTEST_RESOURCE_GROUP_0_DISPLAYS
# Its socket goes under the runtime folder, the same path for every run without one:
# each run has its own, so runs side by side do not take each other's bus.
runtime=$(mktemp -d "${TMPDIR:-/tmp}/corrivan-a11y-XXXXXX") || exit 1
trap 'rm -rf "$runtime"' EXIT
trap 'exit 143' INT TERM HUP
XDG_RUNTIME_DIR=$runtime
export XDG_RUNTIME_DIR
dbus-run-session -- "$(dirname "$0")/own_display.sh" "$@"
