#!/usr/bin/env bash
# A second tervane-updater under Wine beside a first window (a stand-in with
# the program's window class and the device lock, no web view): it restores
# the first and brings it forward, and ends with 0. Beside a first copy that
# hands the lock over (as the copy that starts the elevated one for the USB
# flags reset does), it waits for the lock and goes on starting; there is no
# WebView2 runtime here, so it then ends with its start-up failure (exit 1),
# after the message box that says so (read and answered No by the stand-in
# runtime library through rundll32).
#   wine_second_window.sh WINE_RUN PROGRAM.exe STANDIN.exe FAKE_RUNTIME.dll
set -euo pipefail
wine_run=$1 exe=$2 standin=$3 fake=$4

source "$(dirname "$0")/wine_server.sh"
in_own_display "$0" "$@"

work=$(mktemp -d)
standin_pid=""
program_pid=""
cleanup() {
  [[ -n $standin_pid ]] && kill "$standin_pid" 2>/dev/null || true
  [[ -n $program_pid ]] && kill "$program_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# A lock of this test's own (its own mutex name).
export TERVANE_LOCK_DIR=$work WINEDEBUG=-all NO_COLOR=1 TERVANE_LOG=info
"$wine_run" cmd /c exit >/dev/null 2>&1 || true
keep_wine_server_up

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out; do
    echo "--- $f" >&2
    cat "$f" >&2
  done
  exit 1
}

# Waits for the line $1 from the stand-in, as long as the stand-in runs (it
# says each thing as it happens; under qemu-i386 on a loaded machine that can
# take far longer than on a quiet one). The stand-in ends by itself after
# 300 s; $standin_pid may be gone already once it has said its last line.
wait_standin() {
  until grep -q "^$1" "$work/standin.out" 2>/dev/null; do
    if ! kill -0 "$standin_pid" 2>/dev/null; then
      grep -q "^$1" "$work/standin.out" 2>/dev/null && return
      fail "the stand-in ended without saying \"$1\""
    fi
    sleep 0.1
  done
}

start_standin() {
  "$wine_run" "$standin" "$@" >"$work/standin.out" 2>&1 &
  standin_pid=$!
  wait_standin ready
}

run_program() {
  set +e
  timeout 200 "$wine_run" "$exe" >"$work/program.out" 2>&1
  status=$?
  set -e
  sed -i 's/\r$//' "$work/program.out"
}

echo "1. a second window beside the first"
start_standin
run_program
[[ $status == 0 ]] || fail "the second window ended with $status, not 0"
grep -q "A window is already open: brought it forward" "$work/program.out" ||
  fail "the second window did not hand over to the first"
wait_standin restored
grep -q "^activated" "$work/standin.out" && echo "  (the first window was also activated)"
# It ends by itself once restored (killing the Wine wrapper would leave the
# Windows process, and its lock, behind).
wait "$standin_pid" 2>/dev/null || true
standin_pid=""

echo "2. the copy that the first one starts while handing the lock over"
# The stand-in ends once the program waits (after the elevation prompt the
# first copy ends at once; here Wine may take longer to start the program).
start_standin handover "$("$wine_run" winepath -w "$work/end" | tr -d '\r')"
# Bounded by the program's own life (timeout), however slow its start is.
timeout 200 "$wine_run" "$exe" >"$work/program.out" 2>&1 &
program_pid=$!
until grep -q "Waiting for the copy that started this one to hand over the devices" "$work/program.out"; do
  kill -0 "$program_pid" 2>/dev/null || fail "the program did not wait for the first copy"
  sleep 0.1
done
grep -q "start-up failed" "$work/program.out" && fail "the program went on while the first copy held the lock"
: >"$work/end"
set +e
reader=$("$wine_run" winepath -w "$fake" | tr -d '\r')
timeout 90 "$wine_run" rundll32 "$reader,readMessageBox" >"$work/box.out" 2>&1
wait "$program_pid"
status=$?
set -e
sed -i 's/\r$//' "$work/program.out"
wait_standin ending
grep -q "Took over the devices from the copy that started this one" "$work/program.out" ||
  fail "the program did not take the lock over"
grep -q "tervane-updater: start-up failed" "$work/program.out" ||
  fail "the program did not go on to start its window"
grep -qF "Tervane Updater cannot start: the Microsoft Edge WebView2 Runtime is not installed" "$work/box.out" ||
  fail "no message box said why the program cannot start"
# The program is ending: a copy started while the box is open may have the
# devices.
grep -qF "fake-webview: message box with the device lock free" "$work/box.out" ||
  fail "the device lock was still held while the box was open"
[[ $status == 1 ]] || fail "exit code $status after the start-up failure, not 1"
echo "PASS"
