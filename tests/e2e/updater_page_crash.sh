#!/usr/bin/env bash
# Whole program: the page's process dies during an update, and later hangs
# while a close is asked for. Nothing may cut the flash.
#
#   updater_page_crash.sh PROGRAM ARTEFACT_DIR   (X_CLOSE_REQUEST: the helper)
#
# 1. The WebKitWebProcess is killed during UPDATING (as the out-of-memory
#    killer would): the program stays, the page comes back on the device
#    screen showing UPDATING and its progress.
# 2. The new page's process is stopped (a hung page) and the system asks the
#    window to close: the page cannot answer, so the window asks itself in a
#    native box; "Keep updating" (Escape) keeps it open.
# 3. The page's process goes on: the update reaches COMPLETE, its history
#    line says success, the log file holds the run's lines, and the window
#    then closes at once (exit code 0).
set -euo pipefail

source "$(dirname "$0")/window_lib.sh" "$0" "$@"
close_request=${X_CLOSE_REQUEST:?the x_close_request helper}

# Four times as slow as a full-speed USB device, so the update still runs when
# the close is decided, on a quiet machine too.
export TERVANE_SIMULATE="xbox_blue;plug=500;latency=4000;sequential"
test_environment

# The page's processes: WebKit starts them as children of the program (a
# spare one may stand beside the page's, so all of them are acted on).
web_processes() { pgrep -P "$pid" -x WebKitWebProces | tr '\n' ' '; }

start_update_on_body
wait_state 60 "some progress" '"deviceState":"UPDATING"' '"progressState":([1-9]|[1-9][0-9])(\.[0-9]+)?[,}]'

first=$(web_processes)
[[ -n $first ]] || fail "no web process found"
kill -KILL $first
echo "  killed the page's processes $first"
# The new page starts at home, hears the update and goes to its screen.
wait_state 30 "the new page" '"screen":"home"'
wait_state 30 "the new page on the device screen" '"screen":"guitar_body_xb"' '"deviceState":"UPDATING"'
wait_state 30 "the new page's progress" '"deviceState":"UPDATING"' \
  '"progressState":([1-9]|[1-9][0-9])(\.[0-9]+)?[,}]'
shot 01-page-back
kill -0 "$pid" 2>/dev/null || fail "the program ended with its page's process"
grep -q "loading the page again" "$log" || fail "no log line for the reload"

second=$(web_processes)
[[ -n $second && $second != "$first" ]] || fail "no new web process"
kill -STOP $second
"$close_request" "$wid" || fail "the close request could not be sent"
deadline=$(($(now) + 20 * 1000000000))
box=""
while [[ -z $box ]]; do
  box=$(xdotool search --onlyvisible --name '^Tervane Updater$' 2>/dev/null | head -n 1 || true)
  kill -0 "$pid" 2>/dev/null || { kill -CONT $second; fail "the program ended on a close during the update"; }
  (($(now) < deadline)) || { kill -CONT $second; fail "no native question within 20 s"; }
  [[ -n $box ]] || sleep 0.1
done
grep -q "close request during a firmware update: asking the user" "$log" ||
  fail "no log line for the native question"
timeout 10 import -window "$box" "$out/02-native-question.png" || true
xdotool windowfocus --sync "$box" key Escape
kill -CONT $second

wait_state 240 "UPDATED at 100 percent" '"deviceState":"UPDATED"' '"progressState":100[,}]'
shot 03-complete
grep -q "the user keeps the window open until the update ends" "$log" ||
  fail "the native question was not answered Keep updating"
python3 - "$XDG_DATA_HOME/tervane/history.jsonl" <<'PY' || fail "update history"
import json, sys
lines = open(sys.argv[1]).read().splitlines()
assert len(lines) == 1, f"{len(lines)} runs recorded"
run = json.loads(lines[0])
assert run["variant"] == "xbox_blue" and run["resultName"] == "UPDATE_RESULT_SUCCESS", run
PY

# The log file a user can send holds the run: the reload, the question.
for line in "loading the page again" "close request during a firmware update: asking the user" \
  "the user keeps the window open until the update ends"; do
  grep -q "$line" "$XDG_STATE_HOME/tervane/tervane-updater.log" || fail "the log file lacks \"$line\""
done
grep -q " KVTApp: " "$XDG_STATE_HOME/tervane/tervane-updater.log" || fail "the log file lacks the library's lines"

# The update is over: the same request closes at once.
"$close_request" "$wid" || fail "the close request could not be sent"
wait_program_end "a close request after the update"
[[ $status == 0 ]] || fail "exit code $status after the close request"
echo "PASS: page process killed mid-flash -> page back at UPDATING -> hung page + close -> native question, kept -> COMPLETE, history SUCCESS -> exit 0"
