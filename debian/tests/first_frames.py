"""The installed random_walk_1d draws the walk's first frames: each one
as the walk's model in tests/walk_reference.py says, past the dot's first
turn at column 40, and no faster than its pause allows."""

import os
import select
import subprocess
import sys
import time

from walk_reference import positions

PROGRAM = "/usr/bin/random_walk_1d"
# The dot reaches column 40 on the 84th frame.
FRAMES = 90
PAUSE = 0.1
# Seconds to wait for them all: far more than they take.
TIMEOUT = 60
WIPE = b"\r" + b" " * 41 + b"\r"


def main():
    expected = b"".join(WIPE + b" " * column + b"."
                        for column in positions(FRAMES))
    program = subprocess.Popen([PROGRAM], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE)
    output = b""
    first = None
    deadline = time.monotonic() + TIMEOUT
    try:
        while len(output) < len(expected):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([program.stdout], [], [],
                                              left)[0]:
                break
            chunk = os.read(program.stdout.fileno(),
                            len(expected) - len(output))
            if not chunk:
                break
            if first is None:
                first = time.monotonic()
            output += chunk
        elapsed = time.monotonic() - (first or time.monotonic())
    finally:
        program.kill()
        program.wait()
    if output != expected:
        at = next((index for index, (got, wanted) in
                   enumerate(zip(output, expected)) if got != wanted),
                  min(len(output), len(expected)))
        sys.exit(f"{PROGRAM} wrote {len(output)} bytes, not the "
                 f"{len(expected)} of the first {FRAMES} frames; they part "
                 f"at byte {at}: {output[at:at + 60]!r}")
    if elapsed < (FRAMES - 1) * PAUSE:
        sys.exit(f"{FRAMES} frames came in {elapsed:.2f} s, faster than "
                 f"one each {PAUSE} s")
    print(f"{FRAMES} frames as the walk's model has them, in {elapsed:.1f} s")


if __name__ == "__main__":
    main()
