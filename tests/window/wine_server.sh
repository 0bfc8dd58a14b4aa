# Sourced by the Wine window tests that make a prefix of their own.
# keep_wine_server_up: the prefix's server, and the services Wine starts with
# it, stay up until the test ends (its trap ends them), so the runs after this
# do not each pay Wine's start-up (half a minute under qemu-i386). The first
# run's server is still shutting down and a second would not start beside it:
# wait for it first.
keep_wine_server_up() {
  wineserver -w 2>/dev/null || true
  wineserver -p 2>/dev/null || true
}
