# Sourced by the kernel-path tests (uhid_flash.sh, umockdev_flash.sh,
# tests/wine/hid_stack.sh).
#
#   chips_hold_images DUMP_DIR IMAGE_DIR CHIP_ID...
#
# True when every chip named holds its development image: its flash dump
# (the scenario's dump=DUMP_DIR, written at the chip's reboot) equals the
# image's data, which follows the image's 64-byte header and one 32-bit
# checksum per 1024-byte block. Otherwise says which chip and returns 1.
chips_hold_images() {
  local dumps=$1 images=$2 id
  shift 2
  for id in "$@"; do
    local image=$images/$id.bin dump=$dumps/$id.bin size
    if [[ ! -f $dump ]]; then
      echo "chip $id wrote no flash dump"
      return 1
    fi
    size=$(od -An -tu4 -j8 -N4 "$image" | tr -d ' ')
    if [[ $(stat -c %s "$dump") != "$size" ]]; then
      echo "chip $id: a flash dump of $(stat -c %s "$dump") bytes, image data of $size"
      return 1
    fi
    if ! cmp -s -n "$size" -i "0:$((64 + 4 * size / 1024))" "$dump" "$image"; then
      echo "chip $id does not hold its image"
      return 1
    fi
  done
}

# The devsim-umockdev cases' checks of the output in $out, for the case
# $case_name; every_chip_whole also wants the flash dumps in $scratch/dump
# and the images in $images.
fail() {
  echo "FAIL ($case_name): $*"
  echo "--- output:"
  cat "$out"
  exit 1
}
expect() { grep -Eq -- "$1" "$out" || fail "no line matching: $1"; }
forbid() { ! grep -Eq -- "$1" "$out" || fail "a line matching: $1"; }

# Every chip named holds its image, by the simulator's account and by its
# flash compared with the image.
every_chip_whole() {
  local id why
  for id in "$@"; do
    expect "^devsim-umockdev: chip $id whole$"
  done
  why=$(chips_hold_images "$scratch/dump" "$images" "$@") || fail "$why"
}
