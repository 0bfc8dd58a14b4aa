#!/usr/bin/env bash
# Whole program: the update library cannot be written (a plain file stands
# where its folder under the temporary folder would go). The first device
# page must show why in a dialog, and the program ends with 1 once the user
# has closed it.
#
#   updater_load_failure.sh PROGRAM ARTEFACT_DIR
set -euo pipefail

source "$(dirname "$0")/window_lib.sh" "$0" "$@"

export TERVANE_SIMULATE="xbox_black;plug=1500"
test_environment

# The library files go into tervane-<uid> under the temporary folder; a plain
# file there cannot become that folder.
mkdir -p "$out/tmp"
: >"$out/tmp/tervane-$(id -u)"
TMPDIR="$out/tmp" start_program

# Waits (bounded) for a visible window whose name matches; its id goes into
# `found`. The program must stay alive meanwhile.
wait_window() {
  local name=$1 limit=$2 what=$3
  local deadline=$(($(now) + limit * 1000000000))
  found=""
  while [[ -z "$found" ]]; do
    found=$(xdotool search --onlyvisible --name "$name" 2>/dev/null | head -n 1 || true)
    kill -0 "$pid" 2>/dev/null || fail "the program ended before $what appeared"
    (($(now) < deadline)) || fail "no $what within $limit s"
    [[ -n "$found" ]] || sleep 0.05
  done
}

wait_state 30 "home screen" '"screen":"home"'
shot 01-home
# The body tile: its page loads the update library.
click_body_tile
wait_window '^Tervane Updater - error$' 20 "the error dialog"
did=$found
echo "error dialog $did"
import -window "$did" "$out/02-load-failure-dialog.png" || fail "screenshot of the dialog"
grep -q "Failed to create temporary DLL file at .*tervane-$(id -u)" "$log" ||
  fail "the reason is not on standard error"
# The program waits for the user to read it.
kill -0 "$pid" 2>/dev/null || fail "the program ended under its dialog"
xdotool windowfocus --sync "$did" key Escape
wait_program_end "closing the dialog"
[[ $status == 1 ]] || fail "exit code $status after the error dialog"
echo "PASS: home -> body -> error dialog (library not writable) -> closed (exit 1)"
