"""Checks of the roots' cache (walk_support.roots_cache), with a maker
that writes a small tarball of its own in place of mmdebstrap: an entry
is made once and taken after, a damaged one is made anew, one that a
run holds is never removed, two runs at once make it once, and another
cache is taken from as it is; and of
the keys of Debian roots (walk_support.debian_root), made by mmdebstrap
from an archive of a few packages of the check's own."""

import concurrent.futures
import contextlib
import json
import os
import shutil
import tempfile
import threading
import time
import unittest
from unittest import mock

from harness import house_tool
from walk_support.checks import need, run
from walk_support.debian_root import debian_architecture
from walk_support import debian_root, roots_cache
from walk_support.namespaces import Namespace

NAME = "bookworm-check"
# Seconds that the slow maker takes, so that a second run comes while it
# makes the entry.
SLOW = 0.5
# Seconds in which a held entry must be taken: a gross bound, for what
# takes milliseconds.
HELD_TAKE = 10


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

    @contextlib.contextmanager
    def held(self, inputs):
        """The entry of inputs, held by another run, as a thread of its own,
        until the block ends."""
        holding, release = threading.Event(), threading.Event()

        def hold():
            with roots_cache.entry(NAME, inputs, self.make,
                                   say=self.said.append, cache=self.cache):
                holding.set()
                release.wait()

        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            holder = pool.submit(hold)
            holding.wait()
            try:
                yield
            finally:
                release.set()
                holder.result()

    def test_other_keys_of_the_name_go_unless_held(self):
        """Making the entry of new inputs removes the one of the earlier
        inputs, but not while another run holds it."""
        self.take("earlier")
        earlier = self.entries()
        with self.held("earlier"):
            self.take("later")
            self.assertEqual(len(self.entries()), 2, "a held entry went")
        self.take("latest")
        self.assertEqual(len(self.entries()), 1)
        self.assertNotIn(earlier[0], self.entries())

    def test_a_held_entry_is_taken_at_once(self):
        """While one run holds a whole entry, another takes it at once,
        without waiting for the first to let it go."""
        self.take()
        # The holder lets go before the taker is waited for.
        with concurrent.futures.ThreadPoolExecutor(1) as pool, \
                self.held("inputs"):
            taker = pool.submit(self.take)
            try:
                taker.result(timeout=HELD_TAKE)
            except concurrent.futures.TimeoutError:
                self.fail(f"a held entry was not taken in {HELD_TAKE} s")
        self.assertEqual(len(self.made), 1, self.said)

    def test_a_new_entry_names_what_changed(self):
        """An entry made where one of other inputs of its name was kept
        says which inputs differ, as they are beside it: each field, and
        in a list of NAME=VALUE items each item that is new, gone or
        changed; a first entry says that none was kept, and one taken
        says nothing of the kind."""
        def inputs(code, *packages):
            return json.dumps({"code": code, "packages": list(packages)})

        def entry(text):
            with roots_cache.entry(NAME, text, self.make,
                                   say=self.said.append,
                                   cache=self.cache) as made:
                with open(made + ".inputs") as kept:
                    self.assertEqual(kept.read(), text)
                return made

        first = entry(inputs("a", "libc6:amd64=2.36-9",
                             "linux-libc-dev:amd64=6.1.196-1", "old:all=1"))
        self.assertEqual((first.taken, first.why),
                         (False, f"no entry of {NAME} was kept"))
        later = inputs("b", "libc6:amd64=2.36-9",
                       "linux-libc-dev:amd64=6.1.197-1", "new:all=2")
        second = entry(later)
        self.assertFalse(second.taken)
        for said in ["its field code differs",
                     "linux-libc-dev:amd64 6.1.196-1 is now 6.1.197-1",
                     "old:all 1 is gone", "new:all 2 is new",
                     os.path.basename(first)]:
            self.assertIn(said, second.why)
        self.assertNotIn("libc6", second.why)
        self.assertIn(second.why, self.said[-1])
        again = entry(later)
        self.assertEqual((again.taken, again.why), (True, None))

    def test_a_taken_cache_gives_what_it_holds_as_it_is(self):
        """An entry and a result that the folder lacks are taken from a
        cache that the run takes from as it is, and that cache is left as
        it was; an entry that is no good there is made in the folder."""
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        other = scratch.name
        with roots_cache.entry(NAME, "inputs", self.make,
                               cache=other) as path:
            kept = path
        roots_cache.remembered("a", lambda: "learnt there", cache=other)

        def state():
            return {name: (os.stat(os.path.join(other, name)).st_size,
                           os.stat(os.path.join(other, name)).st_mtime_ns)
                    for name in os.listdir(other)}

        before = state()
        with mock.patch.dict(os.environ, {roots_cache.TAKEN: other}):
            self.assertEqual(self.take(), b"a root\n" * 1000)
            self.assertEqual(roots_cache.remembered(
                "a", lambda: "learnt here", cache=self.cache), "learnt there")
            self.assertEqual((len(self.made), self.entries()), (1, []),
                             self.said)
            self.assertEqual(self.said[-1], f"took {kept} from the cache")
            self.assertEqual(state(), before)
            change_a_byte(kept)
            before = state()
            self.assertEqual(self.take(), b"a root\n" * 1000)
            self.assertEqual((len(self.made), len(self.entries())), (2, 1),
                             self.said)
            self.assertEqual(state(), before)

    def test_a_result_is_remembered_for_its_inputs(self):
        """remembered() learns a result once for the same inputs, again for
        other inputs, and again where what it kept is damaged."""
        learnt = []

        def learn(value):
            learnt.append(value)
            return [value, {"as": "json"}]

        def recall(inputs, value):
            return roots_cache.remembered(inputs, lambda: learn(value),
                                          cache=self.cache)

        self.assertEqual(recall("a", 1), [1, {"as": "json"}])
        self.assertEqual(recall("a", 2), [1, {"as": "json"}])
        self.assertEqual(recall("b", 3), [3, {"as": "json"}])
        for kept in os.listdir(self.cache):
            with open(os.path.join(self.cache, kept), "w") as file:
                file.write("{cut sh")
        self.assertEqual(recall("a", 4), [4, {"as": "json"}])
        self.assertEqual(learnt, [1, 3, 4])

    def test_runs_with_one_pid_learn_at_once(self):
        """Runs in PID namespaces of their own can share the folder and a
        pid, as CI's jobs do: two that learn one result at once, here
        threads of one process, each writing while the other writes, both
        keep it, and what is kept is whole."""
        both = threading.Barrier(2, timeout=SLOW * 100)
        dump = json.dump

        def writing(value, file, **options):
            dump(value, file, **options)
            file.flush()
            both.wait()

        with mock.patch.object(roots_cache.json, "dump", writing), \
                concurrent.futures.ThreadPoolExecutor(2) as pool:
            learnt = list(pool.map(lambda value: roots_cache.remembered(
                "a", lambda: [value], cache=self.cache), (1, 2)))
        self.assertEqual(learnt, [[1], [2]])
        self.assertIn(roots_cache.remembered("a", lambda: "learnt again",
                                             cache=self.cache), learnt)
        self.assertEqual([name for name in os.listdir(self.cache)
                          if name.endswith(".new")], [])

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


