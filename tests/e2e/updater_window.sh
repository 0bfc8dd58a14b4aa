#!/usr/bin/env bash
# Whole program, driven as a user would: tervane-updater in a virtual X
# display with a simulated Xbox guitar body, clicked through a complete update.
#
#   updater_window.sh PROGRAM ARTEFACT_DIR
#
# Screenshots of every step are kept in ARTEFACT_DIR with the program's output
# and the state lines (helpers: window_lib.sh).
set -euo pipefail

source "$(dirname "$0")/window_lib.sh" "$0" "$@"

# The chips appear 1.5 s after the monitor starts, so "NOT CONNECTED" stays on
# screen long enough to be seen; full-speed USB timing makes the update take a
# few seconds, as on real hardware. "sequential" shows only the first chip
# until it is flashed: with all three at once, the Xbox Blue and PS Black
# managers also claim the device (they share the 0351:0001 chip 0377), and
# whichever connects last becomes the device the update runs for.
export TERVANE_SIMULATE="xbox_black;plug=1500;latency=usb-fs;sequential"
test_environment

start_program

# The window: 800 x 405 inside, no frame, and not resizable (its size hints
# pin the minimum and the maximum to that size).
geometry=$(xwininfo -id "$wid")
grep -q "Width: 800$" <<<"$geometry" || fail "window width: $geometry"
grep -q "Height: 405$" <<<"$geometry" || fail "window height: $geometry"
hints=$(xprop -id "$wid" WM_NORMAL_HINTS _MOTIF_WM_HINTS WM_CLASS)
grep -q "minimum size: 800 by 405" <<<"$hints" || fail "minimum size hint: $hints"
grep -q "maximum size: 800 by 405" <<<"$hints" || fail "maximum size hint: $hints"
# Motif hints: flags 2 (decorations given), decorations 0 (none).
grep -Eq "_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0, 0x0" <<<"$hints" ||
  fail "decorations: $hints"

wait_state 30 "home screen" '"screen":"home"'
shot 01-home

click_body_tile
wait_state 10 "guitar body screen, not connected" '"screen":"guitar_body_xb"' \
  '"deviceState":"NOT CONNECTED"'
shot 02-not-connected

wait_state 20 "CONNECTED" '"screen":"guitar_body_xb"' '"deviceState":"CONNECTED"'
shot 03-connected

click_update
wait_state 10 "UPDATING" '"deviceState":"UPDATING"'
wait_state 60 "progress under way" '"deviceState":"UPDATING"' \
  '"progressState":([2-9][0-9]|1[0-9])(\.[0-9]+)?[,}]'
shot 04-updating

wait_state 120 "UPDATED at 100 percent" '"deviceState":"UPDATED"' '"progressState":100[,}]'
shot 05-complete

# The run left one line in the update history, written by the window's run.
python3 - "$XDG_DATA_HOME/tervane/history.jsonl" <<'PY' || fail "update history"
import json, sys
lines = open(sys.argv[1]).read().splitlines()
assert len(lines) == 1, f"{len(lines)} runs recorded"
run = json.loads(lines[0])
assert run["frontEnd"] == "tervane-updater", run
assert run["variant"] == "xbox_black" and run["result"] == 4, run
assert run["resultName"] == "UPDATE_RESULT_SUCCESS" and run["simulated"] is True, run
assert [c["outcome"] for c in run["chips"]] == ["updated"] * 3, run
assert run["start"] <= run["end"], run
PY

# Continue to Fret Neck Update: 196 x 33, where Update was, right-aligned.
click 620 286
wait_state 10 "fret-neck screen" '"screen":"guitar_neck_update_tip"'
shot 06-fret-neck

close_program
echo "PASS: home -> body -> NOT CONNECTED -> CONNECTED -> UPDATING -> COMPLETE -> fret neck -> closed (exit 0)"
echo "screenshots in $out"
