"""Checks of where Debian roots unpack (walk_support.unpacking): in
memory while the tmpfs has a slot free, on disk after, and never beside
what another run holds; each place goes with all in it."""

import contextlib
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

from namespaces_test import need_namespace_mounts
from harness import house_tool
from walk_support import unpacking
from walk_support.processes import adopting
from walk_support.namespaces import maps_own_ids, need_subordinate_ids

# Seconds: gross bounds for the command to start, and to stop with its
# place removed.
STARTS_WITHIN = 30
STOPS_WITHIN = 30


@house_tool
class Place(unittest.TestCase):
    def setUp(self):
        # A place is removed in a namespace, which maps root's own ids.
        need_namespace_mounts()
        if not maps_own_ids():
            need_subordinate_ids()
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.memory = os.path.join(scratch.name, "memory")
        self.disk = os.path.join(scratch.name, "disk")
        os.mkdir(self.memory)
        os.mkdir(self.disk)
        # The scratch folder's file system stands for a tmpfs of two roots.
        stat = os.statvfs(self.memory)
        room = stat.f_blocks * stat.f_frsize // 2
        # The machine's slots: names of the case's own, more than the
        # tmpfs has.
        machine = f"random_walk_1d-check-{os.getpid()}-{{}}"
        for patch in (mock.patch.object(unpacking, "ROOM", room),
                      mock.patch.object(unpacking, "MACHINE_SLOTS", machine),
                      mock.patch.object(
                          unpacking, "MACHINE_SHARE",
                          room * 4.5 / unpacking.memory_total()),
                      mock.patch.dict(os.environ,
                                      {unpacking.MEMORY: self.memory})):
            patch.start()
            self.addCleanup(patch.stop)

    def left(self):
        return sorted(name for folder in (self.memory, self.disk)
                      for name in os.listdir(folder)
                      if not name.endswith(".lock"))

    def test_memory_takes_as_many_roots_as_it_has_slots_then_disk(self):
        with unpacking.place(self.disk) as first, \
                unpacking.place(self.disk) as second, \
                unpacking.place(self.disk) as third:
            places = [first, second, third]
            self.assertEqual([os.path.dirname(place) for place in places],
                             [self.memory, self.memory, self.disk], places)
            self.assertEqual(len(set(places)), 3, places)
            for place in places:
                self.assertEqual(os.listdir(place), [])
                self.assertEqual(os.stat(place).st_mode & 0o777, 0o755)
        self.assertEqual(self.left(), [], "places outlived their blocks")
        with unpacking.place(self.disk) as again:
            self.assertEqual(os.path.dirname(again), self.memory,
                             "a slot given back stays held")

    def test_runs_side_by_side_share_the_machines_slots(self):
        """Where the machine's memory holds one root, a second unpacks on
        disk, though its run's tmpfs has a slot free, and then in memory
        once the first is gone."""
        share = unpacking.ROOM * 1.5 / unpacking.memory_total()
        with mock.patch.object(unpacking, "MACHINE_SHARE", share):
            with unpacking.place(self.disk) as first, \
                    unpacking.place(self.disk) as second:
                self.assertEqual([os.path.dirname(first),
                                  os.path.dirname(second)],
                                 [self.memory, self.disk])
            with unpacking.place(self.disk) as again:
                self.assertEqual(os.path.dirname(again), self.memory)

    def test_without_memory_a_root_unpacks_on_disk(self):
        del os.environ[unpacking.MEMORY]
        with unpacking.place(self.disk) as place:
            self.assertEqual(os.path.dirname(place), self.disk)

    def test_a_slot_that_a_killed_run_left_full_is_emptied(self):
        left = os.path.join(self.memory, "slot-0", "root.x", "etc")
        os.makedirs(left)
        with unpacking.place(self.disk) as place:
            self.assertEqual(os.path.dirname(place), self.memory)
            self.assertEqual(os.listdir(place), [])

    def test_a_root_of_subordinate_ids_goes_with_its_place(self):
        """The command line's form, as the release runs sbuild: the
        command's status is its own, and the root that it unpacked, whose
        files are a subordinate id's, goes."""
        unpack = ("import os, sys\n"
                  "from walk_support.namespaces import Namespace\n"
                  "with Namespace(say=print) as namespace:\n"
                  "    namespace.run('sh', '-c', 'mkdir \"$1/root\" && "
                  "touch \"$1/root/file\" && chown -R 1000:1000 "
                  "\"$1/root\" && chmod 0500 \"$1/root\"', 'unpack', "
                  f"os.environ['{unpacking.FOLDER}'])\n"
                  "sys.exit(3)\n")
        for memory in (True, False):
            with self.subTest(memory=memory):
                if not memory:
                    del os.environ[unpacking.MEMORY]
                result = subprocess.run(
                    [sys.executable, "-m", "walk_support.unpacking",
                     sys.executable, "-c", unpack],
                    capture_output=True, text=True,
                    env=dict(os.environ, **{unpacking.DISK: self.disk},
                             PYTHONPATH=os.pathsep.join(sys.path)))
                self.assertEqual(result.returncode, 3, result.stderr)
                self.assertEqual(self.left(), [])

    def test_a_stopped_unpacking_ends_its_command_and_removes_its_place(
            self):
        """SIGTERM to the command line's form, as the release stops a
        build: the command's whole group is killed, a child that the
        command started among it, and the place goes, in memory and on
        disk; the status says the signal."""
        for memory in (True, False):
            with self.subTest(memory=memory), adopting():
                if not memory:
                    os.environ.pop(unpacking.MEMORY, None)
                # The child outlives the command, which never waits for it,
                # and so comes to this process, which learns how it ended.
                process = subprocess.Popen(
                    [sys.executable, "-m", "walk_support.unpacking", "sh", "-c",
                     f'touch "${unpacking.FOLDER}/root"; sleep 600 & '
                     f'echo $! >"${unpacking.FOLDER}/../pid" && '
                     f'mv "${unpacking.FOLDER}/../pid" '
                     f'"${unpacking.FOLDER}/../sleeping"; exec sleep 601'],
                    env=dict(os.environ, **{unpacking.DISK: self.disk},
                             PYTHONPATH=os.pathsep.join(sys.path)))
                child = None
                try:
                    deadline = time.monotonic() + STARTS_WITHIN
                    while child is None:
                        self.assertLess(time.monotonic(), deadline)
                        time.sleep(0.05)
                        child = self.sleeping()
                    process.send_signal(signal.SIGTERM)
                    status = process.wait(timeout=STOPS_WITHIN)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                    if child is not None:
                        # It is this process's child once the command has
                        # ended: a SIGKILL sent before this one decides how
                        # it ends.
                        with contextlib.suppress(ProcessLookupError):
                            os.kill(child, signal.SIGTERM)
                        ended = os.waitpid(child, 0)[1]
                self.assertEqual(status, 128 + signal.SIGTERM)
                self.assertEqual(os.WTERMSIG(ended), signal.SIGKILL,
                                 "the command's child ran on")
                self.assertEqual(self.left(), [])

    def sleeping(self):
        """The pid of the command's child, once it has written it; its file
        goes. None before that."""
        for folder in (self.memory, self.disk):
            sleeping = os.path.join(folder, "sleeping")
            if os.path.exists(sleeping):
                with open(sleeping) as pid:
                    child = int(pid.read())
                os.remove(sleeping)
                return child
        return None


if __name__ == "__main__":
    unittest.main()
