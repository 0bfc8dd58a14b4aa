#!/usr/bin/env bash
# --json: every line each command writes to standard output parses as one
# JSON object, the last one is the result with the exit code the command
# returned, and messages stay on standard error.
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
# Not given to flash: refused as a usage error, nothing on standard output.
"$flash" --simulate ps_red --json flash >"$scratch/out" 2>&1
[ $? -eq 2 ] || fail "flash --json: not a usage error"

[ $failures -eq 0 ] && echo "json output: all checks passed"
exit $((failures > 0))
