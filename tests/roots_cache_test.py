"""Checks of the roots' cache (walk_support.roots_cache), with a maker
that writes a small tarball of its own in place of mmdebstrap: an entry
is made once and taken after, a damaged one is made anew, one that a
run holds is never removed, and two runs at once make it once."""

import concurrent.futures
import os
import tempfile
import threading
import time
import unittest
from unittest import mock

from harness import house_tool
from walk_support import roots_cache

NAME = "bookworm-check"
# Seconds that the slow maker takes, so that a second run comes while it
# makes the entry.
SLOW = 0.5


def change_a_byte(path):
    with open(path, "r+b") as tarball:
        tarball.write(b"A")


@house_tool
class Cache(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.cache = scratch.name
        self.made = []
        self.said = []

    def make(self, path, delay=0):
        self.made.append(path)
        time.sleep(delay)
        with open(path, "wb") as tarball:
            tarball.write(b"a root\n" * 1000)

    def take(self, inputs="inputs", delay=0):
        """The entry for inputs, made by the maker where it must be; its
        bytes."""
        with roots_cache.entry(NAME, inputs,
                               lambda path: self.make(path, delay),
                               say=self.said.append,
                               cache=self.cache) as path:
            with open(path, "rb") as tarball:
                return tarball.read()

    def entries(self):
        return sorted(name for name in os.listdir(self.cache)
                      if name.endswith(".tar"))

    def test_made_once_and_taken_after(self):
        first = self.take()
        self.assertEqual(self.take(), first)
        self.assertEqual(len(self.made), 1, self.said)
        self.assertTrue(self.said[-1].startswith("took "), self.said)

    def test_a_damaged_entry_is_made_anew(self):
        """An entry cut short, one changed in place and one without its
        record are each found before use, and made anew, saying so."""
        whole = self.take()
        damages = {
            "cut short": lambda path: os.truncate(path, len(whole) // 2),
            "changed": change_a_byte,
            "without its record": lambda path: os.remove(path + ".record"),
        }
        for damage, do in damages.items():
            with self.subTest(damage=damage):
                do(os.path.join(self.cache, self.entries()[0]))
                made = len(self.made)
                self.assertEqual(self.take(), whole)
                self.assertEqual(len(self.made), made + 1, self.said)
                if damage != "without its record":
                    self.assertIn("is no good", self.said[-2])

    def test_other_keys_of_the_name_go_unless_held(self):
        """Making the entry of new inputs removes the one of the earlier
        inputs, but not while another run holds it."""
        self.take("earlier")
        earlier = self.entries()
        held, release = threading.Event(), threading.Event()

        def hold():
            with roots_cache.entry(NAME, "earlier", self.make,
                                   say=self.said.append, cache=self.cache):
                held.set()
                release.wait()

        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            holder = pool.submit(hold)
            held.wait()
            self.take("later")
            self.assertEqual(len(self.entries()), 2, "a held entry went")
            release.set()
            holder.result()
        self.take("latest")
        self.assertEqual(len(self.entries()), 1)
        self.assertNotIn(earlier[0], self.entries())

    def test_two_runs_at_once_make_it_once(self):
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            taken = list(pool.map(lambda _: self.take(delay=SLOW), range(4)))
        self.assertEqual(len(self.made), 1, self.said)
        self.assertEqual(len(set(taken)), 1)
        self.assertEqual(len(taken[0]), len(b"a root\n") * 1000)

    def test_the_switch_makes_it_fresh(self):
        self.take()
        with mock.patch.dict(os.environ,
                             {roots_cache.FRESH: str(time.time() + 1)}):
            self.take()
        self.assertEqual(len(self.made), 2, self.said)
        self.take()
        self.assertEqual(len(self.made), 2, self.said)


if __name__ == "__main__":
    unittest.main()
