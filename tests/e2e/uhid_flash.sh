#!/usr/bin/env bash
# End to end through the kernel: devsim-uhid makes a simulated Xbox
# controller (black) in update mode into kernel HID devices through uhid,
# and tervane-flash, with no simulation of its own, finds its chips through
# hidraw and the udev monitor and flashes them; every chip must then hold
# its image.
# Usage: uhid_flash.sh <tervane-flash> <devsim-uhid> <image folder>
# Exit 77 (skipped) where the machine has no usable /dev/uhid.
# uhid devices are the machine's own, seen by any Tervane program on it, so
# tervane-flash takes the machine-wide device lock here as on a user's
# machine, not a folder of the test's own (ctest runs this test alone).
set -uo pipefail
flash=$1
devsim=$2
images=$3
if [ ! -e /dev/uhid ]; then
  echo "skipped: /dev/uhid does not exist (load the uhid module: modprobe uhid)"
  exit 77
fi
if [ ! -r /dev/uhid ] || [ ! -w /dev/uhid ]; then
  echo "skipped: no read and write access to /dev/uhid (run as root)"
  exit 77
fi
source "$(dirname "$0")/chip_images.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"; [ -n "${sim:-}" ] && kill "$sim" 2>/dev/null' EXIT
export XDG_DATA_HOME=$scratch/data  # the runs' update history
export TMPDIR=$scratch

"$devsim" "2f24:0001:03b0 0351:0001:0377 0351:0001:0064;sequential;plug=300;dump=$scratch/dump" 120 \
  >"$scratch/devsim.log" 2>&1 &
sim=$!
"$flash" flash --variant xbox_black --wait 30 >"$scratch/flash.log" 2>&1
flash_rc=$?
# A failed flash leaves the chips waiting: no need to wait for them.
[ "$flash_rc" = 0 ] || kill "$sim" 2>/dev/null
wait "$sim"
sim_rc=$?
sim=
cat "$scratch/flash.log" "$scratch/devsim.log"
if [ "$sim_rc" = 77 ]; then
  echo "skipped: devsim-uhid could not open /dev/uhid"
  exit 77
fi
[ "$flash_rc" = 5 ] && { echo "another Tervane program holds the device lock: close it and run again"; exit 1; }
[ "$flash_rc" = 0 ] || { echo "tervane-flash exited with $flash_rc"; exit 1; }
[ "$sim_rc" = 0 ] || { echo "devsim-uhid: not every chip took its image"; exit 1; }
grep -q "^COMPLETE$" "$scratch/flash.log" || { echo "no COMPLETE"; exit 1; }
chips_hold_images "$scratch/dump" "$images" 03b0 0377 0064
