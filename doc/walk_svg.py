#!/usr/bin/env python3
"""Draws the README's picture of the walk from the program's own output.

usage: PYTHONPATH=support walk_svg.py BINARY [OUTPUT.svg]

Runs BINARY, keeps the first FRAMES frames of its stream and plays each
one, byte by byte, on a one-line terminal: a carriage return sends the
cursor to column 0, any other byte is written where the cursor stands and
moves it one column right. Each frame's line and cursor then become one
frame of an animated SVG, shown for the program's pause of 100 ms, and the
animation loops. Writes doc/walk.svg beside this script unless told
otherwise.
"""

import os
import subprocess
import sys
from xml.sax.saxutils import escape

from walk_support.processes import end, start

FRAMES = 120
FRAME_PAUSE_MS = 100
COLUMNS = 44
CELL_WIDTH = 9.6
LINE_HEIGHT = 20
MARGIN = 12


def program_frames(binary, count):
    """The program's stream, cut into its first count frames: each ends
    with the dot."""
    process = start([binary], stdout=subprocess.PIPE)
    stream = b""
    try:
        while stream.count(b".") < count:
            chunk = os.read(process.stdout.fileno(), 4096)
            if not chunk:
                sys.exit("the program ended before it drew enough frames")
            stream += chunk
    finally:
        end(process)
    pieces = stream.split(b".")[:count]
    return [piece + b"." for piece in pieces]


def play(frames):
    """The line and cursor column after each frame, on one terminal line."""
    line = [" "] * COLUMNS
    cursor = 0
    shown = []
    for frame in frames:
        for byte in frame.decode("ascii"):
            if byte == "\r":
                cursor = 0
            else:
                line[cursor] = byte
                cursor += 1
        shown.append(("".join(line).rstrip(" "), cursor))
    return shown


def svg(shown):
    count = len(shown)
    duration = count * FRAME_PAUSE_MS / 1000
    width = 2 * MARGIN + COLUMNS * CELL_WIDTH
    height = 2 * MARGIN + LINE_HEIGHT
    baseline = MARGIN + LINE_HEIGHT * 0.75
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width:g}" '
        f'height="{height:g}" viewBox="0 0 {width:g} {height:g}" '
        f'font-family="DejaVu Sans Mono, Menlo, Consolas, monospace" '
        f'font-size="16">',
        f"<title>random_walk_1d: its first {count} frames, "
        f"{FRAME_PAUSE_MS} ms each, looping</title>",
        f'<rect width="{width:g}" height="{height:g}" rx="6" '
        f'fill="#1e1e1e"/>',
    ]
    for index, (text, cursor) in enumerate(shown):
        # Shown from its own moment to the next one's; hidden otherwise.
        start = index / count
        end = (index + 1) / count
        times = f"0;{start:.6f};{end:.6f}" if index else f"0;{end:.6f}"
        values = "hidden;visible;hidden" if index else "visible;hidden"
        out.append(
            f'<g visibility="hidden" data-frame="{index + 1}" '
            f'data-cursor="{cursor}">'
            f'<animate attributeName="visibility" values="{values}" '
            f'keyTimes="{times}" dur="{duration:g}s" calcMode="discrete" '
            f'repeatCount="indefinite"/>'
            f'<text x="{MARGIN}" y="{baseline:g}" xml:space="preserve" '
            f'style="white-space:pre" '
            f'fill="#e0e0e0" textLength="{len(text) * CELL_WIDTH:g}" '
            f'lengthAdjust="spacingAndGlyphs">{escape(text)}</text>'
            f'<rect x="{MARGIN + cursor * CELL_WIDTH:g}" '
            f'y="{MARGIN + 2}" width="{CELL_WIDTH:g}" '
            f'height="{LINE_HEIGHT - 2}" fill="#e0e0e0" opacity="0.6"/>'
            f"</g>")
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) not in (1, 2):
        print(__doc__, file=sys.stderr)
        return 2
    output = argv[1] if len(argv) == 2 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "walk.svg")
    with open(output, "w") as out:
        out.write(svg(play(program_frames(argv[0], FRAMES))))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
