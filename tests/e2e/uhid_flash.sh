#!/usr/bin/env bash
# End to end through the kernel: devsim-uhid makes a simulated Xbox
# controller (black) in update mode into kernel HID devices through uhid,
# and tervane-flash, with no simulation of its own, finds its chips through
# hidraw and the udev monitor and flashes them.
# Usage: uhid_flash.sh <tervane-flash> <devsim-uhid>
# Exit 77 (skipped) where the machine has no usable /dev/uhid.
set -uo pipefail
flash=$1
devsim=$2
if [ ! -e /dev/uhid ]; then
  echo "skipped: /dev/uhid does not exist (load the uhid module: modprobe uhid)"
  exit 77
fi
if [ ! -r /dev/uhid ] || [ ! -w /dev/uhid ]; then
  echo "skipped: no read and write access to /dev/uhid (run as root)"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"; [ -n "${sim:-}" ] && kill "$sim" 2>/dev/null' EXIT
export TMPDIR=$scratch

"$devsim" "2f24:0001:03b0 0351:0001:0377 0351:0001:0064;sequential;plug=300" 120 \
  >"$scratch/devsim.log" 2>&1 &
sim=$!
"$flash" flash --variant xbox_black --wait 30 >"$scratch/flash.log" 2>&1
flash_rc=$?
wait "$sim"
sim_rc=$?
sim=
cat "$scratch/flash.log" "$scratch/devsim.log"
if [ "$sim_rc" = 77 ]; then
  echo "skipped: devsim-uhid could not open /dev/uhid"
  exit 77
fi
[ "$flash_rc" = 0 ] || { echo "tervane-flash exited with $flash_rc"; exit 1; }
[ "$sim_rc" = 0 ] || { echo "devsim-uhid: not every chip took its image"; exit 1; }
grep -q "^COMPLETE$" "$scratch/flash.log"
