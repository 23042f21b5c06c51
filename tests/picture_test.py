#!/usr/bin/env python3
"""The README's picture of the walk, doc/walk.svg, against the program.

usage: picture_test.py BINARY SVG

Each frame of the picture must be the line the program's frame leaves on a
terminal, one dot alone with the cursor just right of it, in the program's
order, each shown for 100 ms, looping. Exits 0 on success and 1 on failure.
"""

import os
import sys
import xml.etree.ElementTree as ElementTree

from harness import (FRAME_PAUSE, Program, columns_of, expect, read_exactly,
                     run_case)

SVG = "{http://www.w3.org/2000/svg}"


def program_columns(binary, count):
    """The dot's column in each of the program's first count frames."""
    with Program([binary]) as program:
        stream = b""
        while stream.count(b".") < count:
            stream += read_exactly(program.process.stdout.fileno(), 1)
    return columns_of(stream)


def check_MatchesTheProgram(binary, svg):
    """Every frame of the picture is the program's, in order and pace."""
    root = ElementTree.parse(svg).getroot()
    groups = [group for group in root.iter(SVG + "g")
              if "data-frame" in group.attrib]
    count = len(groups)
    expect(count >= 100, f"the picture has only {count} frames")
    columns = program_columns(binary, count)
    for index, (group, column) in enumerate(zip(groups, columns)):
        where = f"frame {index + 1}"
        expect(group.get("data-frame") == str(index + 1), f"{where} is out "
               f"of order: {group.get('data-frame')}")
        text = group.find(SVG + "text").text
        expect(text.rstrip(" ") == " " * column + ".",
               f"{where} shows {text!r}; the program drew column {column}")
        expect(group.get("data-cursor") == str(column + 1),
               f"{where} puts the cursor at {group.get('data-cursor')}")
        animate = group.find(SVG + "animate")
        expect(animate.get("dur") == f"{count * FRAME_PAUSE:g}s" and
               animate.get("repeatCount") == "indefinite",
               f"{where} does not loop every {count * FRAME_PAUSE:g} s")
        times = [float(t) for t in animate.get("keyTimes").split(";")]
        shown = dict(zip(times, animate.get("values").split(";")))
        expect(shown.get(round(index / count, 6)) == "visible"
               and (index + 1 == count or
                    shown.get(round((index + 1) / count, 6)) == "hidden"),
               f"{where} is not shown from {index * FRAME_PAUSE:g} s for "
               f"{FRAME_PAUSE:g} s: {times} {animate.get('values')}")
    print(f"{count} frames, the program's own")


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    return run_case(globals(), "MatchesTheProgram", os.path.abspath(argv[0]),
                    argv[1])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
