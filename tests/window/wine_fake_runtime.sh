#!/usr/bin/env bash
# With no runtime recorded, the program must say so in a message box that
# names the runtime's installer and offers to open it (read and answered No
# by the stand-in library run through rundll32), and end with exit code 1.
# The program finding a runtime through the real EdgeUpdate record (a
# REG_EXPAND_SZ value in the current user's 32-bit view of Wine's registry)
# and starting it: the stand-in runtime answers at once with an environment
# that cannot make a web view, so the window opens and the program must end
# with exit code 1, the runtime's answer on standard error and in a message
# box.
# Then, with a stand-in web view: the shell's settings, what it lets the page
# show and hear, a command from the page, and a close the system asks for: the
# window asks the page first, stays open while the page says it asked the
# user, and closes when the page says so, fails, or does not answer within the
# bound. Then a browser that ends, a flash under way while the web view
# fails, and a fatal notice.
#   wine_fake_runtime.sh WINE_RUN PROGRAM.exe FAKE_RUNTIME.dll ARCH (x86 or x64)
set -euo pipefail
wine_run=$1 exe=$2 fake=$3 arch=$4

source "$(dirname "$0")/wine_server.sh"
in_own_display "$0" "$@"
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
keep_wine_server_up
windows_folder=$("$wine_run" winepath -w "$folder")

set +e
WINEDEBUG=-all timeout 90 "$wine_run" "$exe" >/dev/null 2>"$err" &
program=$!
reader="$windows_folder\\runtime\\EBWebView\\$arch\\EmbeddedBrowserWebView.dll"
box=$(timeout 90 "$wine_run" rundll32 "$reader,readMessageBox" 2>&1 | tr -d '\r')
wait $program
status=$?
set -e
echo "no runtime: exit code $status"
echo "$box"
[[ $status == 1 ]] || { echo "FAIL: exit code $status without a runtime" >&2; cat "$err" >&2; exit 1; }
grep -q "tervane-updater: start-up failed: .*no WebView2 runtime is installed" "$err" ||
  { echo "FAIL: no start-up failure line" >&2; cat "$err" >&2; exit 1; }
# The box says it in the user's words (the registry's details are in the
# log), under the program's name, with the device lock let go of first.
for text in "Tervane Updater cannot start: the Microsoft Edge WebView2 Runtime is not installed on this computer." \
  "https://go.microsoft.com/fwlink/p/?LinkId=2124703" "Open this address now?" "&Yes" "&No" \
  "fake-webview: message box title: Tervane Updater" \
  "fake-webview: message box with the device lock free"; do
  grep -qF -- "$text" <<<"$box" || { echo "FAIL: the message box lacks \"$text\"" >&2; exit 1; }
done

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
grep -q "fake-webview: message box: .*cannot start: the Microsoft Edge WebView2 Runtime on this computer did not work\." "$err" ||
  { echo "FAIL: no message box" >&2; cat "$err" >&2; exit 1; }
# Shown while the window stands: owned by it.
grep -A20 "fake-webview: message box: .*cannot start" "$err" | grep -q "fake-webview: message box owner: the window" ||
  { echo "FAIL: the start-up box has no owner" >&2; cat "$err" >&2; exit 1; }

# web_view_case ANSWERS EXIT: runs the program with the stand-in web view
# (TERVANE_FAKE_WEBVIEW=ANSWERS); it must end by itself with exit code EXIT.
out=$(mktemp)
trap 'cleanup; rm -f "$out" "$out.box"' EXIT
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
  # Every file served, found or not, keeps the page to its own origin.
  # With no update running, the session may end.
  for line in "page opened" "settings left on: none" \
    "navigation to https://tervane.localhost/index.html: allowed" \
    "navigation to https://example.com/: cancelled" \
    "frame navigation to https://example.com/: cancelled" "new window: handled" \
    "message from another document: not read" \
    "request https://tervane.localhost/index.html: 200 Content-Type: text/html | $csp" \
    "request https://tervane.localhost/no-such-file.js: 404 $csp" \
    "end session with no update: allowed"; do
    line "fake-webview: $line"
  done
  grep '^fake-webview: answer to message 2: ' "$out" | grep -q 'command no_such_command not found' ||
    fail_case "the command from the page was not answered"
  # Page commands run from the window's message loop, never inside the
  # runtime's event handler.
  lacks "message box inside a web view event handler"
}
csp="Content-Security-Policy: default-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'"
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
line "fake-webview: close request 1"; has "the page did not answer the close request"
# A page that stops answering only costs a log line; the browser process
# ending makes the web view again; when the runtime cannot (three attempts),
# and no update runs, the program tells the user and ends with 1.
web_view_case crash 1
has "the page is not answering"
has "the web view's browser process ended (crash, runtime update or out of memory); making the web view again"
# A failed attempt is followed by the next, up to the third.
has "making the web view again attempt=3"
# Told before the window goes (owned by it, in front), with the device
# lock let go of; the details in the log.
has "Tervane Updater has to close: its window stopped working and could not be shown again. details=\"the WebView2 environment could not be created (0x80070002)"
grep -A20 "fake-webview: message box: .*has to close: its window stopped working" "$out" >"$out.box" || true
for text in "fake-webview: message box owner: the window" "fake-webview: message box title: Tervane Updater" \
  "fake-webview: message box with the device lock free"; do
  grep -qxF "$text" "$out.box" || fail_case "the closing box: no \"$text\""
