#!/usr/bin/env bash
# The page-state test hook (TERVANE_PAGE_STATE_FILE) is in the program exactly
# when the build asked for it: a build with the option off, as shipped, must
# have no trace of the variable.
#
#   check_page_state_hook.sh PROGRAM ON|OFF
set -euo pipefail
program=$1
wanted=$2
if grep -qa TERVANE_PAGE_STATE_FILE "$program"; then found=ON; else found=OFF; fi
if [[ $found != "$wanted" ]]; then
  echo "FAIL: TERVANE_PAGE_STATE_HOOK is $wanted, but the variable is $([[ $found == ON ]] && echo present || echo absent) in $program" >&2
  exit 1
fi
echo "PASS: page-state hook $found in $program"
