#!/usr/bin/env bash
# One updater at a time: two tervane-flash runs at once, and a holder that
# is killed. Each run here drives its own simulated device; TERVANE_LOCK_DIR
# (the lock in a folder of the test's own) makes simulated runs take the
# lock as real ones do, so this is the lock's arbitration, not two programs
# on one chip.
#
#   device_lock.sh [EMULATOR...] TERVANE_FLASH
# Under Wine the message names a Windows process id, not the shell's, and
# LOCK_PLANTER (the Windows program lock_planter) plants an object of another
# kind under the lock's mutex name.
set -euo pipefail

flash=("$@")
native=1
(($# > 1)) && native=0
work=$(mktemp -d)
holder=""
planter=""
cleanup() {
  [[ -n $holder ]] && kill -KILL "$holder" 2>/dev/null || true
  [[ -n $planter ]] && kill -KILL "$planter" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_DATA_HOME=$work/data  # the runs' update history
export TERVANE_LOCK_DIR=$work/lock NO_COLOR=1
mkdir -p "$TERVANE_LOCK_DIR" "$work/a" "$work/b"

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do
    echo "--- $f" >&2
    cat "$f" >&2 || true
  done
  exit 1
}

# Waits (at most 60 s) for a line matching $2 in file $1 while the holder runs.
wait_line() {
  local deadline=$((SECONDS + 60))
  until grep -Eq -- "$2" "$1" 2>/dev/null; do
    kill -0 "$holder" 2>/dev/null || fail "the first run ended before \"$2\""
    ((SECONDS < deadline)) || fail "no \"$2\" within 60 s"
    sleep 0.05
  done
}

# Runs tervane-flash with the arguments given; its output goes to
# $work/$name.out and .err, its exit code to `code`.
run() {
  local name=$1
  shift
  set +e
  "${flash[@]}" "$@" >"$work/$name.out" 2>"$work/$name.err"
  code=$?
  set -e
}

refused_line() {
  local pid=$1 line
  line=$(tr -d "\r" <"$work/second.err")  # Windows line ends under Wine
  if ((native)); then
    [[ $line == "Another Tervane updater is running (tervane-flash, pid $pid): close it first." ]]
  else
    [[ $line =~ ^Another\ Tervane\ updater\ is\ running\ \(tervane-flash,\ pid\ [0-9]+\):\ close\ it\ first\.$ ]]
  fi
}

echo "1. two flashes at once: one flashes, the other is refused and touches nothing"
"${flash[@]}" --simulate "ps_dongle_black;latency=usb-fs;dump=$work/a" flash \
  >"$work/first.out" 2>"$work/first.err" &
holder=$!
wait_line "$work/first.out" "^Flashing"
run second --simulate "ps_dongle_black;dump=$work/b" flash --wait 5
((code == 5)) || fail "the second flash ended with $code, not 5"
refused_line "$holder" || fail "the second flash's message: $(cat "$work/second.err")"
[[ ! -s "$work/second.out" ]] || fail "the second flash printed: $(cat "$work/second.out")"
[[ -z "$(ls -A "$work/b")" ]] || fail "the second flash wrote a chip"
set +e
wait "$holder"
code=$?
set -e
holder=""
((code == 0)) || fail "the first flash ended with $code"
grep -q "^COMPLETE" "$work/first.out" || fail "the first flash did not complete"
[[ -s "$work/a/037a.bin" && -s "$work/a/01ef.bin" ]] || fail "the first flash wrote no chips"

echo "2. list is refused too; a killed holder frees the lock"
"${flash[@]}" --simulate "xbox_black;plug=600000" flash --wait 100 \
  >"$work/first.out" 2>"$work/first.err" &
holder=$!
wait_line "$work/first.out" "^Waiting up to"
run second --simulate "xbox_black;plug=600000" list --wait 0
((code == 5)) || fail "list beside a holder ended with $code, not 5"
refused_line "$holder" || fail "list's message: $(cat "$work/second.err")"
kill -KILL "$holder"
wait "$holder" 2>/dev/null || true
holder=""
# Wine tells its server of the death on its own time.
deadline=$((SECONDS + 20))
while :; do
  run second --simulate "xbox_black;plug=600000" list --wait 0
  ((code == 5 && SECONDS < deadline)) || break
  sleep 0.2
done
((code == 3)) || fail "after the holder was killed, list ended with $code, not 3 (no device)"

if ((native)); then
  echo "3. a lock file that cannot be used refuses the run, naming it and what is wrong"
  # Each case: how the lock's place is spoiled|the reason printed
  lock=$TERVANE_LOCK_DIR/tervane-updater.lock
  cases=("symlink|it is a symbolic link"
         "folder|a folder is in its place"
         "fifo|it is not a regular file"
         "missing_folder|its folder does not exist")
  for case in "${cases[@]}"; do
    kind=${case%%|*} why=${case#*|}
    rm -rf "$TERVANE_LOCK_DIR" "$work/c"
    mkdir -p "$TERVANE_LOCK_DIR" "$work/c"
    case $kind in
      symlink) ln -s "$work/planted" "$lock" ;;
      folder) mkdir "$lock" ;;
      fifo) mkfifo "$lock" ;;
      missing_folder) rmdir "$TERVANE_LOCK_DIR" ;;
    esac
    run second --simulate "ps_red;dump=$work/c" flash --wait 5
    ((code == 5)) || fail "$kind: ended with $code, not 5"
    grep -qF "The device lock $lock cannot be used: $why." "$work/second.err" ||
      fail "$kind: the message: $(cat "$work/second.err")"
    [[ -z "$(ls -A "$work/c")" ]] || fail "$kind: a chip was written"
  done
  mkdir -p "$TERVANE_LOCK_DIR"
elif [[ -n ${LOCK_PLANTER:-} ]]; then
  echo "3. an object of another kind under the mutex's name refuses the run, naming it"
  mkfifo "$work/planter.in"
  rm -rf "$work/c" && mkdir -p "$work/c"
  "${flash[@]:0:$#-1}" "$LOCK_PLANTER" <"$work/planter.in" >"$work/planter.out" 2>&1 &
  planter=$!
  exec 4>"$work/planter.in"  # the planter keeps its object until this closes
  deadline=$((SECONDS + 60))
  until grep -q "^planted" "$work/planter.out" 2>/dev/null; do
    kill -0 "$planter" 2>/dev/null || fail "the planter ended: $(cat "$work/planter.out")"
    ((SECONDS < deadline)) || fail "the planter planted nothing within 60 s"
    sleep 0.05
  done
  run second --simulate "ps_red;dump=$work/c" flash --wait 5
  exec 4>&-
  wait "$planter" || true
  planter=""
  ((code == 5)) || fail "beside a planted object: ended with $code, not 5"
  tr -d "\r" <"$work/second.err" | grep -Eq \
    '^The device lock (Global|Local)\\TervaneUpdater\.Devices\.[0-9]+ cannot be used: the mutex cannot be made \(error 6\)\.' ||
    fail "beside a planted object, the message: $(cat "$work/second.err")"
  [[ -z "$(ls -A "$work/c")" ]] || fail "beside a planted object, a chip was written"
fi
echo "PASS"
