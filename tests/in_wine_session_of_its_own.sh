#!/bin/sh
# Runs a Windows program that shows windows under wine, with a virtual screen
# of its own. A wine session draws its windows through the display its
# desktop (wine's explorer) found when it came up: one begun by a test
# without a screen cannot show any. So this waits (up to a minute) for the
# session that earlier tests left to end, which it does a few seconds after
# its last program, and starts a new one on a screen of its own. Its ctest
# entry runs alone, so no other test begins one. Wine's menu builder, which
# every new session starts and which would bring the desktop up at the same
# moment as the program, is turned off: the program brings it up itself.
#   in_wine_session_of_its_own.sh WINESERVER XVFB_RUN PROGRAM [ARGS...]
wineserver=$1 xvfb_run=$2
shift 2
timeout 60 "$wineserver" -w || echo "the wine session of earlier tests did not end: going on" >&2
WINEDLLOVERRIDES="winemenubuilder.exe=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
export WINEDLLOVERRIDES
exec "$xvfb_run" -a -s "-screen 0 1024x768x24" "$@"
