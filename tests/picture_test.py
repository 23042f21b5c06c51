#!/usr/bin/env python3
"""The README's picture of the walk, doc/walk.svg, against the program.

usage: picture_test.py BINARY SVG

Draws the picture afresh from BINARY with doc/walk_svg.py, which plays the
program's own frames on a one-line terminal, and compares it with SVG byte
for byte: the walk is the same on every run, so the picture is too. Exits 0
on success and 1 on failure.
"""

import os
import sys
import tempfile

from harness import describe, expect, run, run_case

WALK_SVG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                        "doc", "walk_svg.py")


def check_MatchesTheProgram(binary, svg):
    """The picture is what the program draws now."""
    with tempfile.TemporaryDirectory() as scratch:
        fresh = os.path.join(scratch, "walk.svg")
        run(sys.executable, WALK_SVG, binary, fresh)
        with open(fresh, "rb") as drawn, open(svg, "rb") as committed:
            drawn, committed = drawn.read(), committed.read()
    at = next((index for index, (a, b) in enumerate(zip(drawn, committed))
               if a != b), min(len(drawn), len(committed)))
    expect(drawn == committed,
           f"{svg} is not the program's picture (run doc/walk_svg.py to "
           f"draw it again); from byte {at} it holds "
           f"{describe(committed[at:at + 80])}, and the program's "
           f"{describe(drawn[at:at + 80])}")
    print(f"{len(drawn)} bytes, the program's own picture")


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    return run_case(globals(), "MatchesTheProgram", os.path.abspath(argv[0]),
                    argv[1])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
