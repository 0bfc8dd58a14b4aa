# Sourced by the Wine window tests that make a prefix of their own.
#
# in_own_display SCRIPT ARGS...: unless this is already the inner run, runs
# SCRIPT again in a new prefix inside its own virtual display, then ends
# with its status. Windows need a display, and Wine's desktop belongs to the
# prefix's wineserver and keeps the display it started with; the suite's
# shared server starts with none.
in_own_display() {
  [[ "${TERVANE_WINE_OWN_DISPLAY:-}" == 1 ]] && return 0
  local prefix status
  prefix=$(mktemp -d)
  # shellcheck disable=SC2064 # the prefix is known now
  trap "WINEPREFIX='$prefix' wineserver -k >/dev/null 2>&1 || true; rm -rf '$prefix'" EXIT
  set +e
  TERVANE_WINE_OWN_DISPLAY=1 WINEPREFIX=$prefix WINEPREFIX64=$prefix xvfb-run -a bash "$@"
  status=$?
  exit $status
}

# keep_wine_server_up: the prefix's server, and the services Wine starts with
# it, stay up until the test ends (its trap ends them), so the runs after this
# do not each pay Wine's start-up (half a minute under qemu-i386). The first
# run's server is still shutting down and a second would not start beside it:
# wait for it first.
keep_wine_server_up() {
  wineserver -w 2>/dev/null || true
  wineserver -p 2>/dev/null || true
}
