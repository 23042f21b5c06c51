"""Where sbuild and autopkgtest unpack the Debian roots that they build
and test in: a folder of the unpacking's own, removed after it with all
that is in it.

By default it is on disk, under /var/tmp: not in /tmp, which may be a
tmpfs too small for a 2.3 GB root beside the rest. Where
RANDOM_WALK_UNPACK_MEMORY names a folder on a tmpfs, it is in memory,
there, while that tmpfs has room: the tmpfs holds as many slots as ROOM
goes into its size, a run holds a slot by a lock on the slot's file, and
when every slot is held the root unpacks on disk. So a root never fills
the tmpfs, and the tmpfs never takes more memory than its size. A slot
that a killed run left full is emptied by the next run that takes it.
Runs side by side on one machine, each with a tmpfs of its own, share
the machine's memory too: a root unpacks in memory only while its run
also holds one of the machine's slots, as many as ROOM goes into
MACHINE_SHARE of its memory: each an abstract Unix socket's name, which
one process at a time may bind, and which goes with it.

The files of an unpacked root belong to subordinate ids, so the folder
is removed in a namespace that maps them.

usage: python3 -m walk_support.unpacking COMMAND...

COMMAND runs with RANDOM_WALK_UNPACK_FOLDER naming such a folder, on disk
under RANDOM_WALK_UNPACK_DISK, or else /var/tmp, where it is not in
memory, in a process group of its own; the exit status is COMMAND's.
SIGINT, SIGTERM or SIGHUP kills COMMAND's group, and the folder goes all
the same; the status is then 128 and the signal's number.
packaging/sbuild.conf takes sbuild's unpacking folder from there.
"""

import contextlib
import errno
import fcntl
import os
import signal
import socket
import subprocess
import sys
import tempfile

from walk_support.debian_root import remove
from walk_support.namespaces import Namespace

MEMORY = "RANDOM_WALK_UNPACK_MEMORY"
FOLDER = "RANDOM_WALK_UNPACK_FOLDER"
# The folder on disk that holds the places, where it names one.
DISK = "RANDOM_WALK_UNPACK_DISK"
# Bytes a slot holds: the build root unpacked, 2.2 GiB, with a build of the
# package in it.
ROOM = 3 << 30
# The machine's slots, whoever takes them: names of abstract sockets, which
# every process of the network namespace sees, whatever its user.
MACHINE_SLOTS = "random_walk_1d-unpack-memory-{}"
# The share of the machine's memory that its roots in memory may take.
MACHINE_SHARE = 0.5


def slots(memory):
    """How many roots the tmpfs at memory holds."""
    stat = os.statvfs(memory)
    return stat.f_blocks * stat.f_frsize // ROOM


def memory_total():
    """The machine's memory, in bytes."""
    with open("/proc/meminfo") as meminfo:
        return next(int(line.split()[1]) * 1024 for line in meminfo
                    if line.startswith("MemTotal:"))


def machine_slots():
    """How many roots the machine's memory holds, all runs together."""
    return int(memory_total() * MACHINE_SHARE) // ROOM


def taken(holder, claim, held):
    """holder, to close, once claim() has taken what it stands for; None,
    holder closed, where claim() fails with errno held: another has it."""
    try:
        claim()
    except OSError as problem:
        holder.close()
        if problem.errno != held:
            raise
        return None
    return holder


def locked(path):
    """The lock file at path, made where it is not there and locked, to
    close; None where another run holds it."""
    lock = open(path, "ab")
    return taken(lock,
                 lambda: fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB),
                 errno.EWOULDBLOCK)


def bound(name):
    """An abstract socket bound to name, to close; None where another
    process holds the name."""
    holder = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    return taken(holder, lambda: holder.bind(f"\0{name}"),
                 errno.EADDRINUSE)


@contextlib.contextmanager
def held_first(keys, take):
    """The first of keys that take(key) could hold, held while the block
    runs; None where every one is held."""
    for key in keys:
        holder = take(key)
        if holder is not None:
            with holder:
                yield key
            return
    yield None


@contextlib.contextmanager
def held_slot(memory):
    """The path of a free slot of the tmpfs at memory, held while the block
    runs with one of the machine's, and emptied of what a run before left
    there; None where every slot is held."""
    machine_names = (MACHINE_SLOTS.format(number)
                     for number in range(machine_slots()))
    locks = (os.path.join(memory, f"slot-{number}.lock")
             for number in range(slots(memory)))
    with held_first(machine_names, bound) as machine, \
            held_first(locks, locked) as lock:
        if not (machine and lock):
            yield None
            return
        slot = lock.removesuffix(".lock")
        if os.path.lexists(slot):
            removed(slot)
        yield slot


def removed(path):
    """path and all in it, gone: in a namespace, whose ids own its files."""
    with Namespace(say=lambda text: None) as namespace:
        remove(namespace, path)


@contextlib.contextmanager
def place(disk=None):
    """The path of a new, empty folder to unpack one root in, readable by
    every id of a namespace: in a slot of the tmpfs that
    RANDOM_WALK_UNPACK_MEMORY names while one is free, or else on disk,
    under disk, by default RANDOM_WALK_UNPACK_DISK or /var/tmp; removed
    after the block, with all in it."""
    disk = disk or os.environ.get(DISK, "/var/tmp")
    memory = os.environ.get(MEMORY)
    with contextlib.ExitStack() as stack:
        slot = stack.enter_context(held_slot(memory)) if memory else None
        if slot:
            os.mkdir(slot)
            folder = slot
        else:
            folder = tempfile.mkdtemp(prefix="random_walk_1d-unpack.",
                                      dir=disk)
        try:
            os.chmod(folder, 0o755)
            yield folder
        finally:
            removed(folder)


def main(argv):
    if not argv or argv[0].startswith("-"):
        print(__doc__, file=sys.stderr)
        return 2
    # Once told to stop, it stops, and a second signal cannot cut short
    # the removal of the place. A stop that comes while the command is
    # being started waits until it has its pid, and so can end its group:
    # on a loaded machine the command may run, and be stopped with its
    # caller, before Popen returns.
    starting = False
    deferred = []

    def stop(signum, frame):
        for each in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(each, signal.SIG_IGN)
        if starting:
            deferred.append(signum)
            return
        raise SystemExit(128 + signum)

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop)
    with place() as folder:
        starting = True
        command = subprocess.Popen(argv, env=dict(os.environ,
                                                  **{FOLDER: folder}),
                                   process_group=0)
        try:
            starting = False
            if deferred:
                raise SystemExit(128 + deferred[0])
            status = command.wait()
        finally:
            # Whatever of the group is left, stopped or not, goes before
            # the folder does.
            with contextlib.suppress(ProcessLookupError):
                os.killpg(command.pid, signal.SIGKILL)
            command.wait()
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
