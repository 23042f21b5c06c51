"""Checks of what runs a Windows build's programs here: Wine, through
cmake/wine-run.sh, in a prefix of the build's own."""

import os
import subprocess
import tempfile
import unittest

from harness import build, source_file, windows_only
from walk_support.checks import run

WINDOWS = windows_only("Wine runs Windows builds only")
# Seconds that making a prefix and running a program in it may take.
PREFIX_TIMEOUT = 300


class Prefix(unittest.TestCase):
    """The Wine prefix that a build's programs run in."""

    @WINDOWS
    def test_a_half_made_prefix_is_made_anew(self):
        """A prefix that a setup left half made, with some of its files but
        not the mark of a whole one, is made anew, saying so, and the
        build's programs run in it; the next run uses it as it is."""
        loader = build().emulator[-1]
        wine_run = source_file("cmake", "wine-run.sh")
        tests = os.path.join(build().build_dir, "tests",
                             "random_walk_tests.exe")
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        folder = scratch.name
        # Its server ends before its folder goes.
        self.addCleanup(run, "sh", wine_run, folder, "--stop")
        prefix = os.path.join(folder, "prefix")
        os.makedirs(os.path.join(prefix, "drive_c"))
        with open(os.path.join(prefix, "system.reg"), "w") as registry:
            registry.write("WINE REGISTRY Version 2\n;; cut short")
        for attempt, said in (("first", True), ("second", False)):
            result = subprocess.run(
                ["sh", wine_run, folder, loader, tests,
                 "--gtest_list_tests"], capture_output=True, text=True,
                timeout=PREFIX_TIMEOUT)
            self.assertEqual(result.returncode, 0, f"the {attempt} run: "
                             f"{result.stdout}{result.stderr}")
            self.assertIn("IsHeadsTest.", result.stdout)
            self.assertEqual("was left half made" in result.stderr, said,
                             f"the {attempt} run: {result.stderr}")
