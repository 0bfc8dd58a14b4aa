#!/usr/bin/env bash
# The Windows build's device path through a real HID stack: Wine's hid.dll,
# SetupAPI, hidclass and winebus, with a umockdev testbed as the kernel under
# winebus (hidraw nodes, sysfs, udev uevents). devsim-umockdev (from the
# linux preset's build) plugs the simulator's chips into the testbed and runs
# the whole of Wine inside it: a fresh wineserver, its services and the
# device host (winedevice.exe) start there, then tervane-flash.exe, which has
# no simulation of its own; the server is ended before the testbed goes.
#
#   hid_stack.sh CASE TERVANE_FLASH_EXE DEVSIM_UMOCKDEV IMAGE_DIR PREFIX
#
# PREFIX is the suite's Wine prefix (case "prefix" makes it). IMAGE_DIR holds
# the development images (<chip id>.bin), which the chips' flash is compared
# with. Exit 77 (skipped, with the reason) where a part is missing here.
set -uo pipefail
case_name=$1
exe=$2
devsim=$3
images=$4
prefix=$5

loader=/usr/lib/wine/wine64
[ -x "$loader" ] || loader=$(command -v wine64 || true)
if [[ -z $loader ]] || ! command -v wineserver >/dev/null; then
  echo "skipped: wine64 is not installed (scripts/bootstrap installs it)"
  exit 77
fi
if [[ ! -x $devsim ]]; then
  echo "skipped: no devsim-umockdev at $devsim (the linux preset builds it, before this one in scripts/test)"
  exit 77
fi

# The 32-bit program (the windows preset's) runs as on 64-bit Windows, in a
# 64-bit prefix over the same 64-bit winebus, through WOW64: its own 32-bit
# hid.dll, SetupAPI and kernel32, so its structures, overlapped I/O and
# device notices are the 32-bit ones. 64-bit Wine starts it through the
# 32-bit loader beside itself, which on a kernel that runs no 32-bit programs
# is the qemu-i386 runner (cmake/wine32-qemu/setup, TERVANE_WINE32_RUNNER).
#
# Not in a 32-bit prefix: there winebus itself is an i386 process, which
# would need an i386 libumockdev-preload. Tried with Debian's umockdev:i386
# unpacked into a folder on ld.so's search path (LD_LIBRARY_PATH) under
# the qemu runner: the preload loads, and libudev in the i386 winebus sees
# the testbed's /sys, /dev and uevents and opens the node, but none of the
# node's ioctls or reads reach devsim-umockdev's handlers; winebus gets the
# pty's own answer (HIDIOCGRDESCSIZE: ENOTTY) and drops the device ("Failed
# to get device report descriptor"). By umockdev's source, its preload
# speaks to the testbed in native unsigned longs (12-byte requests from
# i386, 24 expected by a 64-bit testbed), so a 32-bit winebus would need an
# i386 build of devsim-umockdev too.
pe_machine() {
  local at
  at=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  [[ -n $at ]] && od -An -tx2 -j$((at + 4)) -N2 "$1" | tr -d ' '
}
if [[ $(pe_machine "$exe") == 014c ]] && ! "$(dirname "$0")/../../cmake/wine32-qemu/setup" native >/dev/null; then
  loader=${TERVANE_WINE32_RUNNER:-}/lib/wine/wine64
  if [[ -z ${TERVANE_WINE32_RUNNER:-} || ! -x $loader ]]; then
    echo "skipped: a 32-bit program needs the qemu-i386 runner on this kernel, with its wine64" \
      "(TERVANE_WINE32_RUNNER; scripts/test makes it with cmake/wine32-qemu/setup)"
    exit 77
  fi
