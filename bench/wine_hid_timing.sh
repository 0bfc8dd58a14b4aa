#!/usr/bin/env bash
# list and flash times through Wine's HID stack (the windows64 tervane-flash.exe
# under wine64, winebus over a umockdev testbed) against the native Linux
# build over the same testbed and scenario, in one run. Each figure is the
# median of RUNS runs of the whole command (for Wine: its start-up inside
# the testbed too, then the program), and the Wine/native ratio.
#
#   bench/wine_hid_timing.sh [RUNS]     (default 5; from the source tree,
#                                        after the linux and windows64 builds)
set -uo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
devsim=build/linux/bin/devsim-umockdev
native=build/linux/bin/tervane-flash
exe=$(find build/windows64 -name tervane-flash.exe -path '*bin*' | head -n 1)
images=$(sed -n 's/^TERVANE_DEV_FIRMWARE_DIR:[A-Z]*=//p' build/windows64/CMakeCache.txt)
[[ -x $devsim && -x $native && -n $exe ]] || {
  echo "build the linux and windows64 presets first" >&2
  exit 1
}
scratch=$(mktemp -d)
prefix=$scratch/prefix
trap 'WINEPREFIX=$prefix wineserver -k 2>/dev/null; rm -rf "$scratch"' EXIT
tests/wine/hid_stack.sh prefix "$exe" "$devsim" "$images" "$prefix" >/dev/null || exit 1
export WINEPREFIX=$prefix WINEARCH=win64 WINELOADER=/usr/lib/wine/wine64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=" XDG_DATA_HOME=$scratch/data TERVANE_LOCK_DIR=$scratch/lock
mkdir -p "$TERVANE_LOCK_DIR"

dongle="2f24:0001:03b8 0351:0001:01ef;sequential"

# seconds SCENARIO -- COMMAND...: the wall time of one run, failing runs
# reported.
seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  "$devsim" "$@" >"$scratch/out" 2>&1 || { echo "a run failed:" >&2; cat "$scratch/out" >&2; }
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}
in_wine=(bash -c '"$WINELOADER" "$@"; rc=$?; wineserver -k; timeout 20 wineserver -w; exit $rc' w "$exe")
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for what in list flash; do
  if [[ $what == list ]]; then
    scenario="$dongle;plug=0" args=(list --wait 20)
  else
    scenario="$dongle;plug=0" args=(flash --variant xbox_dongle_black --wait 30)
  fi
  n=$(for _ in $(seq "$runs"); do seconds "$scenario" -- "$native" "${args[@]}"; done | median)
  w=$(for _ in $(seq "$runs"); do seconds "$scenario" -- "${in_wine[@]}" "${args[@]}"; done | median)
  printf '%-5s native %6.2f s   Wine HID stack %6.2f s   ratio %5.2f\n' "$what" "$n" "$w" \
    "$(echo "$w / $n" | bc -l)"
done
