#!/usr/bin/env bash
# Whole program, driven as a user would: tervane-updater in a virtual X
# display with a simulated Xbox guitar body, clicked through a complete update.
#
#   updater_window.sh PROGRAM ARTEFACT_DIR [load-failure]
#
# With load-failure the update library cannot be written: the first device
# page must show why in a dialog, and the program ends with 1 once the user
# has closed it.
#
# The page pushes its state (screen, status, progress) to a file that only this
# test asks for (TERVANE_PAGE_STATE_FILE); every wait below is on that file or
# on the window, each with a limit. Screenshots of every step are kept in
# ARTEFACT_DIR with the program's output and the state lines.
set -euo pipefail

program=$(realpath "$1")
out=$2
mode=${3:-update}

if [[ "${TERVANE_E2E_INNER:-}" != 1 ]]; then
  rm -rf "$out"
  mkdir -p "$out"
  export TERVANE_E2E_INNER=1
  # A fresh display and session bus; the window manager is absent on purpose,
  # so the window's own hints are what the checks below read.
  exec xvfb-run -a -s "-screen 0 1024x768x24" dbus-launch --exit-with-session \
    bash "$0" "$program" "$out" "$mode"
fi

state="$out/page-state.jsonl"
log="$out/program.log"
: >"$state"

# The test environment, never set by the program: WebKit's sandbox cannot run
# as root in a container, and Xvfb has no GPU.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
export LIBGL_ALWAYS_SOFTWARE=1
export NO_COLOR=1
export TERVANE_LOG=debug
export TERVANE_PAGE_STATE_FILE="$state"
# The chips appear 1.5 s after the monitor starts, so "NOT CONNECTED" stays on
# screen long enough to be seen; full-speed USB timing makes the update take a
# few seconds, as on real hardware. "sequential" shows only the first chip
# until it is flashed: with all three at once, the Xbox Blue and PS Black
# managers also claim the device (they share the 0351:0001 chip 0377), and
# whichever connects last becomes the device the update runs for.
export TERVANE_SIMULATE="xbox_black;plug=1500;latency=usb-fs;sequential"

fail() {
  echo >&2
  echo "FAIL: $*" >&2
  [[ -n "${wid:-}" ]] && import -window "$wid" "$out/failure.png" 2>/dev/null || true
  echo "--- last page states:" >&2
  tail -n 5 "$state" >&2 || true
  echo "--- program output (tail):" >&2
  tail -n 20 "$log" >&2 || true
  [[ -n "${pid:-}" ]] && kill "$pid" 2>/dev/null || true
  exit 1
}

now() { date +%s%N; }

# Waits until a state line after the last one matched satisfies every pattern
# given (grep -E, all on the same line). Moves the cursor past that line.
cursor=0
wait_state() {
  local limit=$1 what=$2
  shift 2
  local deadline=$(($(now) + limit * 1000000000))
  while :; do
    local n=0 line
    while IFS= read -r line; do
      n=$((n + 1))
      ((n <= cursor)) && continue
      local all=1 p
      for p in "$@"; do
        grep -Eq -- "$p" <<<"$line" || { all=0; break; }
      done
      if ((all)); then
        cursor=$n
        echo "  state: $line"
        return 0
      fi
    done <"$state"
    kill -0 "$pid" 2>/dev/null || fail "the program ended while waiting for $what"
    (($(now) < deadline)) || fail "no $what within ${limit}s"
    sleep 0.05
  done
}

