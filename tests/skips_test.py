"""Checks that a ctest run of this build names, at its end, each case
that did not run and why, from ctest's own record (walk_support.skips):
run on a few cases of the check's own, with the build's CTestCustom.cmake
beside them."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import build, house_tool

# A case that passes, one that skips as a Python case of ours does, and
# one that skips as GoogleTest does: each name, its output, its status
# and ctest's properties of it.
CASES = {
    "p.Q.passes": ("ok\n", 0, ""),
    "p.Q.skips": ("test_skips (p_test.Q.test_skips) ... skipped 'no widget "
                  "here'\n\nOK (skipped=1)\n", 77, "SKIP_RETURN_CODE 77"),
    "p.Q.writes_then_skips": ("test_writes (p_test.Q.test_writes) ... a "
                              "note to stderr\nskipped 'no gadget here'\n\n"
                              "OK (skipped=1)\n", 77, "SKIP_RETURN_CODE 77"),
    "g.H.skips": ("[ RUN      ] H.skips\nh.cpp:9: Skipped\nno x87 here\n"
                  "[  SKIPPED ] H.skips (0 ms)\n", 0,
                  'SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]"'),
}


def write_cases(folder):
    """ctest's test file of CASES in folder, each case's output a file
    there."""
    with open(os.path.join(folder, "CTestTestfile.cmake"), "w") as tests:
        for name, (output, status, properties) in CASES.items():
            said = os.path.join(folder, f"{name}.out")
            with open(said, "w") as file:
                file.write(output)
            tests.write(f'add_test({name} /bin/sh -c "cat {said}; exit '
                        f'{status}")\n')
            if properties:
                tests.write(f"set_tests_properties({name} PROPERTIES "
                            f"{properties})\n")


@house_tool
class Skips(unittest.TestCase):
    def ctest(self, folder, *options):
        result = subprocess.run(["ctest", "--test-dir", folder, *options],
                                capture_output=True, text=True,
                                timeout=120)
        return result.returncode, result.stdout + result.stderr

    def test_each_skip_is_named_with_its_reason_at_the_end(self):
        with tempfile.TemporaryDirectory() as folder:
            write_cases(folder)
            shutil.copy(os.path.join(build().build_dir, "CTestCustom.cmake"),
                        folder)
            for options in [(), ("--parallel", "3")]:
                with self.subTest(options=options):
                    status, output = self.ctest(folder, *options)
                    self.assertEqual(status, 0, output)
                    end = output[output.index("tests passed"):]
                    self.assertRegex(end, r"\n  p\.Q\.skips: no widget here\n")
                    self.assertRegex(
                        end, r"\n  p\.Q\.writes_then_skips: no gadget here\n")
                    self.assertRegex(end, r"\n  g\.H\.skips: no x87 here\n")
                    self.assertIn("The 3 cases that did not run", end)
                    self.assertNotIn("p.Q.passes:", end)
            status, output = self.ctest(folder, "-R", "passes")
            self.assertEqual(status, 0, output)
            self.assertNotIn("did not run", output)
