#!/usr/bin/env bash
# --json: every line each command writes to standard output parses as one
# JSON object, the last one is the result with the exit code the command
# returned, and messages stay on standard error. flash's lines tell its runs,
# their progress and outcomes in order.
#
#   json_output.sh TERVANE_FLASH
set -uo pipefail
flash=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_DATA_HOME=$scratch/data
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A history of one run and a line that is not one.
mkdir -p "$XDG_DATA_HOME/tervane"
printf '%s\n%s\n' \
  '{"start":"2026-01-01T00:00:00Z","end":"2026-01-01T00:00:05Z","variant":"ps_red","result":4}' \
  'not json' >"$XDG_DATA_HOME/tervane/history.jsonl"

# case EXIT TYPES... -- ARGS: TYPES are the "type" of each line, in order
# ("device*" for any number of device lines).
case_() {
  local expected_exit=$1 types=()
  shift
  while [ "$1" != "--" ]; do types+=("$1"); shift; done
  shift
  "$flash" "$@" >"$scratch/out" 2>"$scratch/err"
  local code=$?
  [ $code -eq "$expected_exit" ] || fail "$*: exit $code, not $expected_exit"
  python3 - "$scratch/out" "$code" "${types[@]}" <<'PY' || fail "$*: $(cat "$scratch/out")"
import json, re, sys
path, code, types = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
lines = open(path).read().splitlines()
objects = [json.loads(line) for line in lines]
assert all(isinstance(o, dict) for o in objects), "not one object per line"
seen = " ".join(o["type"] for o in objects)
assert re.fullmatch(" ".join(types), seen), f"types: {seen}"
assert objects[-1] == {"type": "result", "exitCode": code}, objects[-1]
for o in objects:
    if o["type"] == "device":
        assert set(o) == {"type", "variant", "name", "kind"}, o
    if o["type"] == "check":
        assert isinstance(o["accepted"], bool) and o["variant"], o
PY
}

case_ 0 device result -- --simulate ps_red --json list
case_ 3 result -- --simulate "ps_red;plug=600000" --json list --wait 0.5
grep -q "No device in update mode" "$scratch/err" || fail "list: message not on standard error"
case_ 0 '(check ){8}result' -- check --json
case_ 0 run result -- --json history
grep -q "not a run, skipped" "$scratch/err" || fail "history: warning not on standard error"
python3 -c 'import json,sys; r=json.loads(open(sys.argv[1]).readline()); assert r["variant"]=="ps_red" and r["result"]==4' \
  "$scratch/out" || fail "history: the run's fields"
# flash: statuses, the run's progress and its outcome, then the result.
# FLASH_CHECKS: Python conditions on `objects`, the lines as read.
flash_case() {
  local expected_exit=$1 label=$2
  shift 2
  local checks=()
  while [ "$1" != "--" ]; do checks+=("$1"); shift; done
  shift
  case_ "$expected_exit" '.*' -- --json "$@"
  python3 - "$scratch/out" "${checks[@]}" <<'PY' || fail "flash $label"
import json, sys
objects = [json.loads(line) for line in open(sys.argv[1]).read().splitlines()]
of = lambda t: [o for o in objects if o["type"] == t]
runs, outcomes, progress = of("flashing"), of("outcome"), of("progress")
for o in progress:
    assert set(o) == {"type", "percent", "chip", "chips", "blocksPerSecond", "secondsLeft",
                      "waitingForNextChip"}, o
    assert 0 <= o["percent"] <= 100 and 1 <= o["chip"] <= o["chips"], o
    assert o["secondsLeft"] is None or o["secondsLeft"] >= 0, o
for o in of("status"):
    assert set(o) == {"type", "variant", "status"} and o["status"], o
# Each run: its flashing line, then its outcome; progress only between them,
# never going back.
types = [o["type"] for o in objects]
for run, outcome in zip(runs, outcomes):
    start, end = objects.index(run), objects.index(outcome)
    assert start < end, types
    percents = [o["percent"] for o in objects[start:end] if o["type"] == "progress"]
    assert percents == sorted(percents), percents
    assert outcome["complete"] == (outcome["message"] == "COMPLETE"), outcome
    if outcome["complete"]:
        assert percents and percents[-1] == 100 and outcome["resultCode"] == 4, outcome
for condition in sys.argv[2:]:
    assert eval(condition), f"not true: {condition}\n{types}"
PY
}

flash_case 0 "a complete flash" \
  'len(runs) == 1 and runs[0]["variant"] == "ps_dongle_black" and runs[0]["retry"] == 0' \
  'any(o["status"] == "CONNECTED" for o in of("status"))' \
  'any(o["waitingForNextChip"] and o["chip"] == 1 for o in progress)' \
  -- --simulate ps_dongle_black flash
grep -q "^COMPLETE$" "$scratch/err" || fail "flash: COMPLETE not on standard error"
flash_case 0 "a failed run and its retry" \
  '[r["retry"] for r in runs] == [0, 1]' \
  '[o["complete"] for o in outcomes] == [False, True]' \
  'outcomes[0]["resultName"] == "UPDATE_RESULT_FAILED"' \
  'len(of("replug")) == 1 and of("replug")[0]["retry"] == 1' \
  'types.index("replug") < objects.index(runs[1])' \
  -- --simulate "xbox_black;fault=0377:checksum;replug=300" flash --retries 1 --wait 10
flash_case 1 "a failed run" \
  'len(outcomes) == 1 and outcomes[0]["resultName"] == "UPDATE_RESULT_NO_DEVICE"' \
  -- --simulate "xbox_black;fault=0377:no-info" flash
flash_case 3 "no device" 'types == ["result"]' \
  -- --simulate "ps_red;plug=600000" flash --wait 0.5
flash_case 2 "another kind refused" 'not runs' -- --simulate ps_red flash --variant xbox_black
grep -q "is of kind xbox, but the device found is ps_red" "$scratch/err" || fail "flash: the refusal not on standard error"
# Ctrl-C twice while writing: the result (130) is still the last line, after
# the progress the library's threads were writing.
python3 - "$flash" <<'PY' || fail "flash stopped with Ctrl-C"
import json, signal, subprocess, sys, time
command = [sys.argv[1], "--simulate", "ps_dongle_black;latency=usb-fs", "--json", "flash"]
p = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
lines = []
for line in p.stdout:
    lines.append(line)
    o = json.loads(line)
    if o["type"] == "progress" and o["percent"] >= 20:
        break
else:
    sys.exit("no progress to 20 %: " + "".join(lines))
for _ in range(2):
    p.send_signal(signal.SIGINT)
    time.sleep(0.3)
lines += p.stdout.readlines()
assert p.wait(timeout=60) == 130, p.returncode
objects = [json.loads(line) for line in lines]
assert objects[-1] == {"type": "result", "exitCode": 130}, objects[-1]
assert not any(o["type"] == "outcome" for o in objects), "an outcome after Ctrl-C"
PY
# Not given to prepare: a usage error, nothing on standard output.
"$flash" --json prepare >"$scratch/out" 2>/dev/null
[ $? -eq 2 ] && [ ! -s "$scratch/out" ] || fail "prepare --json: not a usage error"

[ $failures -eq 0 ] && echo "json output: all checks passed"
exit $((failures > 0))
