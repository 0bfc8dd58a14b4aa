#!/usr/bin/env bash
# Whole program: the page cannot come back during an update (its process
# dies at every reload), then the system asks the window to close. Nothing
# may cut the flash.
#
#   updater_page_lost.sh PROGRAM ARTEFACT_DIR   (X_CLOSE_REQUEST: the helper)
#
# 1. Every WebKitWebProcess is killed as soon as it appears, until the
#    shell gives up on the page: the window shows the update as plain text.
# 2. A close request with no web view: the window asks in a native box;
#    "Keep updating" (Escape) keeps it open.
# 3. The update reaches the end: the last box says it is complete, the
#    history line says success, and the program ends once it is dismissed
#    (exit code 1: the page was lost).
set -euo pipefail

source "$(dirname "$0")/window_lib.sh" "$0" "$@"
close_request=${X_CLOSE_REQUEST:?the x_close_request helper}

# Slow enough that the update still runs after the reloads and the question.
export TERVANE_SIMULATE="xbox_blue;plug=500;latency=4000;sequential"
test_environment

web_processes() { { pgrep -P "$pid" -x WebKitWebProces || true; } | tr "\n" " "; }
# Waits for a log line (grep -F), with a limit in seconds.
wait_log() {
  local limit=$1 line=$2
  local deadline=$(($(now) + limit * 1000000000))
  until grep -qF -- "$line" "$log"; do
    kill -0 "$pid" 2>/dev/null || fail "the program ended while waiting for \"$line\""
    (($(now) < deadline)) || fail "no \"$line\" within ${limit}s"
    sleep 0.05
  done
}
# The first visible window with exactly this title.
wait_window() {
  local limit=$1 title=$2 found=""
  local deadline=$(($(now) + limit * 1000000000))
  while [[ -z $found ]]; do
    found=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n 1 || true)
    kill -0 "$pid" 2>/dev/null || fail "the program ended while waiting for the box \"$title\""
    (($(now) < deadline)) || fail "no box \"$title\" within ${limit}s"
    [[ -n $found ]] || sleep 0.1
  done
  echo "$found"
}

start_update_on_body
wait_state 60 "some progress" '"deviceState":"UPDATING"' '"progressState":([1-9]|[1-9][0-9])(\.[0-9]+)?[,}]'

# How long a process has run, in milliseconds (clock ticks of 10 ms).
age_ms() {
  local start up
  start=$(awk '{print $22}' "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  up=$(awk '{printf "%d", $1 * 100}' /proc/uptime)
  echo $(((up - start) * 10))
}

# Each new page process dies before its page can say it is ready (about 2 s
# after it starts here), but not in its first half second: a web process
# killed before it has handed the program its process id makes WebKit abort
# the program ("readPIDFromPeer: Unexpected short read from PID socket").
deadline=$(($(now) + 60 * 1000000000))
until grep -qF "the window shows the update's progress until it ends" "$log"; do
  for proc in $(web_processes); do
    (($(age_ms "$proc") >= 500)) && kill -KILL "$proc" 2>/dev/null || true
  done
  kill -0 "$pid" 2>/dev/null || fail "the program ended with its page's process"
  (($(now) < deadline)) || fail "the shell did not give up on the page within 60 s"
  sleep 0.02
done
grep -q "the page was loaded again 3 times" "$log" || fail "no log line for the last reload"
shot 01-plain-status

"$close_request" "$wid" || fail "the close request could not be sent"
box=$(wait_window 20 "Tervane Updater")
grep -q "close request during a firmware update: asking the user" "$log" ||
  fail "no log line for the native question"
timeout 10 import -window "$box" "$out/02-native-question.png" || true
xdotool windowfocus --sync "$box" key Escape
wait_log 10 "the user keeps the window open until the update ends"

wait_log 240 "firmware update ended without a page"
grep -F "firmware update ended without a page" "$log" | grep -q "is complete" ||
  fail "the update did not end complete"
last=$(wait_window 20 "Tervane Updater - error")
timeout 10 import -window "$last" "$out/03-outcome.png" || true
python3 - "$XDG_DATA_HOME/tervane/history.jsonl" <<'PY' || fail "update history"
import json, sys
lines = open(sys.argv[1]).read().splitlines()
assert len(lines) == 1, f"{len(lines)} runs recorded"
run = json.loads(lines[0])
assert run["variant"] == "xbox_blue" and run["resultName"] == "UPDATE_RESULT_SUCCESS", run
PY
xdotool windowfocus --sync "$last" key Return
wait_program_end "the last box"
[[ $status == 1 ]] || fail "exit code $status after the last box (1: the page was lost)"
echo "PASS: page process killed at every reload mid-flash -> plain status -> close with no web view -> native question, kept -> complete, history SUCCESS -> exit 1"
