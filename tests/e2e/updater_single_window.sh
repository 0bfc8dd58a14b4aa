#!/usr/bin/env bash
# Whole program, real devices (none present): one window at a time. The first
# window holds the device lock; tervane-flash beside it is refused naming it;
# a second window brings the first forward (here: maps it again after it was
# unmapped, as no window manager runs) and ends with 0; once the first is
# killed, the lock is free. A window started while tervane-flash holds it
# says so in its dialog and ends with 5.
#
#   updater_single_window.sh PROGRAM ARTEFACT_DIR   (TERVANE_FLASH: tervane-flash)
set -euo pipefail

source "$(dirname "$0")/window_lib.sh" "$0" "$@"

flash=${TERVANE_FLASH:?the tervane-flash program}
test_environment
unset TERVANE_SIMULATE
# The lock in a folder of the test's own, away from any updater of the machine.
export TERVANE_LOCK_DIR="$out/lock"
mkdir -p "$TERVANE_LOCK_DIR"

start_program
first=$pid
first_wid=$wid
wait_state 30 "home screen" '"screen":"home"'

echo "tervane-flash beside the window"
set +e
"$flash" list --wait 0 >"$out/flash.out" 2>"$out/flash.err"
code=$?
set -e
[[ $code == 5 ]] || fail "tervane-flash list beside the window ended with $code, not 5"
expected="Another Tervane updater is running (tervane-updater, pid $first): close it first."
[[ "$(cat "$out/flash.err")" == "$expected" ]] || fail "tervane-flash said: $(cat "$out/flash.err")"

echo "a second window"
xdotool windowunmap --sync "$first_wid"
[[ -z "$(xdotool search --onlyvisible --name '^tervane-updater$' 2>/dev/null)" ]] ||
  fail "the first window is still visible after unmapping it"
set +e
timeout 30 "$program" >"$out/second.log" 2>&1
code=$?
set -e
[[ $code == 0 ]] || fail "the second window ended with $code, not 0: $(tail -n 5 "$out/second.log")"
grep -q "A window is already open: brought it forward" "$out/second.log" ||
  fail "the second window did not hand over: $(tail -n 5 "$out/second.log")"
deadline=$(($(now) + 10 * 1000000000))
until xdotool search --onlyvisible --name '^tervane-updater$' 2>/dev/null | grep -qx "$first_wid"; do
  (($(now) < deadline)) || fail "the first window did not come forward"
  sleep 0.05
done
grep -q "A second window was started: this one comes forward instead" "$log" ||
  fail "the first window did not hear of the second"
kill -0 "$first" 2>/dev/null || fail "the first window ended"

echo "the first window killed"
kill -KILL "$first"
wait "$first" 2>/dev/null || true
pid=""
set +e
"$flash" list --wait 0 >"$out/flash.out" 2>"$out/flash.err"
code=$?
set -e
[[ $code == 3 ]] || fail "after the window was killed, list ended with $code, not 3: $(cat "$out/flash.err")"

echo "a window while tervane-flash holds the devices"
# Simulated, but TERVANE_LOCK_DIR makes it take the lock as a real run does;
# it waits for a device that never comes.
"$flash" --simulate "xbox_black;plug=600000" flash --wait 100 >"$out/holder.out" 2>&1 &
holder=$!
deadline=$(($(now) + 30 * 1000000000))
until grep -q "^Waiting up to" "$out/holder.out"; do
  (($(now) < deadline)) || fail "tervane-flash did not start waiting"
  sleep 0.05
done
"$program" >"$log" 2>&1 &
pid=$!
deadline=$(($(now) + 30 * 1000000000))
did=""
until [[ -n "$did" ]]; do
  did=$(xdotool search --onlyvisible --name '^Tervane Updater - error$' 2>/dev/null | head -n 1 || true)
  kill -0 "$pid" 2>/dev/null || fail "the window ended without its dialog"
  (($(now) < deadline)) || fail "no dialog within 30 s"
  [[ -n "$did" ]] || sleep 0.05
done
import -window "$did" "$out/refused-dialog.png" || fail "screenshot of the dialog"
grep -qF "tervane-updater: Another Tervane updater is running (tervane-flash, pid $holder): close it first." "$log" ||
  fail "the reason is not on standard error"
xdotool windowfocus --sync "$did" key Escape
wait_program_end "closing the dialog"
[[ $status == 5 ]] || fail "exit code $status after the dialog, not 5"
kill -KILL "$holder"
wait "$holder" 2>/dev/null || true
echo "PASS: one window; tervane-flash refused beside it (exit 5); a second window raised the first (exit 0); a killed window freed the lock; a window beside tervane-flash refused in a dialog (exit 5)"
