"""Debian 12 roots of any architecture, in namespaces of their own.

A Namespace is a user namespace and a mount namespace, made for one use:
every uid and gid below 65536 stands for itself in it, so that its root
can unpack a Debian root as it is, and whatever it mounts is its own and
goes with it. Where this machine does not run an architecture's programs,
QEMU's user-mode emulator (qemu-user-static) runs them, registered with a
binfmt_misc of the namespace's own, which Linux gives a user namespace
since 6.7: no other program on the machine sees the handler, and it goes
with the namespace, however that ends. On an older kernel the handler is
registered with the machine's binfmt_misc, under a lock that every run
on the machine shares and with a name that is this run's own
(RANDOM_WALK_RUN_ID, which a CI leg sets), and removed again.

A Root is a fresh copy of a minimal Debian 12 root, unpacked in a
Namespace from a tarball that mmdebstrap made once, with the machine's
/dev and /proc bound into it; it is removed when it is closed.
"""

import contextlib
import fcntl
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from walk_support.checks import need, run
from walk_support.processes import end, start

BINFMT = "/proc/sys/fs/binfmt_misc"
# The handlers QEMU's package describes, one file for each emulator.
BINFMT_CONFS = "/usr/lib/binfmt.d"
# Shared by every run on the machine, so not in /tmp, which a CI leg has
# of its own.
MACHINE_LOCK = "/run/lock/random-walk-1d-binfmt.lock"
HANDLER_PREFIX = "random-walk-1d-"
ID_COUNT = 65536
ROOT_TIMEOUT = 1200
STEP_TIMEOUT = 300
ENVIRONMENT = ["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:"
               "/sbin:/bin", "HOME=/root", "LANG=C.UTF-8",
               "DEBIAN_FRONTEND=noninteractive"]


def run_id():
    """What tells this run's handlers from every other's."""
    return os.environ.get("RANDOM_WALK_RUN_ID") or f"pid{os.getpid()}"


def handler_prefix(identity):
    """The start of the name of each handler that the run identity
    registers with the machine's binfmt_misc."""
    return f"{HANDLER_PREFIX}{identity}-"


