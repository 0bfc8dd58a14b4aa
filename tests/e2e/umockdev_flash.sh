#!/usr/bin/env bash
# The Linux backend through the real libudev and system calls, with a
# umockdev testbed as the kernel: devsim-umockdev plugs a simulated Xbox
# controller (black) in update mode into the testbed and runs tervane-flash,
# which has no simulation of its own, against it (hidraw nodes, sysfs, udev
# uevents, the hidraw ioctls).
#
#   umockdev_flash.sh CASE TERVANE_FLASH DEVSIM_UMOCKDEV IMAGE_DIR
#
# IMAGE_DIR holds the development images (<chip id>.bin), which the chips'
# flash is compared with after a complete update. Exit 77 (skipped, with the
# reason) where umockdev cannot run here.
set -uo pipefail
case_name=$1
flash=$2
devsim=$3
images=$4

# A variant's chips one after another, as the controller brings them up.
chips="2f24:0001:03b0 0351:0001:0377 0351:0001:0064;sequential"  # xbox_black
dongle="2f24:0001:03b8 0351:0001:01ef;sequential"                # xbox_dongle_black

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_DATA_HOME=$scratch/data  # the runs' update history
# tervane-flash writes its update library under the temporary folder.
export TMPDIR=$scratch
# The testbed's chips count as real devices, so each run takes the device
# lock: in a folder of this test's own, away from the tests beside it and
# from any Tervane program on the machine. Open to every user (the
# permission case runs tervane-flash as nobody).
export TERVANE_LOCK_DIR=$scratch/lock
mkdir -m 1777 "$TERVANE_LOCK_DIR"
out=$scratch/output.txt

source "$(dirname "$0")/chip_images.sh"

# run EXPECTED_EXIT [--usb] [--other-users] SCENARIO -- COMMAND...
run() {
  local expected=$1
  shift
  "$devsim" "$@" >"$out" 2>&1
  local rc=$?
  if [[ $rc == 77 ]]; then
    grep "skipped" "$out"
    exit 77
  fi
  [[ $rc == "$expected" ]] || fail "exit code $rc, not $expected"
}

case $case_name in
  list_usb)
    # A real controller's chip, found by enumeration.
    run 0 --usb "$chips;plug=0" -- "$flash" list --wait 10
    expect "^xbox_black +Xbox Controller Black +xbox$"
    ;;
  refused_usb)
    # Development images never reach a real controller: refused once the
    # device is found, saying why, and the chip saw nothing but the
    # library's information query.
    run 1 --usb "$chips;plug=0" -- "$flash" flash --variant xbox_black --wait 10
    expect "^Found xbox_black |^Waiting up to"
    expect "carries development firmware, which is written only to simulated devices .* the device found is a real controller\. Nothing was written\.$"
    expect "^devsim-umockdev: chip 03b0 untouched$"
    forbid "^progress|^COMPLETE"
    ;;
  hotplug_uhid)
    # uhid-shaped chips, plugged 1.5 s after the start and then one after
    # another as each reboots: the second reaches tervane-flash only through
    # its uevent, while it flashes. A dongle: every read, write and ioctl on
    # a testbed node is a round trip to the testbed's thread, which a busy
    # machine makes slow, and the dongle's 90 blocks show the same path as
    # the Xbox Black's 547.
    run 0 "$dongle;plug=1500;dump=$scratch/dump" -- "$flash" --verbose flash --variant xbox_dongle_black --wait 30
    expect "DeviceIn\(\) /dev/hidraw1#vid_0351&pid_0001$"
    expect "^COMPLETE$"
    every_chip_whole 03b8 01ef
    ;;
  unplug_retry_uhid)
    # The first chip is unplugged at block 20 (remove uevent, and the node
    # hangs up under the reading host); the device comes back 0.5 s later
    # (a power cycle) and the retry completes the update.
    run 0 "$dongle;plug=500;fault=03b8:unplug:20;replug=500;dump=$scratch/dump" -- \
      "$flash" flash --variant xbox_dongle_black --wait 30 --retries 1
    expect "^FAILED: xbox_dongle_black: 0 of 2 chips updated"
    expect "\(retry 1 of 1\)\.\.\.$"
    expect "^COMPLETE$"
    every_chip_whole 03b8 01ef
    ;;
  two_flashes_uhid)
    # Two whole flashes of one device started together: the device lock
    # lets exactly one through; the other says who holds it, exits 5 and
    # never loads the update library (its log file has no library line).
    run 0 "$dongle;plug=0;dump=$scratch/dump" -- bash -c '
      for run in a b; do
        "$1" --log-file "$2/$run.log" flash --variant xbox_dongle_black --wait 30 \
          >"$2/$run.out" 2>"$2/$run.err" &
        echo $! >"$2/$run.pid"
      done
      for run in a b; do
        wait "$(cat "$2/$run.pid")"
        echo $? >"$2/$run.rc"
      done' two_flashes "$flash" "$scratch"
    show() { for f in "$scratch"/[ab].{rc,out,err}; do echo "--- $f"; cat "$f"; done; }
    codes="$(cat "$scratch/a.rc") $(cat "$scratch/b.rc")"
    case $codes in
      "0 5") winner=a loser=b ;;
      "5 0") winner=b loser=a ;;
      *) show; fail "exit codes $codes, not one 0 and one 5" ;;
    esac
    grep -qx "COMPLETE" "$scratch/$winner.out" || { show; fail "the run that got the lock did not complete"; }
    grep -q "KVTApp .*DeviceIn" "$scratch/$winner.log" || { show; fail "the flashing run's log has no device"; }
    [[ ! -s "$scratch/$loser.out" ]] || { show; fail "the refused run printed on standard output"; }
    [[ "$(cat "$scratch/$loser.err")" == "Another Tervane updater is running (tervane-flash, pid $(cat "$scratch/$winner.pid")): close it first." ]] ||
      { show; fail "the refused run's message"; }
    ! grep -q "KVTApp" "$scratch/$loser.log" || { show; fail "the refused run started the update library"; }
    every_chip_whole 03b8 01ef
    ;;
  permission_usb)
    # A node the user may not open: the testbed's nodes belong to root, and
    # tervane-flash runs as nobody.
    if [[ $(id -u) != 0 ]]; then
      echo "skipped: running tervane-flash as another user needs root"
      exit 77
    fi
    chmod 1777 "$scratch"
    run 3 --usb --other-users "$chips;plug=0" -- \
      setpriv --reuid=nobody --regid=nogroup --clear-groups "$flash" list --wait 2
    expect "^/dev/hidraw0 +2f24:0001 +found, no permission$"
    expect "^No permission to open the controller's HID device\. Install the udev rules 70-tervane\.rules "
    ;;
  *)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
echo "PASS ($case_name)"
