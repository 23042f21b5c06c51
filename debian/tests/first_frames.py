"""The installed random_walk_1d draws the walk's first frames: each one
as the walk's model in tests/walk_reference.py says, past the dot's first
turn at column 40, and no faster than its pause allows."""

import sys
import time

from harness import FRAME_PAUSE, Program, expect_frames, frame, frames
from walk_reference import positions

PROGRAM = "/usr/bin/random_walk_1d"
# The dot reaches column 40 on the 84th frame.
FRAMES = 90
# Seconds to wait for them all: far more than they take.
TIMEOUT = 60


def main():
    expected = positions(FRAMES)
    with Program([PROGRAM]) as program:
        first = program.read(len(frame(expected[0])), TIMEOUT)
        since = time.monotonic()
        rest = program.read(len(frames(expected[1:])), TIMEOUT)
        elapsed = time.monotonic() - since
    expect_frames(expected, first + rest)
    if elapsed < (FRAMES - 1) * FRAME_PAUSE:
        sys.exit(f"{FRAMES} frames came in {elapsed:.2f} s, faster than "
                 f"one each {FRAME_PAUSE} s")
    print(f"{FRAMES} frames as the walk's model has them, in {elapsed:.1f} s")


if __name__ == "__main__":
    main()
