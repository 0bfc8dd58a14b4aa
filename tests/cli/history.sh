#!/usr/bin/env bash
# The update history as tervane-flash leaves it: one line per run with what
# the run knew, a corrupt line kept and skipped, the newest 1,000 runs kept,
# and a history that cannot be written never failing the update.
#
#   history.sh TERVANE_FLASH
set -uo pipefail
flash=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

export XDG_DATA_HOME=$scratch/data
file=$XDG_DATA_HOME/tervane/history.jsonl
version=$("$flash" --version | awk '{print $2}')

# check_last LINE_COUNT PYTHON_CONDITIONS...: the file has LINE_COUNT lines
# and its last one, as `run`, meets every condition.
check_last() {
  local count=$1
  shift
  python3 - "$file" "$count" "$@" <<'PY' || fail "history after: $label"
import json, re, sys
path, count, conditions = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
lines = open(path).read().splitlines()
if len(lines) != count:
    sys.exit(f"{len(lines)} lines, not {count}")
run = json.loads(lines[-1])
iso = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
for c in conditions:
    if not eval(c):
        sys.exit(f"not true: {c}\n{lines[-1]}")
PY
}

label="a complete flash"
"$flash" --simulate xbox_black flash >"$scratch/out" 2>&1 || fail "$label: exit $?"
check_last 1 \
  'run["variant"] == "xbox_black" and run["result"] == 4' \
  'run["resultName"] == "UPDATE_RESULT_SUCCESS"' \
  'run["frontEnd"] == "tervane-flash" and run["simulated"] is True and run["retry"] == 0' \
  "run['version'] == '$version'" \
  'iso.match(run["start"]) and iso.match(run["end"]) and run["start"] <= run["end"]' \
  '[c["chip"] for c in run["chips"]] == ["03b0", "0377", "0064"]' \
  'all(re.match("^[0-9a-f]{32}$", c["md5"]) for c in run["chips"])' \
  'len({c["md5"] for c in run["chips"]}) == 3' \
  'all(c["outcome"] == "updated" for c in run["chips"])'

# The second chip fails its checksum: the first was written, the third never
# begun. The device comes back (replug=) and the retry of the same command
# completes it, saying which retry it was.
label="a failed flash and its retry"
"$flash" --simulate "xbox_black;fault=0377:checksum;replug=300" flash --retries 1 --wait 10 \
  >"$scratch/out" 2>&1
[ $? -eq 0 ] || fail "$label: exit code"
python3 - "$file" <<'PY' || fail "$label: the failed run"
import json, sys
run = json.loads(open(sys.argv[1]).read().splitlines()[1])
assert run["result"] == 0 and run["resultName"] == "UPDATE_RESULT_FAILED", run
assert [c["outcome"] for c in run["chips"]] == ["updated", "failed", "not started"], run
assert run["retry"] == 0, run
PY
# The retry starts at the chip still in update mode: the first one, written
# by the run before, was not seen by this one and is not recorded as its own.
check_last 3 \
  'run["result"] == 4 and run["retry"] == 1' \
  '[c["outcome"] for c in run["chips"]] == ["not seen, assumed updated before", "updated", "updated"]'

label="a corrupt line"
echo '{"start": "2026-01-0' >>"$file"
"$flash" --simulate ps_dongle_black flash >"$scratch/out" 2>&1 || fail "$label: exit $?"
check_last 5 'run["variant"] == "ps_dongle_black" and run["result"] == 4'
"$flash" history >"$scratch/table" 2>"$scratch/warnings" || fail "$label: history exit $?"
grep -q 'history.jsonl:4: not a run, skipped' "$scratch/warnings" || fail "$label: no warning"
[ "$(grep -c 'T..:..:..Z' "$scratch/table")" -eq 4 ] || fail "$label: not 4 runs in the table"
tail -n 1 "$scratch/table" | grep -Eq 'ps_dongle_black +SUCCESS +2/2 updated +[0-9]+ s$' ||
  fail "$label: newest run not last: $(tail -n 1 "$scratch/table")"
grep -Eq 'xbox_black +FAILED +1/3 updated' "$scratch/table" || fail "$label: failed run row"
"$flash" history --limit 1 >"$scratch/table" 2>/dev/null
[ "$(grep -c 'T..:..:..Z' "$scratch/table")" -eq 1 ] || fail "--limit 1: not 1 run"

# 1,000 runs before: the oldest goes, the new one is last.
label="the 1,000-run limit"
python3 - "$file" <<'PY'
import json, sys
with open(sys.argv[1], "w") as f:
    for i in range(1000):
        f.write(json.dumps({"start": "2026-01-01T00:00:00Z", "variant": f"old{i}"}) + "\n")
