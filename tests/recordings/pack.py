#!/usr/bin/env python3
"""Packs and unpacks the recordings kept in the tree.

A flash recording is mostly the firmware image going out 64 bytes at a time;
the development images are random bytes the build makes (firmware/), so no
compressor shrinks them. A packed recording names the image bytes instead of
repeating them: a write whose bytes after the report id are found in an
image gets "image" (the image file's name without .bin), "at" (the offset
in it) and "head" (hex of the bytes before them, the report id) in place of
"data". Unpacking puts the bytes back: the result is the recording as made,
line for line.

  pack.py pack IMAGE_DIR < RECORDING > PACKED
  pack.py unpack IMAGE_DIR < PACKED > RECORDING
"""
import json
import os
import sys

CHUNK = 64


def load_images(folder):
    images = {}
    for name in sorted(os.listdir(folder)):
        if name.endswith(".bin"):
            with open(os.path.join(folder, name), "rb") as f:
                images[name[:-4]] = f.read()
    return images


def dumps(line):
    return json.dumps(line, separators=(",", ":"))


def pack(lines, images):
    index = {}
    for name, image in images.items():
        for at in range(0, len(image) - CHUNK + 1):
            index.setdefault(image[at:at + CHUNK], (name, at))
    out = []
    for text in lines:
        line = json.loads(text)
        if line.get("op") == "write" and line.get("len") == CHUNK + 1:
            data = bytes.fromhex(line["data"])
            data += bytes(line["len"] - len(data))
            found = index.get(data[1:])
            if found and data[1] != 0xA5:
                del line["data"]
                line["head"] = data[:1].hex()
                line["image"], line["at"] = found
                text = dumps(line)
        out.append(text)
    return out


def unpack(lines, images):
    out = []
    for text in lines:
        if '"image"' in text:
            line = json.loads(text)
            head = bytes.fromhex(line.pop("head"))
            image = images[line.pop("image")]
            at = line.pop("at")
            data = head + image[at:at + line["len"] - len(head)]
            # As the recorder writes it: trailing zero bytes left off.
            line["data"] = data.rstrip(b"\0").hex()
            ok = line.pop("ok")
            line["ok"] = ok
            text = dumps(line)
        out.append(text)
    return out


def main(argv):
    mode, folder = argv
    images = load_images(folder)
    lines = sys.stdin.read().splitlines()
    result = pack(lines, images) if mode == "pack" else unpack(lines, images)
    sys.stdout.write("\n".join(result) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
