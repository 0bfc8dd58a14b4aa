#!/usr/bin/env python3
"""Replays a kept recording with tervane-flash and checks the run.

  replay_case.py [--windows] [--mutate] RECORDING.jsonl.gz IMAGE_DIR VARIANT -- COMMAND...

The kept recording (gzip'd, packed against the development images in
IMAGE_DIR: pack.py) is unpacked into a temporary folder (the library reads
plain text); COMMAND (tervane-flash, or its Wine runner and the program) is run
with --simulate replay:FILE flash --variant VARIANT. --windows hands the
program the file as a Windows path (Z:...).

Without --mutate the run must end with COMPLETE (exit 0) and no replay
difference. With --mutate one byte of one recorded data write (the fifth
report after the third block set-up of the second chip) is changed first;
the run must fail (exit 1) with the replay's report naming that call, its
device and chip, the block, the offset and both bytes.
"""
import gzip
import json
import os
import signal
import re
import subprocess
import sys
import tempfile
import threading
import time

import pack

SETUP = 0xE3
INFO = 0xE1


def report_bytes(line):
    data = bytes.fromhex(line["data"])
    return data + bytes(line["len"] - len(data))


def target_write(lines):
    """The fifth data write after the third block set-up of the second chip:
    (its index in LINES, its device, the chip's id, the block's address)."""
    chip_of = {}
    setups = {}
    last_write = {}
    chips_seen = []
    for i, line in enumerate(lines):
        op = line.get("op")
        dev = line.get("dev")
        if op == "read" and "data" in line and dev in last_write and dev not in chip_of:
            sent = last_write[dev]
            answer = report_bytes(line)
            if sent[2] == INFO and len(answer) > 6:
                chip_of[dev] = answer[5] << 8 | answer[6]
        if op != "write" or not line.get("ok"):
            continue
        data = report_bytes(line)
        last_write[dev] = data
        if data[1] == 0xA5 and data[2] == SETUP and data[3] == 0x5A:
            if dev not in setups:
                chips_seen.append(dev)
            setups.setdefault(dev, []).append((i, int.from_bytes(data[5:9], "little")))
    target = chips_seen[1] if len(chips_seen) > 1 else chips_seen[0]
    third, address = setups[target][2]
    writes = [j for j in range(third + 1, len(lines))
              if lines[j].get("op") == "write" and lines[j].get("dev") == target]
    return writes[4], target, chip_of[target], address


def mutate(lines):
    """Changes one byte; returns the report line the replay must print."""
    index, target, chip, address = target_write(lines)
    line = lines[index]
    data = bytearray(report_bytes(line))
    offset = 10
    original = data[offset]
    data[offset] ^= 0x01
    line["data"] = data.hex()
    return ("replay: call {n}, {dev}, chip {chip:04x}, block 3 (address 0x{address:08x}): "
            "write offset {offset}: expected {expected:02x}, sent {sent:02x}").format(
                n=line["n"], dev=target, chip=chip, address=address, offset=offset,
                expected=data[offset], sent=original)


# Below the test's own limit (CMakeLists.txt), so that a run that does not end
# is stopped here and its output so far is shown.
LIMIT = 120


def run_streamed(command, env):
    """Runs COMMAND, printing each output line as it comes with the seconds
    since the start; returns (exit code, or None when stopped at LIMIT, and
    the output lines)."""
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               env=env, start_new_session=True)
    lines = []

    def pump():
        for raw in process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            lines.append(line)
            print("[%6.1f s] %s" % (time.monotonic() - start, line), flush=True)

    reader = threading.Thread(target=pump, daemon=True)
    reader.start()
    try:
        returncode = process.wait(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        returncode = None
    reader.join(timeout=10)
    return returncode, list(lines)


def fail_write(lines):
    """Makes the same write fail as the device had refused it; returns the
    start of the line the replay must print at the end of the failed run."""
    index, target, chip, address = target_write(lines)
    lines[index]["ok"] = False
    following = next(line for line in lines[index + 1:]
                     if line.get("dev") == target and line.get("op") == "write")
    return ("replay: the run ended short of the recording: call {n}, {dev}, chip {chip:04x}, "
            "block 3 (address 0x{address:08x}): the host did not make the recorded write "
            "(call {n}); the last exchange made was call {last}").format(
                n=following["n"], dev=target, chip=chip, address=address, last=lines[index]["n"])


def main(argv):
    windows = "--windows" in argv
    change = next((a for a in argv if a in ("--mutate", "--fail-write")), None)
    args = [a for a in argv if a not in ("--windows", "--mutate", "--fail-write")]
    split = args.index("--")
    recording, images, variant = args[0], args[1], args[2]
    command = args[split + 1:]

    with gzip.open(recording, "rt", encoding="utf-8") as f:
        text = pack.unpack(f.read().splitlines(), pack.load_images(images))
    expected = None
    if change:
        header, lines = text[0], [json.loads(t) for t in text[1:]]
        expected = mutate(lines) if change == "--mutate" else fail_write(lines)
        text = [header] + [json.dumps(line, separators=(",", ":")) for line in lines]

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "replay.jsonl")
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(text) + "\n")
        given = "Z:" + path.replace("/", "\\") if windows else path
        env = dict(os.environ, XDG_DATA_HOME=folder)
        returncode, output_lines = run_streamed(
            command + ["--simulate", "replay:" + given, "flash", "--variant", variant], env)
    failures = []
    if returncode is None:
        failures.append("no end after %d s (the lines above are what came before)" % LIMIT)
    elif expected is None:
        if returncode != 0:
            failures.append("exit code %d, expected 0" % returncode)
        if "COMPLETE" not in output_lines:
            failures.append("no COMPLETE line")
        if any(l.startswith("replay:") for l in output_lines):
            failures.append("the replay found a difference")
    else:
        if returncode != 1:
            failures.append("exit code %d, expected 1" % returncode)
        if not any(l.startswith(expected) for l in output_lines):
            failures.append("no line: " + expected)
        if "COMPLETE" in output_lines:
            failures.append("the run completed")
    for failure in failures:
        print("replay_case.py: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
