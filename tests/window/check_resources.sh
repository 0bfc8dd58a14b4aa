#!/usr/bin/env bash
# The Windows program's resources, read back from the built file:
#   check_resources.sh PROGRAM.exe ICON.ico OBJDUMP [PE_FORMAT]
# a GUI-subsystem PE file (PE_FORMAT as objdump names it, pei-i386 unless
# given) with one icon group of six images (16, 24, 32, 48, 64
# and 256 pixels, 32 bits each), the version block and a manifest that asks
# for common controls 6 and to run with the invoking user's rights.
set -euo pipefail
exe=$1 ico=$2 objdump=$3 format=${4:-pei-i386}
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

headers=$("$objdump" -p "$exe")
grep -q "file format $format" <<<"$headers" || fail "not a $format file"
grep -q "(Windows GUI)" <<<"$headers" || fail "not the graphical subsystem"

# Resource types at the first level of the directory: 3 icon, 14 icon group,
# 16 version, 24 manifest.
resources=$(sed -n '/The .rsrc Resource Directory section/,$p' <<<"$headers")
types=$(grep -E '^[0-9a-f]+   Entry: ID: ' <<<"$resources" | sed -E 's/.*ID: 0x0*([0-9a-f]+),.*/\1/' | tr '\n' ' ')
[[ "$types" == "3 e 10 18 " ]] || fail "resource types: $types"
icons=$(grep -A1 -E '^[0-9a-f]+   Entry: ID: 0x000003,' <<<"$resources" | grep -o 'IDs: [0-9]*')
[[ "$icons" == "IDs: 6" ]] || fail "icon images: $icons"

sizes=$(identify -format '%wx%h:%z ' "$ico")
[[ "$sizes" == "16x16:8 24x24:8 32x32:8 48x48:8 64x64:8 256x256:8 " ]] || fail "icon sizes: $sizes"
channels=$(identify -format '%[channels] ' "$ico")
[[ "$channels" == "srgba srgba srgba srgba srgba srgba " ]] || fail "icon images are not RGBA: $channels"

version=$(strings -el "$exe")
for pair in "FileVersion=0.0.0" "ProductVersion=0.0.0" "ProductName=tervane-updater" \
  "FileDescription=Tervane Updater"; do
  key=${pair%%=*} value=${pair#*=}
  grep -A1 -x "$key" <<<"$version" | tail -n 1 | grep -qx "$value" || fail "version block: $key"
done

grep -aq "Microsoft.Windows.Common-Controls" "$exe" || fail "manifest without common controls 6"
grep -aq 'version="6.0.0.0"' "$exe" || fail "manifest without common controls 6"
# Exactly one execution level, the invoker's: without one, Windows' installer
# detection elevates a 32-bit "...updater" at every start.
levels=$(grep -ao '<requestedExecutionLevel[^>]*>' "$exe" || true)
[[ "$levels" == '<requestedExecutionLevel level="asInvoker" uiAccess="false"/>' ]] ||
  fail "manifest execution level: ${levels:-none}"

[[ $status == 0 ]] && echo "PASS: subsystem, icon group, version block and manifest"
exit $status
