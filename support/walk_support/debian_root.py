"""Debian 12 roots of any architecture, in namespaces of their own, with
no right that their maker lacks.

A Namespace is a user namespace and a mount namespace, made for one use.
Its root is whoever made it, and uids and gids 1 to 65535 are ids that
its maker may give, so that its root can unpack a Debian root as it is:
its maker's subordinate ids (unshare --map-auto, which reads /etc/subuid
and /etc/subgid through newuidmap and newgidmap), or, for a maker that is
root in its user namespace and has none, as the machine's root on a fresh
Debian, those of its own ids below 65536, which it maps itself. Whatever
the namespace mounts is its own and goes with it.

Where this machine does not run an architecture's programs, QEMU's
user-mode emulator (qemu-user-static) runs them, registered with a
binfmt_misc of the namespace's own, which Linux gives a user namespace
since 6.7: no other program on the machine sees the handler, and it goes
with the namespace, however that ends. An older kernel gives none; then
the handlers that the machine has already, as qemu-user-static registers
them, run them, if there are any, and nothing is registered here.

A Root is a fresh copy of a minimal Debian 12 root, unpacked in a
Namespace from a tarball that mmdebstrap made once, with the machine's
/dev and /proc bound into it; it is removed, in the namespace, when it is
closed.
"""

import contextlib
import fcntl
import os
import pwd
import subprocess
import tempfile
import time
import unittest

from walk_support.checks import need, run
from walk_support.closing import Closing
from walk_support.processes import end, start

BINFMT = "/proc/sys/fs/binfmt_misc"
# The handlers QEMU's package describes, one file for each emulator.
BINFMT_CONFS = "/usr/lib/binfmt.d"
ID_COUNT = 65536
# Seconds: making a root's tarball, and each other command in a namespace.
ROOT_TIMEOUT = 1200
COMMAND_TIMEOUT = 300
ENVIRONMENT = ["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:"
               "/sbin:/bin", "HOME=/root", "LANG=C.UTF-8",
               "DEBIAN_FRONTEND=noninteractive"]
# What the package system keeps of its own in a root.
PACKAGE_RECORDS = ("var/lib/dpkg", "var/lib/apt", "var/cache", "var/log",
                   "proc", "dev", "tmp")


