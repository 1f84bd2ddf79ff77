#!/bin/sh
# Runs a window test binary on a private X server (xvfb-run -a). Listing the
# tests needs no display. When no X server can be started here, the tests run
# with VQ_XVFB_UNAVAILABLE set and skip with that message.
case " $* " in *" --gtest_list_tests "*) exec "$@" ;; esac
screen="-screen 0 1600x1000x24 -nolisten tcp"
if command -v xvfb-run >/dev/null 2>&1 && xvfb-run -a -s "$screen" true >/dev/null 2>&1; then
  exec xvfb-run -a -s "$screen" "$@"
fi
VQ_XVFB_UNAVAILABLE="Xvfb cannot start here (xvfb-run missing or failing)" exec "$@"
