#!/usr/bin/env python3
"""The program on a real terminal: tmux runs it in an 80x5 pane.

usage: terminal_test.py BINARY

At moments before and well after the walk first reaches column 40, the
first line of the screen must hold exactly one "." and nothing else, in a
column the walk can have reached by then, with the cursor just right of it.
Exits 0 on success, 1 on failure and 77 when tmux is not installed.
"""

import os
import shutil
import subprocess
import sys
import time

import walk_reference

SKIP = 77
FRAME_PAUSE = 0.1
# Seconds after the start; the walk first reaches column 40 on frame 84,
# a little after 8.4 s, and steps back from it every other frame.
MOMENTS = [0.5, 2.0, 5.0, 8.9, 9.4, 10.1, 10.6, 11.3, 12.0]


class Failure(Exception):
    pass


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    binary = os.path.abspath(argv[0])
    tmux_path = shutil.which("tmux")
    if not tmux_path:
        print("skipped: tmux is not installed")
        return SKIP

    # A server of our own, without the user's configuration.
    socket = f"random_walk_1d_test_{os.getpid()}"
    session = "walk"

    env = dict(os.environ, TERM="xterm")

    def tmux(*args, check=True):
        return subprocess.run(
            [tmux_path, "-L", socket, "-f", os.devnull, *args], check=check,
            env=env, capture_output=True, text=True).stdout

    walk = walk_reference.positions(int(MOMENTS[-1] / FRAME_PAUSE) + 10)
    try:
        started = time.monotonic()
        tmux("new-session", "-d", "-s", session, "-x", "80", "-y", "5",
             binary)
        for moment in MOMENTS:
            time.sleep(max(0.0, started + moment - time.monotonic()))
            screen = tmux("capture-pane", "-p", "-t", session)
            cursor = tmux("display-message", "-p", "-t", session,
                          "#{cursor_x} #{cursor_y}").split()
            elapsed = time.monotonic() - started
            check_screen(screen, [int(c) for c in cursor], elapsed, walk)
            print(f"at {elapsed:5.2f} s: dot in column {screen.index('.')}")
    except Failure as failure:
        print(f"FAILED: {failure}")
        return 1
    finally:
        tmux("kill-server", check=False)
    print("passed")
    return 0


def check_screen(screen, cursor, elapsed, walk):
    lines = screen.split("\n")
    first = lines[0]
    where = f"at {elapsed:.2f} s, screen {screen!r}"
    if first.count(".") != 1 or first.strip(" ") != ".":
        raise Failure(f"the first line is not one dot alone {where}")
    if any(line.strip() for line in lines[1:]):
        raise Failure(f"text below the first line {where}")
    column = first.index(".")
    # Frames come at most one per pause, so by now at most this many have
    # been drawn; slower machines draw fewer.
    drawn = min(len(walk), int(elapsed / FRAME_PAUSE) + 1)
    if column not in walk[:drawn]:
        raise Failure(f"column {column} is not one the walk reaches in its "
                      f"first {drawn} frames {where}")
    if cursor != [column + 1, 0]:
        raise Failure(f"cursor at {cursor}, not just right of the dot "
                      f"{where}")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