PY
"$flash" --simulate ps_black flash >"$scratch/out" 2>&1 || fail "$label: exit $?"
check_last 1000 'run["variant"] == "ps_black"' \
  'json.loads(lines[0])["variant"] == "old1"' \
  'json.loads(lines[-2])["variant"] == "old999"'
[ ! -e "$file.tmp" ] || fail "$label: the temporary file was left"

# A data folder that is a file: the update still completes, with one warning.
label="an unwritable history"
touch "$scratch/not-a-folder"
XDG_DATA_HOME=$scratch/not-a-folder "$flash" --simulate ps_black flash >"$scratch/out" 2>&1 ||
  fail "$label: exit $?"
grep -q '^COMPLETE$' "$scratch/out" || fail "$label: not COMPLETE"
[ "$(grep -c 'update history was not written' "$scratch/out")" -eq 1 ] ||
  fail "$label: not one warning: $(cat "$scratch/out")"

# A file-size limit below the history's size: the flash completes (no
# SIGXFSZ), the cut line is taken back, one warning. The library's own files
# (about 2 MB) stay under the limit.
label="a file-size limit"
limit_kb=4096
python3 - "$file" $((limit_kb * 1024 - 20)) <<'PY'
import json, sys
path, size = sys.argv[1], int(sys.argv[2])
lines = [json.dumps({"start": "2026-01-01T00:00:00Z", "variant": f"old{i}"}) for i in range(10)]
text = "\n".join(lines) + "\n"
pad = size - len(text) - len('{"pad":""}\n')
text += json.dumps({"pad": "p" * pad}, separators=(",", ":")) + "\n"
assert len(text) == size
open(path, "w").write(text)
PY
before=$(stat -c %s "$file")
(ulimit -f $limit_kb && exec "$flash" --simulate ps_dongle_black flash) >"$scratch/out" 2>&1
code=$?
[ $code -eq 0 ] || fail "$label: exit $code: $(tail -n 3 "$scratch/out")"
grep -q '^COMPLETE$' "$scratch/out" || fail "$label: not COMPLETE"
[ "$(grep -c 'update history was not written' "$scratch/out")" -eq 1 ] ||
  fail "$label: not one warning: $(cat "$scratch/out")"
[ "$(stat -c %s "$file")" -eq "$before" ] || fail "$label: the cut line stayed ($(stat -c %s "$file") bytes, was $before)"
[ "$(tail -c 1 "$file" | od -An -c | tr -d ' ')" = '\n' ] || fail "$label: the file does not end a line"

# A history that cannot be read is not an empty one.
label="an unreadable history"
rm -f "$file"
mkdir -p "$file"
"$flash" history >"$scratch/table" 2>"$scratch/warnings"
code=$?
[ $code -ne 0 ] || fail "$label: exit 0"
grep -q "cannot read the update history $file: it is a folder" "$scratch/warnings" ||
  fail "$label: no warning naming it: $(cat "$scratch/warnings")"
grep -q "No update run recorded" "$scratch/table" && fail "$label: shown as empty"
rmdir "$file"

label="no home folder"
env -u HOME -u XDG_DATA_HOME "$flash" history >"$scratch/table" 2>"$scratch/warnings"
code=$?
[ $code -ne 0 ] || fail "$label: exit 0"
grep -q "no user data folder is known (neither XDG_DATA_HOME nor HOME is set)" "$scratch/warnings" ||
  fail "$label: $(cat "$scratch/table" "$scratch/warnings")"

# A field far too long for the table is cut; a line past the limit skipped.
label="long fields and lines"
python3 - "$file" <<'PY'
import json, sys
with open(sys.argv[1], "w") as f:
    f.write(json.dumps({"start": "2026-01-01T00:00:00Z", "variant": "v" * 5000}) + "\n")
    f.write(json.dumps({"start": "2026-01-01T00:00:00Z", "variant": "w" * 200000}) + "\n")
PY
"$flash" history >"$scratch/table" 2>"$scratch/warnings" || fail "$label: exit $?"
[ "$(awk '{ if (length($0) > m) m = length($0) } END { print m }' "$scratch/table")" -lt 200 ] ||
  fail "$label: a table line of 200 characters or more"
grep -q 'history.jsonl:2: longer than 64 KiB, skipped' "$scratch/warnings" ||
  fail "$label: the long line: $(head -c 300 "$scratch/warnings")"

[ $failures -eq 0 ] && echo "history: all checks passed"
exit $((failures > 0))
