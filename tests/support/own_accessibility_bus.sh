#!/bin/sh
# Runs a test program that reads its window over AT-SPI on a session bus of its own, so
# the accessibility bus it activates (at-spi2-core's) serves it alone and ends with it,
# then on a display of its own (own_display.sh).
set -u
case " $* " in
*" --gtest_list_tests "*) exec "$@" ;;
esac
GTK_A11Y=atspi
export GTK_A11Y
unset NO_AT_BRIDGE DBUS_SESSION_BUS_ADDRESS
exec dbus-run-session -- "$(dirname "$0")/own_display.sh" "$@"
