"""Checks of the house's namespaces (walk_support.namespaces): each
is whole before anything enters it, and mounts a binfmt_misc of its own
where the kernel gives one, or fails saying why.

Whether a namespace is whole when entered matters where newuidmap and
newgidmap map its ids, one after the other, as they do for an ordinary
user: root with no subordinate ids maps its own at once, so run as root
that check skips. CI runs these checks in its namespaces job, as its own
ordinary user.
"""

import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import unittest.mock

import walk_support
from harness import house_tool, path_with_fake
from walk_support.debian_root import debian_architecture
from walk_support.namespaces import (BINFMT, COMMAND_TIMEOUT, LINUX,
                                     Namespace, kernel_release, maps_own_ids,
                                     own_binfmt)
from walk_support.checks import Failed, Unavailable, need
from walk_support.processes import end, start

# Namespaces made in all, and at once.
MADE = 400
AT_ONCE = 8
# Seconds that newgidmap waits before it maps the gids, after newuidmap has
# mapped the uids: a namespace entered before its gids are mapped is
# entered in that window, whatever the machine's load.
GID_MAP_DELAY = 0.2
# This machine's architecture, which needs no emulator: a namespace for it
# mounts its binfmt_misc, and registers nothing there.
def native():
    return {debian_architecture(): "no emulator"}


def need_own_binfmt():
    if not own_binfmt():
        raise unittest.SkipTest(f"Linux {kernel_release()} gives a user "
                                f"namespace no binfmt_misc of its own")


def mounts_own_binfmt(_):
    """Makes a namespace that mounts a binfmt_misc of its own, and says
    whether it is mounted there."""
    with Namespace(native(), say=lambda text: None) as namespace:
        mounts = namespace.run("cat", "/proc/self/mounts").stdout.decode()
        return any(line.split()[1:3] == [BINFMT, "binfmt_misc"]
                   for line in mounts.splitlines())


@house_tool
class Namespaces(unittest.TestCase):
    """Namespaces made side by side, and one whose mount fails."""

    def test_each_mounts_its_own_binfmt_misc(self):
        """Namespaces made one after another, several at a time, are each
        whole when entered, though newgidmap maps their gids a while after
        newuidmap has mapped their uids, and each mounts a binfmt_misc of
        its own: none is skipped and none fails."""
        need("unshare", "nsenter", "mount", "arch-test", "newgidmap")
        need_own_binfmt()
        if maps_own_ids():
            raise unittest.SkipTest(
                "only an ordinary user's namespaces can show the race: root "
                "with no subordinate ids maps a namespace's ids at once, "
                "where newuidmap and newgidmap leave a window between the "
                "uids and the gids (CI's namespaces job runs it as its "
                "own user)")
        with tempfile.TemporaryDirectory() as folder:
            path = os.environ["PATH"]
            os.environ["PATH"] = path_with_fake(
                folder, "newgidmap", f"sleep {GID_MAP_DELAY}\n"
                f"exec {shutil.which('newgidmap')} \"$@\"")
            try:
                with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
                    mounted = list(pool.map(mounts_own_binfmt, range(MADE)))
            finally:
                os.environ["PATH"] = path
        self.assertTrue(all(mounted), f"{mounted.count(False)} of {MADE} "
                        f"have no binfmt_misc of their own")

    def test_an_older_linux_leaves_it_to_the_machine(self):
        """Taken for Linux 6.1, which gives a user namespace no binfmt_misc
        of its own, a namespace mounts none, and runs this machine's
        programs as they are; another architecture's runs there only
        through a handler of the machine's, and without one the check
        skips, naming the kernel."""
        need("unshare", "nsenter", "arch-test")
        foreign, emulator = (("s390x", "qemu-s390x")
                             if debian_architecture() != "s390x" else
                             ("amd64", "qemu-x86_64"))
        with unittest.mock.patch.dict(os.environ, {LINUX: "6.1.0-28-amd64"}):
            self.assertFalse(mounts_own_binfmt(0))
            try:
                with Namespace({foreign: emulator},
                               say=lambda text: None) as namespace:
                    self.assertTrue(namespace.runs(foreign))
            except Unavailable as skip:
                self.assertIn("Linux 6.1.0-28-amd64", str(skip))

    def test_a_failed_mount_is_a_fault_not_a_skip(self):
        """Where the kernel gives a namespace a binfmt_misc of its own, a
        mount of it that fails for another reason fails the check, naming
        the error, and skips nothing."""
        need("unshare", "nsenter", "arch-test")
        need_own_binfmt()
        with tempfile.TemporaryDirectory() as folder:
            path = os.environ["PATH"]
            os.environ["PATH"] = path_with_fake(
                folder, "mount", "echo 'mount: out of order' >&2\nexit 32")
            try:
                with self.assertRaises(Failed) as failure, \
                        Namespace(native(), say=lambda text: None):
                    pass
            finally:
                os.environ["PATH"] = path
        self.assertTrue("out of order" in str(failure.exception),
                        f"the failure says {failure.exception}")


