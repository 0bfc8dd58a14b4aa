#!/usr/bin/env bash
# Whole program through the kernel path: tervane-updater, with no simulation
# of its own, in a virtual X display, its HID devices from a umockdev testbed
# (devsim-umockdev: a simulated Xbox controller (black) in update mode as
# uhid-shaped hidraw nodes, hot-plugged through uevents). The program and
# WebKit's own processes run under the testbed's preload. Clicked through a
# complete update as a user would.
#
#   DEVSIM_UMOCKDEV=<devsim-umockdev> updater_umockdev.sh PROGRAM ARTEFACT_DIR
#
# Exit 77 (skipped, with the reason) where umockdev cannot run here.
# Screenshots of every step are kept in ARTEFACT_DIR with the program's
# output and the state lines (helpers: window_lib.sh).
set -euo pipefail

if [[ "${TERVANE_E2E_INNER:-}" != 1 ]]; then
  set +e
  why=$("$DEVSIM_UMOCKDEV" "2f24:0001:03b0" -- true 2>&1)
  [[ $? == 77 ]] && { echo "$why"; exit 77; }
  set -e
fi
source "$(dirname "$0")/window_lib.sh" "$0" "$@"

test_environment
# The testbed's chips are real devices to the window, which holds the device
# lock while it runs: in a folder of this test's own, away from the tests
# beside it and from any Tervane program on the machine.
export TERVANE_LOCK_DIR=$out/lock
mkdir -p "$TERVANE_LOCK_DIR"
# The program as the user starts it, inside the driver; the chips appear
# 1.5 s after the start, one after another.
updater=$program
program=$out/run-under-umockdev
cat >"$program" <<EOF
#!/bin/sh
exec "$DEVSIM_UMOCKDEV" "2f24:0001:03b0 0351:0001:0377 0351:0001:0064;sequential;plug=1500" -- "$updater"
EOF
chmod +x "$program"

start_program

wait_state 30 "home screen" '"screen":"home"'
click_body_tile
wait_state 20 "CONNECTED" '"screen":"guitar_body_xb"' '"deviceState":"CONNECTED"'
shot 01-connected

click_update
wait_state 10 "UPDATING" '"deviceState":"UPDATING"'
# Every read and write on a testbed node is a round trip to the testbed's
# thread: on a busy machine the Xbox Black's 547 blocks take long.
wait_state 240 "UPDATED at 100 percent" '"deviceState":"UPDATED"' '"progressState":100[,}]'
shot 02-complete

close_program
for chip in 03b0 0377 0064; do
  grep -q "^devsim-umockdev: chip $chip whole$" "$log" || fail "chip $chip does not hold its image"
done
echo "PASS: CONNECTED -> Update -> COMPLETE through hidraw nodes of a umockdev testbed -> closed (exit 0)"
echo "screenshots in $out"