@contextlib.contextmanager
def locked(path):
    """Holds an exclusive lock on path while the block runs."""
    with open(path, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def unregister(name):
    """Removes the handler name from the machine's binfmt_misc, if it is
    still there."""
    with contextlib.suppress(FileNotFoundError):
        with open(os.path.join(BINFMT, name), "w") as handler:
            handler.write("-1")


def handler_line(emulator, name):
    """QEMU's description of its handler for emulator, under name."""
    conf = os.path.join(BINFMT_CONFS, f"{emulator}.conf")
    if not os.path.exists(conf):
        raise unittest.SkipTest(f"there is no {conf}: is qemu-user-static "
                                f"installed?")
    with open(conf) as description:
        line = description.read().strip()
    return line.replace(f":{emulator}:", f":{name}:", 1)


class Namespace:
    """A user namespace and a mount namespace of our own, in which each
    architecture of emulators, a dict of Debian architecture to QEMU's
    emulator, runs its programs."""

    def __init__(self, emulators=None, say=print):
        self.emulators = dict(emulators or {})
        self.say = say
        self.holder = None
        self.machine_handlers = []

    def __enter__(self):
        need("unshare", "nsenter")
        # The namespaces live as long as this process, which holds them:
        # it waits for its stdin to close, and dies with this one.
        self.holder = start(["unshare", "--user", "--mount", "--propagation",
                             "private", "cat"], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL)
        try:
            self.map_ids()
            self.emulate()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def map_ids(self):
        ours = os.readlink("/proc/self/ns/user")
        deadline = time.monotonic() + STEP_TIMEOUT
        pid = self.holder.pid
        while os.readlink(f"/proc/{pid}/ns/user") == ours:
            if self.holder.poll() is not None or \
                    time.monotonic() > deadline:
                raise AssertionError("unshare made no user namespace")
            time.sleep(0.01)
        for name in ("uid_map", "gid_map"):
            with open(f"/proc/{pid}/{name}", "w") as ids:
                ids.write(f"0 0 {ID_COUNT}\n")

    def command(self, *argv):
        """argv as it runs in the namespaces, as their root."""
        return ["nsenter", f"--target={self.holder.pid}", "--user",
                "--mount", "--", *argv]

    def run(self, *argv, timeout=STEP_TIMEOUT):
        return run(*self.command(*argv), timeout=timeout)

    def runs(self, arch):
        """Whether arch's programs run in the namespaces."""
        need("arch-test")
        return subprocess.run(self.command("arch-test", arch),
                              capture_output=True,
                              timeout=STEP_TIMEOUT).returncode == 0

    def emulate(self):
        """Mounts the namespace's own binfmt_misc, where the kernel gives
        it one, so that no handler of the machine's counts in it, and
        registers the emulator of each architecture that does not run
        without one."""
        if not self.emulators:
            return
        mount = subprocess.run(self.command("mount", "-t", "binfmt_misc",
                                            "binfmt_misc", BINFMT),
                               capture_output=True, text=True,
                               timeout=STEP_TIMEOUT)
        for arch, emulator in self.emulators.items():
            if self.runs(arch):
                continue
            if mount.returncode == 0:
                self.run("sh", "-c", f'printf %s "$1" >{BINFMT}/register',
                         "register", handler_line(emulator, emulator))
            else:
                self.register_with_machine(emulator, mount.stderr.strip())
            if not self.runs(arch):
                raise AssertionError(f"{arch} programs do not run even with "
                                     f"{emulator} registered")

    def register_with_machine(self, emulator, refusal):
        name = handler_prefix(run_id()) + emulator
        self.say(f"this kernel gives a user namespace no binfmt_misc of its "
                 f"own ({refusal}; Linux 6.7 does): {emulator} is "
                 f"registered with the machine's, as {name}")
        with locked(MACHINE_LOCK):
            if not os.path.exists(os.path.join(BINFMT, "register")):
                run("mount", "-t", "binfmt_misc", "binfmt_misc", BINFMT)
            with open(os.path.join(BINFMT, "register"), "w") as register:
                register.write(handler_line(emulator, name))
            self.machine_handlers.append(name)

    def close(self):
        if self.machine_handlers:
            with locked(MACHINE_LOCK):
                for name in self.machine_handlers:
                    unregister(name)
            self.machine_handlers = []
        if self.holder:
            end(self.holder)
            self.holder = None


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
                          f"--arch={arch}",
                          *(f"--include={package}" for package in include),
                          "--skip=chroot/mount/proc,chroot/mount/sys",
                          "--format=tar", "bookworm", tarball + ".new",
                          timeout=ROOT_TIMEOUT)
            os.rename(tarball + ".new", tarball)
    return tarball


class Root:
    """A fresh copy of the root in tarball, in the namespace, under
    folder; removed when it is closed."""

    def __init__(self, namespace, tarball, folder):
        self.namespace = namespace
        self.path = tempfile.mkdtemp(prefix="root-", dir=folder)
        self.mounted = []
        try:
            # The namespace cannot make device nodes: the machine's /dev
            # stands for the root's.
            namespace.run("tar", "--numeric-owner", "--exclude=./dev/*",
                          "-xf", tarball, "-C", self.path)
            for what in ("dev", "proc"):
                target = os.path.join(self.path, what)
                namespace.run("mount", "--rbind", f"/{what}", target)
                self.mounted.append(target)
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        # Unmounted first: removing the root must never reach the
        # machine's /dev.
        for target in reversed(self.mounted):
            self.namespace.run("umount", "--lazy", target)
        self.mounted = []
        shutil.rmtree(self.path, ignore_errors=True)

    def command(self, *argv):
        """argv as it runs in the root, as root, in an environment as bare
        as a fresh login's."""
        return self.namespace.command("chroot", self.path, "/usr/bin/env",
                                      "-i", *ENVIRONMENT, *argv)

    def run(self, *argv, timeout=STEP_TIMEOUT):
        """Runs argv in the root to its end, which must be a success."""
        return run(*self.command(*argv), timeout=timeout)

    def files(self):
        """Every path in the root but the ones of the package system's own
        records, relative to it."""
        found = set()
        for top, folders, names in os.walk(self.path):
            relative = os.path.relpath(top, self.path)
            if relative.startswith(("var/lib/dpkg", "var/lib/apt",
                                    "var/cache", "var/log", "proc", "dev",
                                    "tmp")):
                folders[:] = []
                continue
            found.update(os.path.join(relative, name)
                         for name in folders + names)
        return found
