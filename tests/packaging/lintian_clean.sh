#!/usr/bin/env bash
# Builds the Debian package and runs lintian on it: no error and no warning.
# An override shipped in the package must say why, on a comment line above it.
# Usage: lintian_clean.sh <source tree> <build folder>
set -euo pipefail
source_dir=$1
export TERVANE_BUILD_DIR=$2
command -v lintian >/dev/null || { echo "lintian is not installed (scripts/bootstrap installs it)"; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

deb=$("$source_dir/scripts/package" "$scratch/out" | tail -n1)
[ -f "$deb" ] || { echo "no package at '$deb'"; exit 1; }

version=$(dpkg-deb -f "$deb" Version)
[ "$version" = "$(cat "$source_dir/VERSION")" ] || { echo "package version $version is not VERSION's"; exit 1; }

dpkg-deb -x "$deb" "$scratch/root"
overrides=$scratch/root/usr/share/lintian/overrides/tervane-updater
if [ -f "$overrides" ]; then
  awk '!/^#/ && NF && prev !~ /^#/ { print "override without its reason: " $0; bad = 1 } { prev = $0 } END { exit bad }' "$overrides"
fi

lintian --allow-root --fail-on error,warning --display-info "$deb"
echo "lintian: no errors, no warnings in $(basename "$deb")"
