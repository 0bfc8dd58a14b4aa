#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a scratch folder (no install)
# and flashes a simulated controller with the tervane-flash inside it.
# Usage: unpacked_flash.sh <source tree> <build folder>
set -euo pipefail
source_dir=$1
export TERVANE_BUILD_DIR=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_DATA_HOME=$scratch/data  # the runs' update history

deb=$("$source_dir/scripts/package" "$scratch/out" | tail -n1)
[ -f "$deb" ] || { echo "no package at '$deb'"; exit 1; }
dpkg-deb -x "$deb" "$scratch/root"
for f in usr/bin/tervane-updater usr/bin/tervane-flash usr/lib/tervane-updater/libKVTApp.so \
         usr/lib/tervane-updater/libKVTAppWrap.so usr/lib/udev/rules.d/70-tervane.rules \
         usr/share/applications/tervane-updater.desktop \
         usr/share/icons/hicolor/scalable/apps/tervane-updater.svg; do
  [ -e "$scratch/root/$f" ] || { echo "missing from the package: $f"; exit 1; }
done
dpkg-deb -f "$deb" Depends | grep -q "libudev1" || { echo "Depends lacks libudev1"; exit 1; }

# The program writes its libraries to the temporary folder, wherever it lives.
export TMPDIR="$scratch/tmp"
mkdir -p "$TMPDIR"
out=$("$scratch/root/usr/bin/tervane-flash" --simulate xbox_black flash 2>&1) || {
  echo "$out"
  exit 1
}
echo "$out" | tail -n3
echo "$out" | grep -q "^COMPLETE$"
