#!/usr/bin/env bash
# The program finding a runtime through the real EdgeUpdate record (a
# REG_EXPAND_SZ value in the current user's 32-bit view of Wine's registry)
# and starting it: the stand-in runtime answers at once with an environment
# that cannot make a web view, so the window opens and the program must end
# with exit code 1 and the runtime's answer on standard error.
# Then, with a stand-in web view: the shell's settings, what it lets the page
# show and hear, a command from the page, and a close the system asks for: the
# window asks the page first, stays open while the page says it asked the
# user, and closes when the page says so, fails, or does not answer within the
# bound.
#   wine_fake_runtime.sh WINE_RUN PROGRAM.exe FAKE_RUNTIME.dll ARCH (x86 or x64)
set -euo pipefail
wine_run=$1 exe=$2 fake=$3 arch=$4

# Wine's desktop belongs to the prefix's wineserver and keeps the display it
# started with; the suite's shared server starts with none, so this test runs
# in a prefix of its own, made inside its own virtual display.
if [[ "${TERVANE_FAKE_RUNTIME_INNER:-}" != 1 ]]; then
  prefix=$(mktemp -d)
  trap 'WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true; rm -rf "$prefix"' EXIT
  set +e
  TERVANE_FAKE_RUNTIME_INNER=1 WINEPREFIX=$prefix WINEPREFIX64=$prefix \
    xvfb-run -a bash "$0" "$@"
  status=$?
  set -e
  exit $status
fi
key='HKCU\Software\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
folder=$(mktemp -d)
err=$(mktemp)
cleanup() {
  "$wine_run" reg delete "$key" /reg:32 /f >/dev/null 2>&1 || true
  rm -rf "$folder" "$err"
}
trap cleanup EXIT

mkdir -p "$folder/runtime/EBWebView/$arch"
cp "$fake" "$folder/runtime/EBWebView/$arch/EmbeddedBrowserWebView.dll"
"$wine_run" cmd /c exit >/dev/null 2>&1 || true
# The prefix's server, and the services Wine starts with it, stay up until the
# test ends (the trap above ends them), so the runs below do not each pay
# Wine's start-up (half a minute under qemu-i386). The first run's server is
# still shutting down and a second would not start beside it: wait for it.
wineserver -w 2>/dev/null || true
wineserver -p 2>/dev/null || true
windows_folder=$("$wine_run" winepath -w "$folder")
# %TERVANE_FAKE_RUNTIME_ROOT% is expanded by the program, not by reg.
"$wine_run" reg add "$key" /v EBWebView /t REG_EXPAND_SZ /d '%TERVANE_FAKE_RUNTIME_ROOT%\runtime' \
  /reg:32 /f >/dev/null

set +e
TERVANE_FAKE_RUNTIME_ROOT=$windows_folder WINEDEBUG=-all \
  timeout 60 "$wine_run" "$exe" >/dev/null 2>"$err"
status=$?
set -e
message=$(grep "tervane-updater: start-up failed" "$err" || true)
echo "exit code $status: $message"
[[ $status == 1 ]] || { echo "FAIL: exit code $status" >&2; cat "$err" >&2; exit 1; }
grep -q "the web view could not be created (0x80004001)" <<<"$message" ||
  { echo "FAIL: the stand-in runtime was not reached" >&2; cat "$err" >&2; exit 1; }

# web_view_case ANSWERS EXIT: runs the program with the stand-in web view
# (TERVANE_FAKE_WEBVIEW=ANSWERS); it must end by itself with exit code EXIT.
out=$(mktemp)
trap 'cleanup; rm -f "$out"' EXIT
web_view_case() {
  answers=$1
  set +e
  TERVANE_FAKE_WEBVIEW=$1 TERVANE_FAKE_RUNTIME_ROOT=$windows_folder WINEDEBUG=-all NO_COLOR=1 TERVANE_LOG=info \
    timeout 60 "$wine_run" "$exe" >"$out" 2>&1
  status=$?
  set -e
  sed -i 's/\r$//' "$out"  # Windows line ends
  echo "web view $1: exit code $status"
  [[ $status == "$2" ]] || fail_case "exit code $status"
  # First of all: the page opened once the bridge was in, no browser
  # settings left on, nothing but our page shown, no message from another
  # document read, and a command from our page answered.
  for line in "page opened" "settings left on: none" \
    "navigation to https://tervane.localhost/index.html: allowed" \
    "navigation to https://example.com/: cancelled" \
    "frame navigation to https://example.com/: cancelled" "new window: handled" \
    "message from another document: not read"; do
    line "fake-webview: $line"
  done
  grep '^fake-webview: answer to message 2: ' "$out" | grep -q 'command no_such_command not found' ||
    fail_case "the command from the page was not answered"
}
fail_case() { echo "FAIL ($answers): $1" >&2; cat "$out" >&2; exit 1; }
line() { grep -qxF -- "$1" "$out" || fail_case "no line \"$1\""; }
has() { grep -qF -- "$1" "$out" || fail_case "no \"$1\""; }
lacks() { ! grep -qF -- "$1" "$out" || fail_case "\"$1\""; }

# A close the system asks for, answered by the page, ends with exit code 0.
web_view_case close 0
line "fake-webview: close request 1"; has "fake-webview: answer close"
lacks "close request 2"; lacks "did not answer the close request"
web_view_case fail 0
line "fake-webview: close request 1"; has "fake-webview: answer fail"
lacks "close request 2"; lacks "did not answer the close request"
# Still open 3 s after the page said "asked" (past the 2 s bound), then closed
# by the second request.
web_view_case asked,close 0
has "close request: the page asks the user first"; line "fake-webview: close request 2"
has "fake-webview: answer close"; lacks "did not answer the close request"
web_view_case hang 0
line "fake-webview: close request 1"; has "the page did not answer the close request; closing"
# A page that stops answering only costs a log line; the browser process
# ending closes the window, tells the user in a message box and ends with 1.
web_view_case crash 1
has "the page is not answering"
has "fake-webview: message box: "
has "Tervane Updater has to close: the web view's browser process ended"
has "tervane-updater: start-up failed: the window shell: the web view's browser process ended"
lacks "close request"
# The update library cannot be written (folders stand where its two files go
# in the temporary folder): the device page's monitor start ends the program
# with a message box saying why, then exit code 1.
temp=$("$wine_run" cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')
temp=$("$wine_run" winepath -u "$temp" 2>/dev/null)
mkdir -p "$temp/KVTApp.dll" "$temp/KVTAppWrap.dll"
web_view_case fatal 1
rmdir "$temp/KVTApp.dll" "$temp/KVTAppWrap.dll"
# The box's text runs over several lines: the notice, then the reason.
grep -A3 "^fake-webview: message box: .*Tervane Updater cannot continue and will close\." "$out" |
  grep -q "Failed to create temporary DLL file at .*KVTApp.dll" || fail_case "no message box with the reason"
lacks "close request"
echo "PASS"
