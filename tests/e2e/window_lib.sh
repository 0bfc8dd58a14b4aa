# Helpers of the whole-program tests: tervane-updater in a virtual X display,
# driven as a user would. A test script starts with
#
#   source "$(dirname "$0")/window_lib.sh" "$0" PROGRAM ARTEFACT_DIR
#
# which runs the script again inside a fresh display and session bus (once;
# the window manager is absent on purpose, so the window's own hints are what
# the checks read) and sets program, out, state and log. It then exports
# TERVANE_SIMULATE and calls test_environment and start_program.
#
# The page pushes its state (screen, status, progress) to a file that only the
# tests ask for (TERVANE_PAGE_STATE_FILE); every wait is on that file or on the
# window, each with a limit.
program=$(realpath "$2")
out=$3
if [[ "${TERVANE_E2E_INNER:-}" != 1 ]]; then
  rm -rf "$out"
  mkdir -p "$out"
  export TERVANE_E2E_INNER=1
  exec xvfb-run -a -s "-screen 0 1024x768x24" dbus-launch --exit-with-session \
    bash "$1" "$program" "$out"
fi
state="$out/page-state.jsonl"
log="$out/program.log"

# The test environment, never set by the program: WebKit's sandbox cannot run
# as root in a container, and Xvfb has no GPU.
test_environment() {
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
  export LIBGL_ALWAYS_SOFTWARE=1
  export NO_COLOR=1
  export TERVANE_LOG=debug
  export TERVANE_PAGE_STATE_FILE="$state"
  # The update history goes with the test's other output, never to the
  # user's own.
  export XDG_DATA_HOME="$out/data"
  # So does the program's log file.
  export XDG_STATE_HOME="$out/state"
  : >"$state"
}

fail() {
  echo >&2
  echo "FAIL: $*" >&2
  # Only a window that is still there: given one that is gone, import waits
  # for a click to choose another.
  if [[ -n "${wid:-}" ]] && xwininfo -id "$wid" >/dev/null 2>&1; then
    timeout 10 import -window "$wid" "$out/failure.png" 2>/dev/null || true
  fi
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

# Starts the program and waits for its window (sets pid and wid).
start_program() {
  echo "starting $program"
  "$program" >"$log" 2>&1 &
  pid=$!
  local deadline=$(($(now) + 30 * 1000000000))
  wid=""
  while [[ -z "$wid" ]]; do
    wid=$(xdotool search --onlyvisible --name '^tervane-updater$' 2>/dev/null | head -n 1 || true)
    kill -0 "$pid" 2>/dev/null || fail "the program ended before its window appeared"
    (($(now) < deadline)) || fail "no window within 30 s"
    [[ -n "$wid" ]] || sleep 0.05
  done
  echo "window $wid"
}

# Waits up to 15 s for the program to end after WHAT and sets status to its
# exit code.
wait_program_end() {
  local what=$1
  local deadline=$(($(now) + 15 * 1000000000))
  while kill -0 "$pid" 2>/dev/null; do
    (($(now) < deadline)) || fail "the program did not end within 15 s of $what"
    sleep 0.05
  done
  set +e
  wait "$pid"
  status=$?
  set -e
}

# Closes the window with its close icon and checks the program ends with 0.
close_program() {
  click 782 13
  wait_program_end "closing its window"
  [[ $status == 0 ]] || fail "exit code $status after closing the window"
  grep -q "start-up failed" "$log" && fail "start-up failure reported"
  return 0
}

# Screen positions: the body tile is the left one of the two 166 x 159 tiles
# centred in the row below the title bar; Update (117 x 33) has its right edge
# 82 from the window's right edge, 36 above the status bar.
click_body_tile() { click 285 211; }
click_update() { click 660 286; }

# Starts the program and an update of the guitar body from its screen, up to
# UPDATING.
start_update_on_body() {
  start_program
  wait_state 30 "home screen" '"screen":"home"'
  click_body_tile
  wait_state 20 "CONNECTED" '"screen":"guitar_body_xb"' '"deviceState":"CONNECTED"'
  click_update
  wait_state 10 "UPDATING" '"deviceState":"UPDATING"'
}
