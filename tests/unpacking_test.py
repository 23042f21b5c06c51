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
from walk_support.processes import adopting, process_stat, running
from walk_support.namespaces import maps_own_ids, need_subordinate_ids

# Seconds: gross bounds for the command to start, and to stop with its
# place removed.
STARTS_WITHIN = 30
STOPS_WITHIN = 30

# unpacking's command line, as on a loaded machine: the command runs, and
# stops its caller, before Popen has returned to it.
SLOW_START = """
import os, subprocess, sys, time
from walk_support import unpacking

def popen(args, **options):
    subprocess.Popen = started_at_once
    command = started_at_once(args, **options)
    started = os.path.join(options["env"][unpacking.FOLDER], "..",
                           "started")
    while not os.path.exists(started):
        time.sleep(0.01)
    time.sleep(0.1)
    return command

started_at_once, subprocess.Popen = subprocess.Popen, popen
sys.exit(unpacking.main(sys.argv[1:]))
"""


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
        build, while the command runs and while it is being started: the
        command's whole group is killed, a child that the command started
        among it, and the place goes, in memory and on disk; the status
        says the signal."""
        for stopped, memory in (("while it runs", True),
                                ("while it runs", False),
                                ("as it starts", True),
                                ("as it starts", False)):
            with self.subTest(stopped=stopped, memory=memory), adopting():
                if not memory:
                    os.environ.pop(unpacking.MEMORY, None)
                starts = stopped == "as it starts"
                # The child outlives the command, which never waits for it,
                # and so comes to this process, which learns how it ended.
                # Once the child runs, the command runs nothing that it
                # waits for: a shell that waits reaps whatever child ends.
                command = (f'touch "${unpacking.FOLDER}/root"; sleep 600 & '
                           + ("kill -TERM $PPID; " if starts else "")
                           + f'echo "$$ $!" >"${unpacking.FOLDER}/../started"'
                           '; exec sleep 601')
                process = subprocess.Popen(
                    [sys.executable,
                     *(("-c", SLOW_START) if starts
                       else ("-m", "walk_support.unpacking")),
                     "sh", "-c", command],
                    env=dict(os.environ, **{unpacking.DISK: self.disk},
                             PYTHONPATH=os.pathsep.join(sys.path)))
                pids = None
                try:
                    deadline = time.monotonic() + STARTS_WITHIN
                    while not starts and pids is None:
                        self.assertLess(time.monotonic(), deadline)
                        time.sleep(0.05)
                        pids = self.started()
                    if not starts:
                        process.send_signal(signal.SIGTERM)
                    status = process.wait(timeout=STOPS_WITHIN)
                    pids = pids or self.started()
                    self.assertIsNotNone(pids, "the command never started")
                    group, child = pids
                    ran_on = self.running_on(group)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                    if pids is not None:
                        with contextlib.suppress(ProcessLookupError):
                            os.killpg(pids[0], signal.SIGKILL)
                        self.running_on(pids[0])
                        # It is this process's child once the command has
                        # ended: a SIGKILL sent before this one decides how
                        # it ends.
                        with contextlib.suppress(ProcessLookupError):
                            os.kill(pids[1], signal.SIGTERM)
                        ended = os.waitpid(pids[1], 0)[1]
                self.assertEqual(status, 128 + signal.SIGTERM)
                self.assertEqual(ran_on, [], "the command's group ran on")
                self.assertEqual(os.WTERMSIG(ended), signal.SIGKILL,
                                 "the command's child ran on")
                self.assertEqual(self.left(), [])

    def started(self):
        """The command's group and its child's pid, once it has written
        them whole; their file goes. None before that."""
        for folder in (self.memory, self.disk):
            started = os.path.join(folder, "started")
            with contextlib.suppress(FileNotFoundError), \
                    open(started) as pids:
                written = pids.read()
                if written.endswith("\n"):
                    os.remove(started)
                    group, child = map(int, written.split())
                    return group, child
        return None

    def running_on(self, group):
        """The pids of group that still run once STOPS_WITHIN has passed:
        none, where the group was killed."""
        deadline = time.monotonic() + STOPS_WITHIN
        while True:
            members = [int(pid) for pid in filter(str.isdigit,
                                                  os.listdir("/proc"))
                       if running(pid) and self.group_of(pid) == group]
            if not members or time.monotonic() > deadline:
                return members
            time.sleep(0.05)

    @staticmethod
    def group_of(pid):
        try:
            return int(process_stat(pid)[2])
        except (FileNotFoundError, ProcessLookupError):
            return None


if __name__ == "__main__":
    unittest.main()