@contextlib.contextmanager
def locked(path):
    """Holds an exclusive lock on path while the block runs."""
    with open(path, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def handler_line(emulator):
    """QEMU's description of its handler for emulator."""
    conf = os.path.join(BINFMT_CONFS, f"{emulator}.conf")
    if not os.path.exists(conf):
        raise unittest.SkipTest(f"there is no {conf}: is qemu-user-static "
                                f"installed?")
    with open(conf) as description:
        return description.read().strip()


def own_ids(kind):
    """The ids of kind, uid or gid, below ID_COUNT that this process's user
    namespace maps, each run of them as it stands for itself in a map of a
    namespace below: "FIRST FIRST COUNT" lines. A run never spans two of
    the lines of this namespace's own map, which the kernel refuses."""
    lines = []
    with open(f"/proc/self/{kind}_map") as own:
        for line in own:
            first, _, count = map(int, line.split())
            count = min(count, ID_COUNT - first)
            if count > 0:
                lines.append(f"{first} {first} {count}\n")
    return "".join(lines)


def subordinate_ids_missing():
    """Why /etc/subuid or /etc/subgid gives this user no first range of
    ids enough for ids 1 to ID_COUNT - 1, which unshare --map-auto maps;
    None where both give one."""
    user = pwd.getpwuid(os.geteuid())
    for kind in ("uid", "gid"):
        ranges = []
        with contextlib.suppress(FileNotFoundError), \
                open(f"/etc/sub{kind}") as table:
            ranges = [int(fields[2]) for fields in
                      (line.strip().split(":") for line in table)
                      if len(fields) == 3 and
                      fields[0] in (user.pw_name, str(user.pw_uid))]
        if not ranges or ranges[0] < ID_COUNT - 1:
            return (f"/etc/sub{kind} gives {user.pw_name} no range of "
                    f"{ID_COUNT} subordinate {kind}s, as useradd gives every "
                    f"new user (usermod --add-sub{kind}s adds one)")
    return None


def need_subordinate_ids():
    """Skips the case unless this user has subordinate ids enough."""
    missing = subordinate_ids_missing()
    if missing:
        raise unittest.SkipTest(missing)


def maps_own_ids():
    """Whether a Namespace maps its ids itself, at once: as root with no
    subordinate ids. Wherever the user has them, root in a CI leg among
    them, newuidmap and newgidmap map them, one after the other."""
    return os.geteuid() == 0 and subordinate_ids_missing() is not None


def mapped(pid):
    """Whether the user namespace of process pid is whole: its uids and
    its gids both mapped. newuidmap and newgidmap write them one after
    the other, and a process that enters before the gids are mapped may
    not set its groups."""
    for kind in ("uid", "gid"):
        with open(f"/proc/{pid}/{kind}_map") as ids:
            if not ids.read():
                return False
    return True


# The first Linux that gives a user namespace a binfmt_misc of its own.
OWN_BINFMT_SINCE = (6, 7)


def kernel_version():
    """This machine's Linux, as a tuple of its first two numbers."""
    return tuple(int(part) for part in
                 os.uname().release.split("-")[0].split(".")[:2])


class Namespace(Closing):
    """A user namespace and a mount namespace of our own, in which each
    architecture of emulators, a dict of Debian architecture to QEMU's
    emulator, runs its programs."""

    def __init__(self, emulators=None, say=print):
        self.emulators = dict(emulators or {})
        self.say = say
        self.holder = None

    def __enter__(self):
        need("unshare", "nsenter")
        maps_itself = maps_own_ids()
        if not maps_itself:
            need("newuidmap", "newgidmap")
            need_subordinate_ids()
        mapping = [] if maps_itself else ["--map-root-user", "--map-auto"]
        # The namespaces live as long as this process, which holds them:
        # it waits for its stdin to close, and dies with this one.
        self.holder = start(["unshare", "--user", *mapping, "--mount",
                             "--propagation", "private", "cat"],
                            stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
        with self.opening():
            ours = os.readlink("/proc/self/ns/user")
            pid = self.holder.pid
            self.wait_until(lambda: os.readlink(f"/proc/{pid}/ns/user") !=
                            ours)
            if maps_itself:
                for kind in ("uid", "gid"):
                    with open(f"/proc/{pid}/{kind}_map", "w") as ids:
                        ids.write(own_ids(kind))
            self.wait_until(lambda: mapped(pid))
            self.emulate()
        return self

    def wait_until(self, made):
        """Waits for unshare until made() holds."""
        deadline = time.monotonic() + COMMAND_TIMEOUT
        while True:
            if self.holder.poll() is not None:
                raise AssertionError(
                    f"unshare made no user namespace: "
                    f"{self.holder.stderr.read().decode().strip()}")
            with contextlib.suppress(OSError):
                if made():
                    return
            if time.monotonic() > deadline:
                raise AssertionError("unshare made no user namespace in "
                                     f"{COMMAND_TIMEOUT} s")
            time.sleep(0.01)

    def command(self, *argv):
        """argv as it runs in the namespaces, as their root."""
        return ["nsenter", f"--target={self.holder.pid}", "--user",
                "--mount", "--", *argv]

    def run(self, *argv, timeout=COMMAND_TIMEOUT):
        return run(*self.command(*argv), timeout=timeout)

    def runs(self, arch):
        """Whether arch's programs run in the namespaces."""
        need("arch-test")
        return subprocess.run(self.command("arch-test", arch),
                              capture_output=True,
                              timeout=COMMAND_TIMEOUT).returncode == 0

    def emulate(self):
        """Mounts the namespace's own binfmt_misc, so that no handler of
        the machine's counts in it, and registers there the emulator of
        each architecture that does not run without one. Where the kernel
        is too old to give the namespace one, the machine's handlers must
        run them, or the check is skipped; on a newer kernel, a mount that
        fails is a fault."""
        if not self.emulators:
            return
        mount = subprocess.run(self.command("mount", "-t", "binfmt_misc",
                                            "binfmt_misc", BINFMT),
                               capture_output=True, text=True,
                               timeout=COMMAND_TIMEOUT)
        refused = mount.stderr.strip()
        if mount.returncode != 0 and kernel_version() >= OWN_BINFMT_SINCE:
            raise AssertionError(
                f"the namespace could not mount a binfmt_misc of its own, "
                f"which Linux {os.uname().release} gives it: {refused}")
        kernel = (f"Linux {os.uname().release} gives a user namespace no "
                  f"binfmt_misc of its own ({refused}; 6.7 and newer do)")
        if mount.returncode != 0:
            self.say(f"{kernel}: the machine's handlers run what this "
                     f"machine does not")
        for arch, emulator in self.emulators.items():
            if self.runs(arch):
                continue
            if mount.returncode != 0:
                raise unittest.SkipTest(
                    f"{arch} programs do not run here: {kernel}, and the "
                    f"machine's binfmt_misc has no handler that runs them "
                    f"(Debian's qemu-user-static registers one)")
            self.run("sh", "-c", f'printf %s "$1" >{BINFMT}/register',
                     "register", handler_line(emulator))
            if not self.runs(arch):
                raise AssertionError(f"{arch} programs do not run even with "
                                     f"{emulator} registered")

    def close(self):
        if self.holder:
            end(self.holder)
            self.holder = None


# mmdebstrap's hook that makes /usr merged as debootstrap, and so Debian's
# installer and its container images, make it: with directory symlinks and
# usr-is-merged, not the usrmerge package, which would bring all of Perl
# into the root and run a conversion there, under QEMU where the
# architecture is foreign.
MERGED_USR_HOOK = "/usr/share/mmdebstrap/hooks/merged-usr"


def root_tarball(namespace, folder, arch, include=()):
    """The tarball of a minimal Debian 12 root for arch, with the packages
    of include, made in the namespace once: a later call finds it made."""
    name = "-".join(["bookworm", arch, *include])
    tarball = os.path.join(folder, f"{name}.tar")
    with locked(tarball + ".lock"):
        if not os.path.exists(tarball):
            need("mmdebstrap")
            # The namespace may not mount a /proc or /sys of its own, and
            # apt needs neither.
            namespace.run("mmdebstrap", "--quiet", "--variant=apt",
                          f"--arch={arch}", f"--hook-dir={MERGED_USR_HOOK}",
                          *(f"--include={package}" for package in include),
                          "--skip=chroot/mount/proc,chroot/mount/sys",
                          "--format=tar", "bookworm", tarball + ".new",
                          timeout=ROOT_TIMEOUT)
            os.rename(tarball + ".new", tarball)
    return tarball


class Root(Closing):
    """A fresh copy of the root in tarball, in the namespace, under
    folder; removed when it is closed."""

    def __init__(self, namespace, tarball, folder):
        self.namespace = namespace
        self.path = tempfile.mkdtemp(prefix="root-", dir=folder)
        self.mounted = []
        with self.opening():
            # The namespace cannot make device nodes: the machine's /dev
            # stands for the root's.
            namespace.run("tar", "--numeric-owner", "--exclude=./dev/*",
                          "-xf", tarball, "-C", self.path)
            for what in ("dev", "proc"):
                target = os.path.join(self.path, what)
                namespace.run("mount", "--rbind", f"/{what}", target)
                self.mounted.append(target)

    def close(self):
        # Unmounted first, and removed without crossing into another file
        # system: removing the root must never reach the machine's /dev.
        # Its files are the namespace's ids', so it is removed there.
        if not self.path:
            return
        for target in reversed(self.mounted):
            self.namespace.run("umount", "--lazy", target)
        self.mounted = []
        self.namespace.run("rm", "-rf", "--one-file-system", self.path)
        self.path = None

    def command(self, *argv):
        """argv as it runs in the root, as root, in an environment as bare
        as a fresh login's."""
        return self.namespace.command("chroot", self.path, "/usr/bin/env",
                                      "-i", *ENVIRONMENT, *argv)

    def run(self, *argv, timeout=COMMAND_TIMEOUT):
        """Runs argv in the root to its end, which must be a success."""
        return run(*self.command(*argv), timeout=timeout)

    def files(self):
        """Every path in the root, relative to it, but what is inside the
        package system's own records; listed in the namespace, which may
        read every folder of it."""
        prune = [part for record in PACKAGE_RECORDS
                 for part in ("-o", "-path", f"{self.path}/{record}*")][1:]
        listing = self.namespace.run("find", self.path, "-mindepth", "1",
                                     "-printf", "%P\\n", "(", *prune, ")",
                                     "-prune")
        return set(listing.stdout.decode().splitlines())