# The state is pushed before the page has painted it, so a screenshot is
# retaken until it holds still, is not blank, and differs from the previous
# step's. Screens that animate (the progress bar) keep the last one taken.
same() { [[ $(compare -metric AE "$1" "$2" null: 2>&1) == 0 ]]; }
blank() { [[ $(convert "$1" -format '%[fx:standard_deviation<0.02]' info:) == 1 ]]; }
previous=""
shot() {
  local file="$out/$1.png" next="$out/.next.png"
  local deadline=$(($(now) + 5 * 1000000000))
  import -window "$wid" "$file" || fail "screenshot $1"
  while :; do
    import -window "$wid" "$next" || fail "screenshot $1"
    if same "$next" "$file" && ! blank "$file" && { [[ -z $previous ]] || ! same "$file" "$previous"; }; then
      break
    fi
    mv "$next" "$file"
    if (($(now) >= deadline)); then
      echo "  (screenshot $1 did not settle within 5 s; kept the last one)"
      break
    fi
  done
  rm -f "$next"
  previous=$file
}
click() { xdotool mousemove --window "$wid" "$1" "$2" mousedown 1 mouseup 1; }

echo "starting $program"
if [[ $mode == load-failure ]]; then
  # The library files go into tervane-<uid> under the temporary folder; a
  # plain file there cannot become that folder.
  mkdir -p "$out/tmp"
  : >"$out/tmp/tervane-$(id -u)"
  TMPDIR="$out/tmp" "$program" >"$log" 2>&1 &
else
  "$program" >"$log" 2>&1 &
fi
pid=$!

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

wait_window '^tervane-updater$' 30 "its window"
wid=$found
echo "window $wid"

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

# Waits (bounded) for the program to end; sets status to its exit code.
wait_exit() {
  local deadline=$(($(now) + $1 * 1000000000))
  while kill -0 "$pid" 2>/dev/null; do
    (($(now) < deadline)) || fail "the program did not end within $1 s"
    sleep 0.05
  done
  set +e
  wait "$pid"
  status=$?
  set -e
}

if [[ $mode == load-failure ]]; then
  # The body tile: its page loads the update library.
  click 285 211
  wait_window '^Tervane Updater - error$' 20 "the error dialog"
  did=$found
  echo "error dialog $did"
  import -window "$did" "$out/02-load-failure-dialog.png" || fail "screenshot of the dialog"
  grep -q "Failed to create temporary DLL file at .*tervane-$(id -u)" "$log" ||
    fail "the reason is not on standard error"
  # The program waits for the user to read it.
  kill -0 "$pid" 2>/dev/null || fail "the program ended under its dialog"
  xdotool windowfocus --sync "$did" key Escape
  wait_exit 15
  [[ $status == 1 ]] || fail "exit code $status after the error dialog"
  echo "PASS: home -> body -> error dialog (library not writable) -> closed (exit 1)"
  exit 0
fi

# Home: the body tile is the left one of the two 166 x 159 tiles centred in
# the row below the title bar.
click 285 211
wait_state 10 "guitar body screen, not connected" '"screen":"guitar_body_xb"' \
  '"deviceState":"NOT CONNECTED"'
shot 02-not-connected

wait_state 20 "CONNECTED" '"screen":"guitar_body_xb"' '"deviceState":"CONNECTED"'
shot 03-connected

# Update: 117 x 33, its right edge 82 from the window's right edge, 36 above
# the status bar.
click 660 286
wait_state 10 "UPDATING" '"deviceState":"UPDATING"'
wait_state 60 "progress under way" '"deviceState":"UPDATING"' \
  '"progressState":([2-9][0-9]|1[0-9])(\.[0-9]+)?[,}]'
shot 04-updating

wait_state 120 "UPDATED at 100 percent" '"deviceState":"UPDATED"' '"progressState":100[,}]'
shot 05-complete

# Continue to Fret Neck Update: 196 x 33, where Update was, right-aligned.
click 620 286
wait_state 10 "fret-neck screen" '"screen":"guitar_neck_update_tip"'
shot 06-fret-neck

# The close icon at the right end of the title bar.
click 782 13
wait_exit 15
[[ $status == 0 ]] || fail "exit code $status after closing the window"
grep -q "start-up failed" "$log" && fail "start-up failure reported"
echo "PASS: home -> body -> NOT CONNECTED -> CONNECTED -> UPDATING -> COMPLETE -> fret neck -> closed (exit 0)"
echo "screenshots in $out"
