#!/usr/bin/env bash
# Whole program: a close asked for by the system (what a window manager sends
# for Alt+F4) while an update runs. The page asks first and the update goes on
# to COMPLETE under the question, which then goes away; once the update is done
# the same request closes the window at once, exit code 0.
#
#   updater_close_request.sh PROGRAM ARTEFACT_DIR   (X_CLOSE_REQUEST: the helper)
set -euo pipefail

source "$(dirname "$0")/window_lib.sh" "$0" "$@"
close_request=${X_CLOSE_REQUEST:?the x_close_request helper}

export TERVANE_SIMULATE="xbox_black;plug=500;latency=usb-fs;sequential"
test_environment

start_update_on_body

"$close_request" "$wid" || fail "the close request could not be sent"
wait_state 10 "the page asks before closing" '"deviceState":"UPDATING"' '"closeConfirm":true'
# A later progress step under the question: the dialog has been drawn by then.
wait_state 20 "progress under the question" '"deviceState":"UPDATING"' '"closeConfirm":true'
shot 01-asked
kill -0 "$pid" 2>/dev/null || fail "the program ended on a close request during the update"
grep -q "close request: the page asks the user first" "$log" ||
  fail "no log line for the page's question"

# The update went on to the end; the question went with it.
wait_state 120 "UPDATED, the question gone" '"deviceState":"UPDATED"' '"progressState":100[,}]' \
  '"closeConfirm":false'
shot 02-complete

"$close_request" "$wid" || fail "the close request could not be sent"
wait_program_end "a close request after the update"
[[ $status == 0 ]] || fail "exit code $status after the close request"
echo "PASS: close request during UPDATING -> asked, update went on -> COMPLETE -> close request -> exit 0"