fi
export WINEPREFIX=$prefix WINEARCH=win64 WINELOADER=$loader WINEDEBUG=${TERVANE_WINE_HID_DEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="

# Ends the prefix's server and everything it runs, and waits (bounded) until
# it has gone: a server of an earlier case, or one outside a testbed, would
# serve the next case's programs with a device tree they cannot see.
end_server() {
  wineserver -k 2>/dev/null
  timeout 20 wineserver -w 2>/dev/null
}

if [[ $case_name == prefix ]]; then
  # The suite's prefix, made outside any testbed. winebus's SDL bus first
  # waits for SDL, which never comes without a display, and holds back its
  # udev bus meanwhile: off. Device notices need a window, which the null
  # display driver gives without an X server.
  rm -rf "$prefix"
  mkdir -p "$prefix"
  "$loader" wineboot -i >/dev/null 2>&1
  "$loader" reg add 'HKLM\System\CurrentControlSet\Services\winebus' /v "Enable SDL" \
    /t REG_DWORD /d 0 /f >/dev/null 2>&1 &&
    "$loader" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  rc=$?
  end_server
  [[ $rc == 0 && -f $prefix/system.reg ]] || { echo "FAIL (prefix): the prefix was not made"; exit 1; }
  echo "PASS (prefix)"
  exit 0
fi
if [[ ! -f $prefix/system.reg ]]; then
  echo "FAIL ($case_name): no prefix at $prefix (the case \"prefix\" makes it)"
  exit 1
fi

scratch=$(mktemp -d)
end_server
trap 'end_server; rm -rf "$scratch"' EXIT
# A console program's update history and library copy, away from the suite's.
export XDG_DATA_HOME=$scratch/data TMPDIR=$scratch
out=$scratch/output.txt

source "$(dirname "$0")/../e2e/chip_images.sh"

# run EXPECTED_EXIT [--usb] SCENARIO -- TERVANE_FLASH_ARGUMENT...: Wine and
# tervane-flash.exe in one testbed, the server ended before the testbed goes.
run() {
  local expected=$1 options=()
  shift
  while [[ $1 != *\;* ]]; do options+=("$1"); shift; done
  local scenario=$1
  shift 2
  timeout 300 "$devsim" "${options[@]}" "$scenario" -- bash -c '
    "$WINELOADER" "$@"
    rc=$?
    wineserver -k
    timeout 20 wineserver -w
    exit $rc' in_testbed "$exe" "$@" >"$out" 2>&1
  local rc=$?
  if [[ $rc == 77 ]]; then
    grep "skipped" "$out"
    exit 77
  fi
  [[ $rc == "$expected" ]] || fail "exit code $rc, not $expected"
}

# A variant's chips one after another, as the controller brings them up.
chips="2f24:0001:03b0 0351:0001:0377 0351:0001:0064;sequential"  # xbox_black
dongle="2f24:0001:03b8 0351:0001:01ef;sequential"                # xbox_dongle_black

case $case_name in
  list)
    # A real controller's chip, found through SetupAPI and hid.dll.
    run 0 --usb "$chips;plug=0" -- list --wait 20
    expect "^xbox_black +Xbox Controller Black +xbox"
    ;;
  flash_two)
    # The dongle's chips: the first in the testbed before Wine starts, the
    # second only once the first has rebooted, so it reaches tervane-flash.exe
    # as a hot-plugged device (its uevent, winebus, a device notice). Not
    # plugged while Wine starts: winebus would see a device both in its first
    # look at the tree and in its add uevent, and can make two of it.
    run 0 "$dongle;plug=0;dump=$scratch/dump" -- --verbose flash --variant xbox_dongle_black --wait 30
    # Its serial number whole in Wine's device path (the development
    # images go only to devices whose serial marks them simulated).
    expect "DeviceIn\(\) .*vid_0351&pid_0001#0&tervane-sim-01ef&"
    expect "^COMPLETE"
    every_chip_whole 03b8 01ef
    ;;
  flash_three)
    run 0 "$chips;plug=0;dump=$scratch/dump" -- flash --variant xbox_black --wait 30
    expect "^COMPLETE"
    every_chip_whole 03b0 0377 0064
    ;;
  unplug_retry)
    # The first chip is unplugged at block 20 (the node hangs up under
    # winebus's read, then its remove uevent); it comes back 0.5 s later and
    # the retry completes the update.
    run 0 "$dongle;plug=0;fault=03b8:unplug:20;replug=500;dump=$scratch/dump" -- \
      flash --variant xbox_dongle_black --wait 30 --retries 1
    expect "^FAILED: xbox_dongle_black: 0 of 2 chips updated"
    expect "\(retry 1 of 1\)\.\.\."
    expect "^COMPLETE"
    every_chip_whole 03b8 01ef
    ;;
  *)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
echo "PASS ($case_name)"
