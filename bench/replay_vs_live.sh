#!/usr/bin/env bash
# Size of a recording of an xbox_blue flash, and the time a replay of it takes
# against the same flash on the live simulator, in the same run.
#
#   bench/replay_vs_live.sh [BUILD_DIR] [RUNS]      (build/linux, 3 runs)
#
# Records one flash (tervane-flash --record), then times RUNS flashes each
# way, alternating, and prints the medians and their ratio, the recording's
# size (plain, gzip'd, and packed as tests/recordings keeps it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/linux}
runs=${2:-3}
flash=$build/bin/tervane-flash
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data
recording=$work/xbox_blue.jsonl

"$flash" --record "$recording" --simulate xbox_blue flash >/dev/null 2>&1
seconds() {
  local start end
  start=$(date +%s.%N)
  "$flash" "$@" >"$work/out" 2>&1 || { cat "$work/out"; exit 1; }
  end=$(date +%s.%N)
  grep -q '^COMPLETE' "$work/out" || { cat "$work/out"; exit 1; }
  echo "$end - $start" | bc
}
live=() replay=() recorded=()
for _ in $(seq "$runs"); do
  live+=("$(seconds --simulate xbox_blue flash)")
  replay+=("$(seconds --simulate "replay:$recording" flash --variant xbox_blue)")
  recorded+=("$(seconds --simulate "replay:$recording;speed=recorded" flash --variant xbox_blue)")
done
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
m_live=$(median "${live[@]}") m_replay=$(median "${replay[@]}") m_recorded=$(median "${recorded[@]}")
plain=$(wc -c <"$recording")
gz=$(gzip -9nc "$recording" | wc -c)
packed=$(python3 "$root/tests/recordings/pack.py" pack "$build/firmware/dev-firmware" <"$recording" | gzip -9n | wc -c)
echo "xbox_blue recording: $(wc -l <"$recording") lines, $plain bytes plain, $gz gzip'd, $packed packed and gzip'd"
echo "flash on the live simulator: median $m_live s of $runs"
echo "replay, speed=fast:          median $m_replay s (x$(echo "scale=2; $m_replay / $m_live" | bc) of live)"
echo "replay, speed=recorded:      median $m_recorded s (x$(echo "scale=2; $m_recorded / $m_live" | bc) of live)"
