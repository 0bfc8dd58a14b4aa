#!/usr/bin/env bash
# How fast tervane-flash answers while it waits: the time from a simulated
# plug to the device being reported, from Ctrl-C to the end of the process,
# and a whole simulated update (its progress). Medians of several runs; the
# figures are compared before and after a change to the waits.
#
#   bench/response_times.sh [--runs N] [--build DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
build=build/linux
while (($#)); do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    -h | --help) sed -n '2,7p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
flash=$(realpath "$build/bin/tervane-flash")
plugMs=1000

now_ms() { echo $(($(date +%s%N) / 1000000)); }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# (a) plug -> reported: `list --wait` prints the device once it is reported
# and its reports have settled (300 ms without traffic, included here).
plug=()
for _ in $(seq "$runs"); do
  start=$(now_ms)
  "$flash" --simulate "xbox_black;plug=$plugMs" list --wait 10 >/dev/null 2>&1
  plug+=($(($(now_ms) - start - plugMs)))
done

# (b) Ctrl-C while waiting for a device -> the process has ended. With job
# control on, a background job does not start with SIGINT ignored.
set -m
interrupt=()
for _ in $(seq "$runs"); do
  "$flash" --simulate "xbox_black;plug=600000" flash --wait 60 >/dev/null 2>&1 &
  pid=$!
  sleep 1.5
  start=$(now_ms)
  kill -INT "$pid"
  wait "$pid" || true
  interrupt+=($(($(now_ms) - start)))
done
set +m

# (c) A whole update of the simulated controller, plugged at once.
update=()
for _ in $(seq "$runs"); do
  start=$(now_ms)
  "$flash" --simulate "xbox_black;plug=0" flash --wait 10 >/dev/null 2>&1
  update+=($(($(now_ms) - start)))
done

printf '%-40s median %6s ms  (runs: %s)\n' \
  "plug -> device listed (after settling)" "$(printf '%s\n' "${plug[@]}" | median)" "${plug[*]}" \
  "Ctrl-C while waiting -> process ended" "$(printf '%s\n' "${interrupt[@]}" | median)" "${interrupt[*]}" \
  "whole update (xbox_black)" "$(printf '%s\n' "${update[@]}" | median)" "${update[*]}"
