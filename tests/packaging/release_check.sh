#!/usr/bin/env bash
# The release (scripts/release) end to end, in two builds of HEAD:
#  1. unsigned, in one folder;
#  2. signed with a throw-away certificate (PKCS#12 with a password), later,
#     in another folder at another depth, with another umask, time zone and
#     locale around it.
# Checks that both give byte-identical unsigned programs, libraries and
# Debian package (diffoscope, where installed, says how they differ), that
# SHA256SUMS matches, that the unsigned release says so, and that
# `osslsigncode verify` accepts every program and both libraries as the
# program writes them to the temporary folder when it runs under Wine
# (skipped, and said so, with TERVANE_SKIP_WINE32 set).
# Usage: release_check.sh <source tree> [scratch folder]   (default: a
# temporary one; a given one keeps the logs and dist folders)
set -euo pipefail
source_dir=$(cd "$1" && pwd)
if [ -n "${2:-}" ]; then
  scratch=$2
  rm -rf "$scratch"
  mkdir -p "$scratch"
else
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
fi
scratch=$(cd "$scratch" && pwd)
fail=0
problem() {
  echo "FAIL: $*"
  fail=1
}

# --- 1: unsigned -------------------------------------------------------------------
t0=$SECONDS
TERVANE_RELEASE_WORK=$scratch/a TERVANE_RELEASE_DIST=$scratch/a-dist \
  "$source_dir/scripts/release" >"$scratch/a.log" 2>&1 || { tail -n 40 "$scratch/a.log"; exit 1; }
echo "unsigned release built in $((SECONDS - t0)) s"
grep -q '^release: UNSIGNED' "$scratch/a.log" || problem "the unsigned release does not say it is unsigned"

# --- 2: signed, elsewhere ----------------------------------------------------------
keys=$scratch/keys
mkdir -p "$keys"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tervane release test" \
  -addext "extendedKeyUsage=codeSigning" -keyout "$keys/key.pem" -out "$keys/cert.pem" 2>/dev/null
echo "test password" >"$keys/pass"
openssl pkcs12 -export -in "$keys/cert.pem" -inkey "$keys/key.pem" -out "$keys/signer.p12" \
  -passout "file:$keys/pass"
t0=$SECONDS
(
  umask 002
  export TZ=Pacific/Kiritimati LANG=de_DE.UTF-8 LC_ALL=
  TERVANE_SIGN_CERT=$keys/signer.p12 TERVANE_SIGN_PASS_FILE=$keys/pass \
    TERVANE_RELEASE_WORK=$scratch/other/place/b TERVANE_RELEASE_DIST=$scratch/b-dist \
    "$source_dir/scripts/release"
) >"$scratch/b.log" 2>&1 || { tail -n 40 "$scratch/b.log"; exit 1; }
echo "signed release built in $((SECONDS - t0)) s"
a=$scratch/a/unsigned
b=$scratch/other/place/b/unsigned

# --- the same bytes -----------------------------------------------------------------
compared=0
for file in tervane-updater.exe tervane-flash.exe KVTApp.dll KVTAppWrap.dll "$(cd "$a" && ls ./*.deb)"; do
  file=${file#./}
  compared=$((compared + 1))
  if cmp -s "$a/$file" "$b/$file"; then
    echo "same bytes: $file ($(stat -c %s "$a/$file") bytes)"
  else
    problem "$file differs between the two builds"
    if command -v diffoscope >/dev/null; then
      timeout 300 diffoscope --text - --max-text-report-size 20000 "$a/$file" "$b/$file" | head -n 80 || true
    else
      echo "(diffoscope is not installed: the first differing bytes)"
      cmp -l "$a/$file" "$b/$file" | head -n 20 || true
    fi
  fi
done
[ "$compared" = 5 ] || problem "compared $compared files, not 5"
for dist in a-dist b-dist; do
  (cd "$scratch/$dist" && sha256sum --quiet -c SHA256SUMS) || problem "$dist/SHA256SUMS does not match"
done
for file in tervane-updater.exe tervane-flash.exe; do
  [ -f "$scratch/a-dist/$file" ] && [ -f "$scratch/b-dist/$file" ] || problem "$file missing from dist"
done
(cd "$scratch/b-dist" && sha256sum --quiet -c SHA256SUMS.unsigned >/dev/null 2>&1) &&
  problem "the signed programs equal the unsigned ones"
cmp -s "$scratch/a-dist/SHA256SUMS" "$scratch/b-dist/SHA256SUMS.unsigned" ||
  problem "the signed release's SHA256SUMS.unsigned is not the unsigned release's SHA256SUMS"

# --- signatures ---------------------------------------------------------------------
verify() {
  local what=$1 file=$2 out
  if out=$(osslsigncode verify -CAfile "$keys/cert.pem" -in "$file" 2>&1) &&
    grep -q "Signature verification: ok" <<<"$out"; then
    echo "signature ok: $what"
  else
    problem "signature of $what: $(tail -n 3 <<<"$out")"
  fi
}
verify tervane-updater.exe "$scratch/b-dist/tervane-updater.exe"
verify tervane-flash.exe "$scratch/b-dist/tervane-flash.exe"
# A check that cannot fail proves nothing: a changed byte must be refused.
cp "$scratch/b-dist/tervane-flash.exe" "$scratch/tampered.exe"
printf 'X' | dd of="$scratch/tampered.exe" bs=1 seek=4096 conv=notrunc status=none
if osslsigncode verify -CAfile "$keys/cert.pem" -in "$scratch/tampered.exe" >/dev/null 2>&1; then
  problem "a changed program still verifies"
fi

if [ -n "${TERVANE_SKIP_WINE32:-}" ] && [ "$TERVANE_SKIP_WINE32" != 0 ]; then
  echo "skipped: the libraries the program writes at run time (TERVANE_SKIP_WINE32 is set)"
else
  # A prefix of its own: its temporary folder holds only what this run wrote.
  export WINEPREFIX=$scratch/wineprefix
  mkdir -p "$WINEPREFIX"
  wine_run=$source_dir/cmake/wine-run
  # Through qemu-i386 where this kernel runs no 32-bit programs (scripts/test
  # names its runner; a run of this script alone makes one).
  if [ -z "${TERVANE_WINE32_RUNNER:-}" ] && ! "$source_dir/cmake/wine32-qemu/setup" native >/dev/null; then
    export TERVANE_WINE32_RUNNER=$scratch/wine32-qemu
    "$source_dir/cmake/wine32-qemu/setup" make "$TERVANE_WINE32_RUNNER" >/dev/null
  fi
  out=$(timeout 300 "$wine_run" "$scratch/b-dist/tervane-flash.exe" --simulate xbox_black list 2>&1) ||
    problem "tervane-flash.exe list under Wine: $(tail -n 5 <<<"$out")"
  for lib in KVTApp.dll KVTAppWrap.dll; do
    written=$(find "$WINEPREFIX/drive_c/users" -path '*/Temp/*' -name "$lib" | head -n 1)
    if [ -z "$written" ]; then
      problem "the program wrote no $lib to its temporary folder"
      continue
    fi
    verify "$lib as written at run time" "$written"
    cmp -s "$written" "$scratch/other/place/b/windows/bin/$lib" ||
      problem "$lib as written at run time is not the signed library"
  done
  WINEPREFIX=$WINEPREFIX wineserver -k 2>/dev/null || true
fi
# The build trees are large; what a failure needs (logs, dist) stays.
if [ "$fail" = 0 ]; then rm -rf "$scratch/a" "$scratch/other" "$scratch/wineprefix"; fi
exit "$fail"
