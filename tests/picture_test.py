"""The README's picture of the walk, doc/walk.svg, against the program.

doc/walk_svg.py draws the picture afresh from the built program, playing
its own frames on a one-line terminal, and the result must be doc/walk.svg
byte for byte: the walk is the same on every run, so the picture is too.
"""

import os
import sys
import tempfile
import unittest

from harness import build, describe, host_only
from walk_support.checks import run


class Picture(unittest.TestCase):

    @host_only("the picture is drawn by a build for this machine")
    def test_is_the_programs_own(self):
        """The picture is what the program draws now."""
        svg = os.path.join(build().source_dir, "doc", "walk.svg")
        walk_svg = os.path.join(build().source_dir, "doc", "walk_svg.py")
        with tempfile.TemporaryDirectory() as scratch:
            fresh = os.path.join(scratch, "walk.svg")
            run(sys.executable, walk_svg, build().program, fresh)
            with open(fresh, "rb") as drawn, open(svg, "rb") as committed:
                drawn, committed = drawn.read(), committed.read()
        at = next((index for index, (a, b) in enumerate(zip(drawn, committed))
                   if a != b), min(len(drawn), len(committed)))
        self.assertTrue(drawn == committed,
                        f"{svg} is not the program's picture (run "
                        f"doc/walk_svg.py to draw it again); from byte {at} "
                        f"it holds {describe(committed[at:at + 80])}, and "
                        f"the program's {describe(drawn[at:at + 80])}")
        print(f"{len(drawn)} bytes, the program's own picture")


if __name__ == "__main__":
    unittest.main()