def write_archive(folder, versions):
    """A flat apt archive in folder of empty packages for all
    architectures, each of versions' names at its version, as
    apt-ftparchive indexes it; walk-a depends on walk-b, and
    usr-is-merged is usrmerge's, as the merged-usr hook expects."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, version in versions.items():
        tree = os.path.join(folder, "tree")
        os.makedirs(os.path.join(tree, "DEBIAN"))
        os.makedirs(os.path.join(tree, "usr", "share", name))
        with open(os.path.join(tree, "DEBIAN", "control"), "w") as control:
            control.write(
                f"Package: {name}\nVersion: {version}\nArchitecture: all\n"
                "Maintainer: check <check@example.invalid>\n"
                "Description: check\n" +
                {"walk-a": "Depends: walk-b\n",
                 "usr-is-merged": "Source: usrmerge\n"}.get(name, ""))
        run("dpkg-deb", "--root-owner-group", "--build", tree,
            os.path.join(folder, f"{name}_{version}_all.deb"))
        shutil.rmtree(tree)
    for index in ("packages", "release"):
        with open(os.path.join(folder, index.title()), "wb") as file:
            file.write(run("apt-ftparchive", index, ".",
                           cwd=folder).stdout)


@house_tool
class Keys(unittest.TestCase):
    """A Debian root is kept by what it holds: an upload of a package that
    it does not hold takes the kept root, and one of a package that it
    holds makes it anew, saying which; and by QEMU's version only where
    QEMU runs in it, for another architecture than the machine's."""

    @contextlib.contextmanager
    def roots(self):
        """A maker of roots, each of the packages of an archive of the
        check's own, in a cache of the check's own: root(versions, arch)
        makes or takes one for arch with the archive at versions, and
        gives whether it was taken, and why it was made."""
        need("mmdebstrap", "apt-ftparchive", "dpkg-deb")
        with tempfile.TemporaryDirectory() as scratch, mock.patch.dict(
                os.environ, {"XDG_CACHE_HOME": os.path.join(scratch, "cache"),
                             debian_root.roots_cache.FRESH: ""}), \
                Namespace() as namespace:
            archive = os.path.join(scratch, "archive")
            mirror = [f"deb [trusted=yes] copy://{archive} ./"]

            def root(versions, arch=debian_architecture()):
                write_archive(archive, versions)
                with debian_root.make_tarball(
                        namespace, f"check-root-{arch}", arch, ["walk-a"],
                        "extract", release="check",
                        mirror=mirror) as tarball:
                    names = run("tar", "-tf", tarball).stdout.decode()
                    self.assertIn("./usr/share/walk-b/", names)
                    self.assertNotIn("walk-c", names)
                    return tarball.taken, tarball.why

            yield root

    def test_a_root_is_made_anew_for_a_package_that_it_holds(self):
        versions = {"usr-is-merged": "35", "walk-a": "1", "walk-b": "1",
                    "walk-c": "1"}
        with self.roots() as root:
            name = f"check-root-{debian_architecture()}"
            self.assertEqual(root(versions),
                             (False, f"no entry of {name} was kept"))
            versions["walk-c"] = "2"
            self.assertEqual(root(versions), (True, None))
            versions["walk-b"] = "2"
            taken, why = root(versions)
            self.assertFalse(taken)
            self.assertIn("walk-b:all 1 is now 2", why)
            self.assertNotIn("walk-c:", why)

    def test_qemu_decides_only_a_root_of_another_architecture(self):
        versions = {"usr-is-merged": "35", "walk-a": "1", "walk-b": "1"}
        native = debian_architecture()
        other = "arm64" if native != "arm64" else "amd64"
        found = debian_root.installed_version
        qemu = {"version": "1:1"}

        def installed(package):
            if package == "qemu-user-static":
                return qemu["version"]
            return found(package)

        with mock.patch.object(debian_root, "installed_version",
                               installed), self.roots() as root:
            for arch, made_anew in ((native, False), (other, True)):
                with self.subTest(arch=arch):
                    qemu["version"] = "1:1"
                    self.assertFalse(root(versions, arch)[0])
                    qemu["version"] = "1:2"
                    taken, why = root(versions, arch)
                    self.assertEqual(taken, not made_anew, why)
                    if made_anew:
                        self.assertIn("qemu-user-static 1:1 is now 1:2",
                                      why)

if __name__ == "__main__":
    unittest.main()
