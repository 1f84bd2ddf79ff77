#!/bin/sh
# Runs a command on a private X server of its own: under_xvfb.sh [-s WxHxD] cmd...
# Xvfb picks a free display itself (-displayfd) and says which once it
# answers, so two servers started at once never take the same number and the
# command never starts before its server is up. Listing a window test's tests
# needs no display. When no X server can be started here, the command runs
# with VQ_XVFB_UNAVAILABLE set and the window tests skip with that message.
case " $* " in *" --gtest_list_tests "*) exec "$@" ;; esac
size=1600x1000x24
if [ "$1" = "-s" ]; then size=$2; shift 2; fi
command -v Xvfb >/dev/null 2>&1 || { VQ_XVFB_UNAVAILABLE="Xvfb cannot start here (Xvfb missing)" exec "$@"; }
dir=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 "$size" -nolisten tcp 3>"$dir/display" 2>"$dir/log" &
xpid=$!
# However busy the machine: the server either says its display or ends.
while [ ! -s "$dir/display" ] && kill -0 "$xpid" 2>/dev/null; do sleep 0.1; done
n=$(cat "$dir/display")
if [ -z "$n" ]; then
  cat "$dir/log" >&2
  rm -rf "$dir"
  VQ_XVFB_UNAVAILABLE="Xvfb cannot start here (it ended before it answered)" exec "$@"
fi
rm -rf "$dir"
status=0
DISPLAY=":$n" "$@" || status=$?
kill "$xpid" 2>/dev/null
wait "$xpid" 2>/dev/null
exit $status
