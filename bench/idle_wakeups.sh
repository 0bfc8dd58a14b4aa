#!/usr/bin/env bash
# Wake-ups of a waiting updater: the context switches (voluntary and not) of
# every thread of a process over a fixed time while it waits for a device,
# per thread and in total, against the bound of 2 a second.
#
#   bench/idle_wakeups.sh [--seconds N] [--build DIR] [CASE...]
#
# Cases (all by default):
#   flash-sim   tervane-flash flash --wait, a simulated device plugged in far
#               in the future (the virtual bus, nothing on it yet)
#   flash-real  tervane-flash flash --wait on this machine's own devices
#               (the udev monitor; nothing plugged in)
#   flash-between  tervane-flash flash of a simulated three-chip controller
#               whose first chip takes 9 s to reboot (reboot=9000): the run
#               between chips, searching for the next one. Measured over 6 s
#               at most, from 0.5 s after the first chip's reboot: the run
#               gives up on a chip that stays away for 10 s, so no pause
#               between chips lasts 20 s
#   window      tervane-updater under Xvfb with the same simulated scenario;
#               the bound applies to the update library's threads (named
#               kvt-*), the rest (GTK, WebKit) is shown for reference
#
# Each process settles for a few seconds first; threads started or ended
# during the measured time are marked. Exit code 0 when every case is within
# its bound, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=20
build=build/linux
settle=3
bound=2
cases=()
while (($#)); do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    -h | --help) sed -n '2,26p' "$0"; exit 0 ;;
    *) cases+=("$1"); shift ;;
  esac
done
((${#cases[@]})) || cases=(flash-sim flash-real flash-between window)
flash=$(realpath "$build/bin/tervane-flash")
updater=$build/bin/tervane-updater
scenario="xbox_black;plug=600000"
scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# tid name switches, one line per thread of the process.
sample() {
  local pid=$1 task
  for task in /proc/"$pid"/task/*; do
    [[ -r $task/status ]] || continue
    awk -v tid="${task##*/}" '
      /^Name:/ { name = $2 }
      /^voluntary_ctxt_switches:/ { v = $2 }
      /^nonvoluntary_ctxt_switches:/ { n = $2 }
      END { if (name != "") print tid, name, v + n }' "$task/status" 2>/dev/null || true
  done
}

# Prints the table of one process; returns 1 when the counted threads are over
# the bound. $3: a thread name pattern (awk regex) for the counted threads;
# $5, $6: the settling time and the measured time (default: the options').
measure() {
  local label=$1 pid=$2 counted=$3 settle=${5:-$settle} seconds=${6:-$seconds}
  sleep "$settle"
  kill -0 "$pid" 2>/dev/null || { echo "$label: the process ended before the measurement" >&2; return 1; }
  sample "$pid" >"$scratch/before"
  sleep "$seconds"
  kill -0 "$pid" 2>/dev/null || { echo "$label: the process ended during the measurement" >&2; return 1; }
  sample "$pid" >"$scratch/after"
  echo "== $label: wake-ups over ${seconds} s (bound ${bound}/s for $4)"
  awk -v secs="$seconds" -v bound="$bound" -v counted="$counted" '
    FNR == NR { before[$1] = $3; bname[$1] = $2; next }
    {
      mark = ($1 in before) ? "" : " (started meanwhile)"
      d = $3 - (($1 in before) ? before[$1] : 0)
      seen[$1] = 1
      printf "  %-8s %-16s %7d  %7.2f/s%s\n", $1, $2, d, d / secs, mark
      total += d
      if ($2 ~ counted) { lib += d; matched = 1 }
    }
    END {
      for (t in before) if (!(t in seen)) printf "  %-8s %-16s ended meanwhile (not counted)\n", t, bname[t]
      printf "  %-25s %7d  %7.2f/s\n", "whole process", total, total / secs
      if (!matched) {
        print "  (no thread matches " counted ": a build without thread names; the whole process is counted)"
        lib = total
      }
      rate = lib / secs
      printf "  %-25s %7d  %7.2f/s  bound %d/s: %s\n", "counted", lib, rate, bound, rate <= bound ? "PASS" : "OVER"
      exit rate <= bound ? 0 : 1
    }' "$scratch/before" "$scratch/after"
}

status=0
for c in "${cases[@]}"; do
  case $c in
    flash-sim)
      "$flash" --simulate "$scenario" flash --wait $((seconds + settle + 30)) \
        >"$scratch/$c.out" 2>&1 &
      pids+=($!)
      measure "tervane-flash --simulate '$scenario' flash --wait" $! '.' "the whole process" || status=1
      ;;
    flash-between)
      # The first chip's flash dump is written as it reboots.
      between=$((seconds < 6 ? seconds : 6))
      "$flash" --simulate "xbox_black;plug=0;reboot=9000;dump=$scratch/dump" flash --wait 60 \
        >"$scratch/$c.out" 2>&1 &
      pids+=($!)
      for _ in $(seq 600); do [[ -e $scratch/dump/03b0.bin ]] && break; sleep 0.1; done
      [[ -e $scratch/dump/03b0.bin ]] || { echo "$c: the first chip was not flashed" >&2; status=1; continue; }
      measure "tervane-flash flash, between chips (reboot=9000)" $! '.' "the whole process" \
        0.5 "$between" || status=1
      ;;
    flash-real)
      "$flash" flash --wait $((seconds + settle + 30)) >"$scratch/$c.out" 2>&1 &
      pids+=($!)
      measure "tervane-flash flash --wait (no device)" $! '.' "the whole process" || status=1
      ;;
    window)
      [[ -x $updater ]] || { echo "window: $updater is not built, skipped" >&2; continue; }
      # Inside a display and session bus of its own, as the window tests run.
      inner=$(cat <<'EOF'
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1
export XDG_DATA_HOME="$SCRATCH/data" TERVANE_SIMULATE="$SCENARIO"
export TERVANE_PAGE_STATE_FILE="$SCRATCH/state.jsonl"
"$UPDATER" >"$SCRATCH/window.out" 2>&1 &
pid=$!
echo $pid >"$SCRATCH/window.pid"
# The managers are created once the guitar body's screen opens: the home
# screen, then a click on its tile (as tests/e2e/window_lib.sh does).
for _ in $(seq 1200); do
  grep -qs '"screen":"home"' "$SCRATCH/state.jsonl" && break
  sleep 0.1
done
wid=$(xdotool search --onlyvisible --name '^tervane-updater$' 2>/dev/null | head -n 1 || true)
[[ -n $wid ]] && xdotool mousemove --window "$wid" 285 211 mousedown 1 mouseup 1
: >"$SCRATCH/clicked"
wait
EOF
      )
      SCRATCH=$scratch SCENARIO=$scenario UPDATER=$(realpath "$updater") \
        xvfb-run -a -s "-screen 0 1024x768x24" dbus-launch --exit-with-session \
        bash -c "$inner" &
      xpid=$!
      pids+=("$xpid")
      for _ in $(seq 100); do [[ -s $scratch/window.pid ]] && break; sleep 0.1; done
      [[ -s $scratch/window.pid ]] || { echo "window: did not start" >&2; status=1; continue; }
      wpid=$(cat "$scratch/window.pid")
      pids+=("$wpid")
      # The page creates the managers once the tile is clicked (at most 120 s
      # on a loaded machine); their threads come within seconds (unnamed in
      # a build from before the names: then 10 s are given).
      for _ in $(seq 1200); do [[ -e $scratch/clicked ]] && break; sleep 0.1; done
      for _ in $(seq 100); do
        grep -qx 'kvt-watcher' /proc/"$wpid"/task/*/comm 2>/dev/null && break
        sleep 0.1
      done
      measure "tervane-updater (TERVANE_SIMULATE='$scenario')" "$wpid" \
        '^kvt-' "the library's threads (kvt-*)" || status=1
      kill "$wpid" 2>/dev/null || true
      # xvfb-run stops its X server itself once the window is gone; stopped
      # from here first, it would leave the server running.
      for _ in $(seq 100); do kill -0 "$xpid" 2>/dev/null || break; sleep 0.1; done
      ;;
    *) echo "unknown case: $c" >&2; exit 2 ;;
  esac
done
exit $status
