#!/usr/bin/env bash
# Under Wine there is no WebView2 runtime: the program must say so on standard
# error and end with a non-zero code within seconds, without hanging or
# crashing.
#   wine_startup.sh WINE_RUN PROGRAM.exe
set -euo pipefail
wine_run=$1 exe=$2
err=$(mktemp)
trap 'rm -f "$err"' EXIT

# Starting a fresh Wine prefix takes longer than the program; do it first so
# the limit below measures the program only.
"$wine_run" cmd /c exit >/dev/null 2>&1 || true

start=$(date +%s)
set +e
timeout 30 "$wine_run" "$exe" >/dev/null 2>"$err"
status=$?
set -e
elapsed=$(($(date +%s) - start))
message=$(grep "tervane-updater: start-up failed" "$err" || true)
echo "exit code $status after ${elapsed}s: $message"
[[ $status != 124 ]] || { echo "FAIL: still running after 30 s" >&2; exit 1; }
[[ $status != 0 ]] || { echo "FAIL: exit code 0 without a web view runtime" >&2; exit 1; }
# Wine reports crashes with codes such as 0xc0000005 turned into large values
# and a backtrace on stderr; the program's own failure is exit code 1.
[[ $status == 1 ]] || { echo "FAIL: abnormal exit code $status" >&2; cat "$err" >&2; exit 1; }
grep -q "WebView2" <<<"$message" || { echo "FAIL: no start-up failure message naming WebView2" >&2; cat "$err" >&2; exit 1; }
((elapsed <= 15)) || { echo "FAIL: took ${elapsed}s" >&2; exit 1; }
echo "PASS"
