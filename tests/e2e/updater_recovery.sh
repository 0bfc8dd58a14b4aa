#!/usr/bin/env bash
# Whole program: an update that fails, and the second attempt after the user
# has unplugged and replugged the controller. tervane-updater in a virtual X
# display with a simulated Xbox guitar body whose first chip reports a wrong
# checksum once; the simulator then power-cycles the device (replug), as the
# user does after a failure.
#
#   updater_recovery.sh PROGRAM ARTEFACT_DIR
#
# Shows: CONNECTED, Update, UPDATE FAILED - PLEASE RECONNECT AND TRY AGAIN
# (status ERROR), the device back (CONNECTED replaces the failed status),
# Update, COMPLETE. Screenshots of every step are kept in ARTEFACT_DIR with
# the program's output and the state lines (helpers: window_lib.sh).
set -euo pipefail

source "$(dirname "$0")/window_lib.sh" "$0" "$@"

# The fault is on chip 03b0, which only xbox_black has, so no other variant's
# manager claims the device when it comes back. The device is away 4 s, long
# enough to see the failure on screen.
export TERVANE_SIMULATE="xbox_black;plug=1000;sequential;fault=03b0:checksum:40;replug=4000"
test_environment

start_program

wait_state 30 "home screen" '"screen":"home"'
click_body_tile
wait_state 20 "CONNECTED" '"screen":"guitar_body_xb"' '"deviceState":"CONNECTED"'
shot 01-connected

click_update
wait_state 10 "UPDATING" '"deviceState":"UPDATING"'
wait_state 60 "the failure" '"deviceState":"FAILED_DEVICE_DISCONNECTED"'
shot 02-update-failed

# The device comes back after the power cycle, in update mode for its
# unfinished chips.
wait_state 30 "CONNECTED after the replug" '"deviceState":"CONNECTED"'
shot 03-connected-again

click_update
wait_state 10 "UPDATING again" '"deviceState":"UPDATING"'
wait_state 120 "UPDATED at 100 percent" '"deviceState":"UPDATED"' '"progressState":100[,}]'
shot 04-complete
grep -q "Update failed with result code: 0" "$log" || fail "the failed run is not in the log"

close_program
echo "PASS: CONNECTED -> Update -> UPDATE FAILED (ERROR) -> replug -> CONNECTED -> Update -> COMPLETE -> closed (exit 0)"
echo "screenshots in $out"
