"""Checks of the harness's own helpers, where a fault of theirs would
fail other checks at random."""

import os
import subprocess
import sys
import tempfile
import unittest

from harness import house_tool, path_with_fake
from walk_support.processes import end, start

# Shells that run the fake side by side, and how often each runs it.
SHELLS = 4
RUNS = 500
# Processes that make the fake again and again meanwhile.
REMAKERS = 4
# Seconds the runs may take: a gross bound.
RUNS_WITHIN = 300


@house_tool
class Fakes(unittest.TestCase):
    def test_a_fake_made_again_while_it_runs_runs_whole(self):
        """A fake that cases side by side make again, as each part of the
        release's second make does, runs whole every time, never as the
        empty script that a shell runs as a success that did nothing."""
        with tempfile.TemporaryDirectory() as folder:
            path = path_with_fake(folder, "tool", "echo whole")
            remake = ("import sys\nfrom harness import path_with_fake\n"
                      "while True:\n"
                      "    path_with_fake(sys.argv[1], 'tool', 'echo whole')\n")
            remakers = [start([sys.executable, "-c", remake, folder],
                              env=dict(os.environ,
                                       PYTHONPATH=os.pathsep.join(sys.path)))
                        for _ in range(REMAKERS)]
            try:
                shells = [subprocess.Popen(
                    ["sh", "-c", f'for i in $(seq {RUNS}); do tool; done'],
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                    text=True, env=dict(os.environ, PATH=path))
                    for _ in range(SHELLS)]
                said = [line for shell in shells
                        for line in shell.communicate(
                            timeout=RUNS_WITHIN)[0].splitlines(True)]
            finally:
                for remaker in remakers:
                    end(remaker)
            self.assertEqual(len(said), SHELLS * RUNS,
                             f"{SHELLS * RUNS - len(said)} runs said "
                             f"nothing: {set(said)}")
            self.assertEqual(set(said), {"whole\n"})


if __name__ == "__main__":
    unittest.main()
