#!/usr/bin/env bash
# tervane-flash prepare under Wine, whose processes run elevated: with none of
# the three usbflags keys it says in one line that there was nothing to reset
# (no error lines); with some of them it deletes them and says how many.
#   prepare_wine.sh WINE_RUN TERVANE-FLASH.exe
set -uo pipefail
run=$1 exe=$2
parent='HKLM\SYSTEM\CurrentControlSet\Control\usbflags'
keys=(143047483122 035110000105 365116000100)
clear_keys() {
  for key in "${keys[@]}"; do
    "$run" reg delete "$parent\\$key" /f >/dev/null 2>&1
  done
}
trap clear_keys EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

clear_keys
out=$("$run" "$exe" prepare 2>&1 | tr -d '\r')
rc=${PIPESTATUS[0]}
echo "no keys: exit $rc: $out"
[ "$rc" -eq 0 ] || fail "exit code $rc"
[ "$out" = "There were no USB flags to reset." ] || fail "expected one line saying nothing was reset"

"$run" reg add "$parent\\${keys[0]}" /v osvc /t REG_BINARY /d 0000 /f >/dev/null || fail "reg add"
"$run" reg add "$parent\\${keys[2]}" /f >/dev/null || fail "reg add"
out=$("$run" "$exe" prepare 2>/dev/null | tr -d '\r')
rc=${PIPESTATUS[0]}
echo "two keys: exit $rc: $out"
[ "$rc" -eq 0 ] || fail "exit code $rc"
[ "$out" = "USB flags reset (2 of 3 keys deleted)." ] || fail "expected the count of deleted keys"
for key in "${keys[0]}" "${keys[2]}"; do
  if "$run" reg query "$parent\\$key" >/dev/null 2>&1; then
    fail "key $key is still there"
  fi
done
echo "PASS"
