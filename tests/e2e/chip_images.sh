# Sourced by the kernel-path tests (uhid_flash.sh, umockdev_flash.sh).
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