done
has "https://go.microsoft.com/fwlink/p/?LinkId=2124703"
has "tervane-updater: start-up failed: the window shell: the WebView2 environment could not be created"
lacks "close request"
# A flash under way in the simulator: Windows is asked to wait with ending
# the session; the page's process ending reloads the page, the browser
# process ending makes the web view again, and when that is no longer
# possible the window stays until the update has ended.
TERVANE_SIMULATE="xbox_black;plug=200;sequential" web_view_case flash 1
line "fake-webview: end session during the update: refused"
has "the session is ending during a firmware update: asked Windows to wait"
line "fake-webview: page reloaded"
# The reloaded page's home screen asks for the USB flags reset, which could
# end the process: held back while the update runs.
has "USB flags reset held back: a firmware update runs command=guitar_xbox_prepare_update"
[[ $(grep -c '^fake-webview: page opened$' "$out") == 2 ]] || fail_case "the web view was not made again"
line "fake-webview: web view refused"
has "the window stays until the firmware update ends"
# Without a page the window itself shows the update: the device, its step and
# how far it is.
grep -qE "^fake-webview: window shows: Xbox Controller Black +Updating\.\.\. [0-9]+ % \|" "$out" ||
  fail_case "the window shows no status without its page"
grep -A1000 "the window stays until the firmware update ends" "$out" | grep -q "firmware update ended.*status=UPDATED" ||
  fail_case "the program did not wait for the update"
grep -A1000 "firmware update ended" "$out" | grep -q "fake-webview: message box: .*has to close: its window stopped working" ||
  fail_case "no message box after the update"
has 'details="the web view could not be created (0x8007139F)"'
# Each page that came back said so and heard the update again (the backend's
# replay); a close without a web view was asked in a box owned by the window
# (answered No: keep updating) and did not end the flash; the last box says
# how the update ended.
line "fake-webview: page back 1: UPDATING"
line "fake-webview: page back 2: UPDATING"
has "close request during a firmware update: asking the user"
grep -A6 "fake-webview: message box: .*An update is running. Closing now can leave the controller" "$out" |
  grep -q "fake-webview: message box owner: the window" || fail_case "no owned question on the close"
has "the user keeps the window open until the update ends"
grep -A1000 "the user keeps the window open" "$out" | grep -q "firmware update ended.*status=UPDATED" ||
  fail_case "the flash did not complete after the close"
has "is complete."
# The update library cannot be written (folders stand where its two files go
# in the temporary folder): the device page's monitor start ends the program
# with a message box saying why, then exit code 1.
temp=$("$wine_run" cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')
temp=$("$wine_run" winepath -u "$temp" 2>/dev/null)
rm -f "$temp/KVTApp.dll" "$temp/KVTAppWrap.dll"  # written by the flash above
mkdir -p "$temp/KVTApp.dll" "$temp/KVTAppWrap.dll"
web_view_case fatal 1
rmdir "$temp/KVTApp.dll" "$temp/KVTAppWrap.dll"
line "fake-webview: command guitar_xbox_monitor_start"
# Shown from a command on the window's thread, owned by the window.
line "fake-webview: message box owner: the window"
# The box's text runs over several lines: the notice, then the reason.
grep -A3 "^fake-webview: message box: .*Tervane Updater cannot continue and will close\." "$out" |
  grep -q "Failed to create temporary DLL file at .*KVTApp.dll" || fail_case "no message box with the reason"
lacks "close request"
echo "PASS"