if __name__ == "__main__":
    unittest.main()


# Renames of a table over the held one, from outside the namespace.
RENAMES = 30

# In a mount namespace of its own: holds FOLDER's subuid as the text it is
# given, then reads it, a line each time a line comes on stdin.
HOLDER = '''\
import sys
from walk_support import namespaces
folder, scratch, text = sys.argv[1:]
namespaces.hold_tables({"subuid": text}, scratch, folder)
print("held", flush=True)
for _ in sys.stdin:
    with open(folder + "/subuid") as table:
        print(table.read().strip(), flush=True)
'''

# As root in a mount namespace of its own, with tables that give another
# user the first range and root the second: the maps of a Namespace.
MAPPER = '''\
import sys, tempfile
from walk_support import namespaces
tables = {f"sub{kind}": sys.argv[1] for kind in namespaces.KINDS}
namespaces.hold_tables(tables, tempfile.mkdtemp())
with namespaces.Namespace() as namespace:
    for kind in namespaces.KINDS:
        print(namespace.run("cat", f"/proc/self/{kind}_map").stdout.decode())
'''


def need_namespace_mounts():
    """Skips the case where no user namespace of ours may mount, as in a
    chroot, in which Linux makes none."""
    with tempfile.TemporaryDirectory() as folder:
        probe = subprocess.run(["unshare", "--user", "--map-root-user",
                                "--mount", "mount", "-t", "tmpfs", "tmpfs",
                                folder], capture_output=True, text=True)
    if probe.returncode != 0:
        raise unittest.SkipTest(f"no user namespace here may mount: "
                                f"{probe.stderr.strip()}")


def python_here():
    """A child's environment in which walk_support imports."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(os.path.dirname(walk_support.__file__)),
         os.environ.get("PYTHONPATH", "")]))


@house_tool
class Ids(unittest.TestCase):
    """The ids that a namespace maps, and the tables that give them."""

    def test_held_tables_outlast_renames_of_the_machines(self):
        """A table held in a namespace, as a CI job holds /etc/subuid, stays
        the namespace's while the folder's own is renamed over from
        outside, as useradd and userdel replace it, again and again; and
        outside, the folder's own is as the renames left it."""
        need("unshare", "mount")
        need_namespace_mounts()
        with tempfile.TemporaryDirectory() as folder:
            tables = os.path.join(folder, "etc")
            os.mkdir(tables)
            table = os.path.join(tables, "subuid")
            with open(table, "w") as machine:
                machine.write("machine:100000:65536\n")
            holder = start(["unshare", "--user", "--map-root-user",
                            "--mount", "--propagation", "private",
                            sys.executable, "-c", HOLDER, tables,
                            os.path.join(folder, "scratch"),
                            "root:1:65535\n"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           env=python_here(), text=True)
            self.addCleanup(end, holder)
            self.assertEqual(holder.stdout.readline().strip(), "held")
            for trial in range(RENAMES):
                with open(table + ".new", "w") as machine:
                    machine.write(f"user{trial}:{100000 + trial}:65536\n")
                os.rename(table + ".new", table)
                holder.stdin.write("read\n")
                holder.stdin.flush()
                self.assertEqual(holder.stdout.readline().strip(),
                                 "root:1:65535",
                                 f"after {trial + 1} renames, the namespace "
                                 f"reads the machine's table")
                with open(table) as machine:
                    self.assertEqual(machine.read(),
                                     f"user{trial}:{100000 + trial}:65536\n")

    def test_a_namespace_maps_its_users_own_range_wherever_it_stands(self):
        """Root, whose range is the second line of the tables, after
        another user's, makes a Namespace that maps root's range, not the
        first line's."""
        need("unshare", "mount", "newuidmap", "newgidmap")
        with open("/proc/self/uid_map") as own:
            if os.geteuid() != 0 or \
                    own.read().split() != ["0", "0", "4294967295"]:
                raise unittest.SkipTest(
                    "only the machine's root may give itself tables in "
                    "which another user's line stands first")
        first = 1 << 30
        result = subprocess.run(
            ["unshare", "--mount", "--propagation", "private",
             sys.executable, "-c", MAPPER,
             f"other:100000:65536\nroot:{first}:65536\n"],
            capture_output=True, text=True, env=python_here(),
            timeout=COMMAND_TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        maps = [line.split() for line in result.stdout.splitlines()
                if line.strip()]
        expected = [["0", str(os.geteuid()), "1"], ["1", str(first), "65535"]]
        self.assertEqual(maps[:2], expected, result.stdout)
        self.assertEqual(maps[2], ["0", str(os.getegid()), "1"],
                         result.stdout)
        self.assertEqual(maps[3], ["1", str(first), "65535"], result.stdout)
