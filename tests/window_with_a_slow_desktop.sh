#!/bin/sh
# Runs the window test as in_wine_session_of_its_own.sh does, with the new
# wine session's desktop slow to come up: every explorer the session starts
# in its first seconds is held for 15 s, as a new session on a loaded machine
# may take. The program's windows must show all the same.
#   window_with_a_slow_desktop.sh WINESERVER XVFB_RUN PROGRAM [ARGS...]
here=$(dirname "$0")
hold_seconds=15
held=$(mktemp)
# The session of earlier tests ends first, so that only this one's explorers are held.
timeout 60 "$1" -w || echo "the wine session of earlier tests did not end: going on" >&2
(
  start=$(date +%s)
  first=
  while now=$(date +%s) && [ $((now - start)) -lt 60 ]; do
    [ -n "$first" ] && [ $((now - first)) -ge "$hold_seconds" ] && break
    # (The bracket keeps grep from finding itself.)
    for cmdline in $(grep -la 'explorer[.]exe' /proc/[0-9]*/cmdline 2>/dev/null); do
      p=${cmdline#/proc/}
      p=${p%/cmdline}
      grep -qx "$p" "$held" && continue
      tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" || continue
      kill -STOP "$p" && echo "$p" >>"$held" && first=${first:-$now}
    done
    sleep 0.02
  done
  echo "$(wc -l <"$held") explorer(s) held for $hold_seconds s" >&2
  for p in $(cat "$held"); do kill -CONT "$p"; done
) &
holder=$!
sh "$here/in_wine_session_of_its_own.sh" "$@"
rc=$?
kill "$holder" 2>/dev/null
# Never left held, when the program ended first.
for p in $(cat "$held"); do kill -CONT "$p" 2>/dev/null; done
rm -f "$held"
exit $rc
