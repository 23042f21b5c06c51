"""Debian 12 roots of any architecture, for the checks that install the
Debian packages as their users do.

Each architecture's root is made once, with mmdebstrap, as a tarball kept
in a folder of the caller's, and every use gets a fresh copy of it. A root
of an architecture that this machine does not run runs under QEMU's
user-mode emulator (qemu-user-static), which binfmt_misc hands its
programs to: the handler is registered only while a root needs it, and
handlers that were there before are left alone.
"""

import contextlib
import fcntl
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import need, run

BINFMT = "/proc/sys/fs/binfmt_misc"
# The handlers QEMU's package describes, one file for each emulator.
BINFMT_CONFS = "/usr/lib/binfmt.d"
# Ours are told apart from the others by their names.
HANDLER_PREFIX = "random-walk-1d-"
MOUNTED_HERE = "binfmt_misc-mounted"
ROOT_TIMEOUT = 1200
STEP_TIMEOUT = 300
ENVIRONMENT = ["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:"
               "/sbin:/bin", "HOME=/root", "LANG=C.UTF-8",
               "DEBIAN_FRONTEND=noninteractive"]


def chroot_command(root, *argv):
    """argv as it runs in the root at the path root, as root, in an
    environment as bare as a fresh login's."""
    return ["chroot", root, "/usr/bin/env", "-i", *ENVIRONMENT, *argv]


@contextlib.contextmanager
def locked(path):
    """Holds an exclusive lock on path while the block runs."""
    with open(path, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def runs_here(arch):
    """Whether this machine runs arch's programs, natively or through a
    handler of binfmt_misc."""
    need("arch-test")
    return subprocess.run(["arch-test", arch], capture_output=True,
                          timeout=STEP_TIMEOUT).returncode == 0


class Emulation:
    """While it is open, this machine runs arch's programs: natively, with
    a handler that was there already, or with QEMU's emulator registered
    as a handler of our own. State shared by the roots of one folder sits
    in that folder, under a lock."""

    def __init__(self, folder, arch, emulator):
        self.folder = folder
        self.arch = arch
        self.emulator = emulator
        self.handler = None

    def __enter__(self):
        if runs_here(self.arch):
            return self
        conf = os.path.join(BINFMT_CONFS, f"{self.emulator}.conf")
        if not os.path.exists(conf):
            raise unittest.SkipTest(f"{self.arch} programs do not run here, "
                                    f"and there is no {conf}: is "
                                    f"qemu-user-static installed?")
        with open(conf) as description:
            line = description.read().strip()
        name = HANDLER_PREFIX + self.emulator
        line = line.replace(f":{self.emulator}:", f":{name}:", 1)
        with locked(self.lock):
            self.mount()
            with open(os.path.join(BINFMT, "register"), "w") as register:
                register.write(line)
            self.handler = name
        if not runs_here(self.arch):
            self.__exit__()
            raise AssertionError(f"{self.arch} programs do not run here even "
                                 f"with {conf} registered")
        return self

    def __exit__(self, *exc):
        if self.handler is None:
            return False
        with locked(self.lock):
            self.mount()
            with open(os.path.join(BINFMT, self.handler), "w") as handler:
                handler.write("-1")
            self.handler = None
            # The last of our handlers to go unmounts what one of us
            # mounted.
            ours = [name for name in os.listdir(BINFMT)
                    if name.startswith(HANDLER_PREFIX)]
            marker = os.path.join(self.folder, MOUNTED_HERE)
            if not ours and os.path.exists(marker):
                subprocess.run(["umount", BINFMT], check=True,
                               timeout=STEP_TIMEOUT)
                os.remove(marker)
        return False

    @property
    def lock(self):
        return os.path.join(self.folder, "binfmt.lock")

    def mount(self):
        """Mounts binfmt_misc where it is not; skips where the kernel
        refuses it."""
        if os.path.exists(os.path.join(BINFMT, "register")):
            return
        result = subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc",
                                 BINFMT], capture_output=True, text=True,
                                timeout=STEP_TIMEOUT)
        if result.returncode != 0:
            raise unittest.SkipTest(f"the kernel refuses binfmt_misc: "
                                    f"{result.stderr.strip()}")
        with open(os.path.join(self.folder, MOUNTED_HERE), "w"):
            pass


def root_tarball(folder, arch):
    """The tarball of a minimal Debian 12 root for arch, with man-db, made
    once: a later call finds it made."""
    tarball = os.path.join(folder, f"bookworm-{arch}.tar")
    with locked(tarball + ".lock"):
        if not os.path.exists(tarball):
            need("mmdebstrap")
            run("mmdebstrap", "--quiet", "--variant=apt", f"--arch={arch}",
                "--include=man-db", "--format=tar", "bookworm",
                tarball + ".new", timeout=ROOT_TIMEOUT)
            os.rename(tarball + ".new", tarball)
    return tarball


class Root:
    """A fresh copy of arch's root, removed when it is closed."""

    def __init__(self, folder, arch):
        self.tarball = root_tarball(folder, arch)
        self.path = tempfile.mkdtemp(prefix=f"root-{arch}-", dir=folder)

    def __enter__(self):
        try:
            run("tar", "--numeric-owner", "-xf", self.tarball, "-C",
                self.path, timeout=STEP_TIMEOUT)
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)

    def command(self, *argv):
        return chroot_command(self.path, *argv)

    def run(self, *argv):
        """Runs argv in the root to its end, which must be a success."""
        return run(*self.command(*argv), timeout=STEP_TIMEOUT)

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
