"""Checks of the Debian roots' namespaces (walk_support.debian_root): each
is whole before anything enters it, and mounts a binfmt_misc of its own
where the kernel gives one, or fails saying why.

Whether a namespace is whole when entered matters where newuidmap and
newgidmap map its ids, one after the other, as they do for an ordinary
user: root with no subordinate ids maps its own at once, so run as root
that check skips. CI runs these checks in its namespaces leg, as its own
ordinary user.
"""

import concurrent.futures
import os
import shutil
import tempfile
import unittest

from harness import debian_architecture, host_only, need, path_with_fake
from walk_support.debian_root import (BINFMT, OWN_BINFMT_SINCE, Namespace,
                                      kernel_version, maps_own_ids)

HOST = host_only("the namespaces are checked on this machine")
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
    if kernel_version() < OWN_BINFMT_SINCE:
        raise unittest.SkipTest(f"Linux {os.uname().release} gives a user "
                                f"namespace no binfmt_misc of its own")


def own_binfmt(_):
    """Makes a namespace that mounts a binfmt_misc of its own, and says
    whether it is mounted there."""
    with Namespace(native(), say=lambda text: None) as namespace:
        mounts = namespace.run("cat", "/proc/self/mounts").stdout.decode()
        return any(line.split()[1:3] == [BINFMT, "binfmt_misc"]
                   for line in mounts.splitlines())


class Namespaces(unittest.TestCase):
    """Namespaces made side by side, and one whose mount fails."""

    @HOST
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
                "uids and the gids (.ci/run's namespaces leg runs it as its "
                "own user)")
        with tempfile.TemporaryDirectory() as folder:
            path = os.environ["PATH"]
            os.environ["PATH"] = path_with_fake(
                folder, "newgidmap", f"sleep {GID_MAP_DELAY}\n"
                f"exec {shutil.which('newgidmap')} \"$@\"")
            try:
                with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
                    mounted = list(pool.map(own_binfmt, range(MADE)))
            finally:
                os.environ["PATH"] = path
        self.assertTrue(all(mounted), f"{mounted.count(False)} of {MADE} "
                        f"have no binfmt_misc of their own")

    @HOST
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
                with self.assertRaises(AssertionError) as failure, \
                        Namespace(native(), say=lambda text: None):
                    pass
            finally:
                os.environ["PATH"] = path
        self.assertTrue("out of order" in str(failure.exception),
                        f"the failure says {failure.exception}")


if __name__ == "__main__":
    unittest.main()
