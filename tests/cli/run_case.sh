#!/usr/bin/env bash
# Runs tervane-flash once and checks what a script calling it relies on.
#
#   run_case.sh EXIT [check ...] -- COMMAND [ARG ...]
#
# checks: --expect REGEX    a line of the output (stdout and stderr) matches
#         --forbid REGEX    no line matches
#         --plain           no control characters besides the line feed
#         --file PATH REGEX after the run, a line of PATH matches (PATH is
#                           removed before the run, unless seeded)
#         --seed PATH TEXT  PATH holds the line TEXT before the run (an earlier
#                           run's log)
#         --last PATH REGEX after the run, the last line of PATH matches
#         --fresh-line REGEX
#                           every match of REGEX starts a line (text between
#                           line ends and carriage returns): nothing printed
#                           runs on from a progress bar
#         --no-empty-lines  no line of the output is empty (carriage returns
#                           aside)
#         --head N          the command's standard output goes through
#                           `head -n N`, a reader that closes early; the exit
#                           code checked is the command's
#         --narrower N      every progress display (text with a % between
#                           line ends and carriage returns) is shorter than N
#         --env VAR=VALUE   in the command's environment (not this script's)
#         --interrupt REGEX N
#                           once a line of the output matches REGEX, send the
#                           command N Ctrl-C (SIGINT), 0.3 s apart
#         --signal NAME     send NAME (TERM, HUP) for --interrupt instead
#         --history REGEX   after the run, a line of the update history
#                           matches
#         --history-lines N after the run, the update history has N lines
set -uo pipefail

expected_exit=$1
shift
expects=() forbids=() files=() file_patterns=() plain=0 narrower=0 interrupt_at='' interrupts=0 envs=()
seeds=() seed_texts=() lasts=() last_patterns=() fresh=() no_empty=0 head_lines=0
signal=INT histories=() history_lines=''
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  case "$1" in
    --expect) expects+=("$2"); shift 2 ;;
    --forbid) forbids+=("$2"); shift 2 ;;
    --plain) plain=1; shift ;;
    --file) files+=("$2"); file_patterns+=("$3"); shift 3 ;;
    --narrower) narrower=$2; shift 2 ;;
    --env) envs+=("$2"); shift 2 ;;
    --interrupt) interrupt_at=$2; interrupts=$3; shift 3 ;;
    --seed) seeds+=("$2"); seed_texts+=("$3"); shift 3 ;;
    --last) lasts+=("$2"); last_patterns+=("$3"); shift 3 ;;
    --fresh-line) fresh+=("$2"); shift 2 ;;
    --no-empty-lines) no_empty=1; shift ;;
    --head) head_lines=$2; shift 2 ;;
    --signal) signal=$2; shift 2 ;;
    --history) histories+=("$2"); shift 2 ;;
    --history-lines) history_lines=$2; shift 2 ;;
    *) echo "run_case.sh: unknown check $1" >&2; exit 2 ;;
  esac
done
shift

for f in "${files[@]}" "${lasts[@]}"; do rm -f "$f"; done
for i in "${!seeds[@]}"; do printf '%s\n' "${seed_texts[$i]}" >"${seeds[$i]}"; done
out=$(mktemp)
# The runs' update history stays out of the user's own.
export XDG_DATA_HOME=$(mktemp -d)
trap 'rm -rf "$out" "$XDG_DATA_HOME"' EXIT
# Bounded: the library ends a run on its own time-outs, this ends the rest.
if [ "$head_lines" -gt 0 ]; then
  # The reader's lines, then what the command said on standard error.
  err=$(mktemp)
  env "${envs[@]}" timeout 120 "$@" 2>"$err" | head -n "$head_lines" >"$out"
  status=${PIPESTATUS[0]}
  cat "$err" >>"$out"
  rm -f "$err"
elif [ -z "$interrupt_at" ]; then
  env "${envs[@]}" timeout 120 "$@" >"$out" 2>&1
  status=$?
else
  # Job control: a background command keeps the default Ctrl-C handling.
  set -m
  env "${envs[@]}" "$@" >"$out" 2>&1 &
  pid=$!  # env becomes the command
  (sleep 120; kill -KILL "$pid") >/dev/null 2>&1 &
  watchdog=$!  # its own process group, sleep included
  for _ in $(seq 1200); do
    grep -Eq -- "$interrupt_at" "$out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  for _ in $(seq "$interrupts"); do
    kill -"$signal" "$pid" 2>/dev/null
    sleep 0.3
  done
  wait "$pid"
  status=$?
  kill -- -"$watchdog" 2>/dev/null
  wait "$watchdog" 2>/dev/null
fi
cat "$out"

failed=0
fail() { echo "run_case.sh: $*" >&2; failed=1; }
[ "$status" = "$expected_exit" ] || fail "exit code $status, expected $expected_exit"
# Lines are matched without a carriage return before their line feed (the
# line end of a Windows program's text output, or of a terminal's).
# (grep reads to the end, so pipefail sees no writer cut off.)
lines() { sed 's/\r$//' "$1"; }
for re in "${expects[@]}"; do
  lines "$out" | grep -E -- "$re" >/dev/null || fail "no line matches: $re"
done
for re in "${forbids[@]}"; do
  if lines "$out" | grep -E -- "$re" >/dev/null; then fail "a line matches: $re"; fi
done
if [ "$narrower" -gt 0 ] &&
  ! awk -v max="$narrower" 'BEGIN { RS = "[\r\n]" } /%/ && length($0) >= max { bad = 1 } END { exit bad }' "$out"; then
  fail "a line is $narrower characters or wider"
fi
for re in "${fresh[@]}"; do
  if ! awk -v re="$re" 'BEGIN { RS = "[\r\n]" } match($0, re) && RSTART > 1 { bad = 1 } END { exit bad }' "$out"; then
    fail "a match of $re does not start a line"
  fi
done
if [ "$no_empty" = 1 ] && tr -d '\r' <"$out" | grep '^$' >/dev/null; then
  fail "an empty line in the output"
fi
if [ "$plain" = 1 ] && LC_ALL=C grep -qaP '[\x00-\x09\x0b-\x1f\x7f]' "$out"; then
  fail "control characters in output that is not a terminal"
fi
for i in "${!files[@]}"; do
  if [ ! -f "${files[$i]}" ]; then
    fail "${files[$i]} was not written"
  elif ! lines "${files[$i]}" | grep -E -- "${file_patterns[$i]}" >/dev/null; then
    fail "no line of ${files[$i]} matches: ${file_patterns[$i]}"
  fi
done
for i in "${!lasts[@]}"; do
  if [ ! -f "${lasts[$i]}" ]; then
    fail "${lasts[$i]} was not written"
  elif ! lines "${lasts[$i]}" | tail -n 1 | grep -E -- "${last_patterns[$i]}" >/dev/null; then
    fail "the last line of ${lasts[$i]} does not match: ${last_patterns[$i]}"
  fi
done
history=$XDG_DATA_HOME/tervane/history.jsonl
for re in "${histories[@]}"; do
  grep -Eq -- "$re" "$history" 2>/dev/null || fail "no line of the update history matches: $re"
done
if [ -n "$history_lines" ]; then
  count=$(cat "$history" 2>/dev/null | wc -l)
  [ "$count" -eq "$history_lines" ] || fail "the update history has $count lines, not $history_lines"
fi
exit "$failed"
