#!/usr/bin/env python3
"""Runs one CI leg alone, and fails it for what it leaves behind.

usage: leg.py [--unpack-memory] SECONDS COMMAND...

unshare gives COMMAND namespaces of its own: a mount namespace with a
private, empty /tmp, and a PID namespace whose first process is this
script, so that every process of the leg, daemons included, ends with it
(--kill-child). An ordinary user's leg is in a user namespace too, in
which the user is root and uids and gids 1 to 65535 are the user's own
range of subordinate ids (walk_support.namespaces), so that it may mount
and make Debian roots; /etc/subuid and /etc/subgid there give its root
those ids, so that Debian's tools that map subordinate ids themselves
(sbuild and autopkgtest in their unshare modes) work in the leg as they
work for the user. Those tables are the leg's own for as long as it
runs, whatever users the machine adds or removes meanwhile. Nothing that
other programs do in the machine's /tmp reaches the leg, and nothing
that the leg does there outlives it. A checkout under /tmp stays where
it is: it is bound into the private /tmp at its path.

With --unpack-memory, the leg has a second tmpfs, UNPACK_MEMORY, for the
Debian roots that sbuild and autopkgtest unpack (walk_support.unpacking),
which COMMAND finds in RANDOM_WALK_UNPACK_MEMORY. Its size is a whole
number of roots, and at most MEMORY_SHARE of the machine's memory, so that
the machine holds, with no swap, every root that unpacks there at once
beside the rest of CI; a root that finds no room there unpacks on disk.

COMMAND runs with the default action for every signal, whatever this
script's caller ignored, and with a time limit: after SECONDS it is sent
SIGINT, and GRACE seconds later SIGKILL, and the leg fails saying so.
Ctrl-C stops it the same way. Once it has ended, whatever of the leg
still runs and whatever it left in /tmp is named, and fails the leg.

Where unshare refuses the namespaces, the leg fails at once, saying what
was refused and what a leg needs.

Its output is COMMAND's, and its own on stderr. The exit status is
COMMAND's, or 1 if it timed out or left anything behind.
"""

import os
import signal
import subprocess
import sys
import time

from walk_support import namespaces, unpacking
from walk_support.processes import (bound_exceeded, bounded, command_lines,
                                    with_default_signals)

INSIDE = "--inside"
MEMORY = "--unpack-memory"
CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NEEDS = ("a leg needs mount and PID namespaces from unshare, and as an "
         "ordinary user a user namespace too, with subordinate ids and "
         "Debian's uidmap (HACKING.md#namespaces)")
# Seconds that what the leg started may take to end after it.
STRAGGLERS = 10
UNPACK_MEMORY = "/tmp/unpack-memory"
MEMORY_SHARE = 0.4


def say(text):
    print(f"leg.py: {text}", file=sys.stderr, flush=True)


def unshare():
    """unshare's command line for the leg's namespaces: an ordinary user's
    leg has a user namespace too."""
    return namespaces.unshare_command(pid=True, user=os.geteuid() != 0)


def mount_tmpfs(path="/tmp", *options):
    subprocess.run(["mount", "-t", "tmpfs", "-o",
                    ",".join(["mode=1777", *options]), "tmpfs", path],
                   check=True)


def mount_unpack_memory():
    """The tmpfs for unpacking roots in, at UNPACK_MEMORY."""
    with open("/proc/meminfo") as meminfo:
        total = next(int(line.split()[1]) * 1024 for line in meminfo
                     if line.startswith("MemTotal:"))
    roots = int(total * MEMORY_SHARE) // unpacking.ROOM
    os.mkdir(UNPACK_MEMORY)
    mount_tmpfs(UNPACK_MEMORY, f"size={max(roots, 1) * unpacking.ROOM}")
    say(f"{roots} Debian roots unpack in memory at once")
    os.environ[unpacking.MEMORY] = UNPACK_MEMORY


def private_tmp():
    """An empty tmpfs on /tmp, with the checkout bound back in at its own
    path if it lies under /tmp, and the leg's own subordinate-id tables,
    made in a tmpfs that the leg's /tmp then hides; returns the path under
    /tmp that leads to the checkout, or None."""
    kept = os.path.relpath(CHECKOUT, "/tmp")
    under_tmp = not kept.startswith("..")
    if under_tmp:
        checkout = os.open(CHECKOUT, os.O_PATH)
    tables = subordinate_tables()
    if tables:
        mount_tmpfs()
        namespaces.hold_tables(tables, "/tmp/tables")
    mount_tmpfs()
    if not under_tmp:
        return None
    os.makedirs(CHECKOUT)
    # Not canonicalized: the path would name the new, empty folder.
    subprocess.run(["mount", "--bind", "--no-canonicalize",
                    f"/proc/self/fd/{checkout}", CHECKOUT], check=True,
                   pass_fds=[checkout])
    os.close(checkout)
    return kept


def subordinate_tables():
    """In a user namespace of the leg's own, the texts of subuid and
    subgid that give its root the ids that the namespace maps above 0, as
    the machine's give the user those ids; None in the machine's own."""
    tables = {}
    for kind in namespaces.KINDS:
        with open(f"/proc/self/{kind}_map") as own:
            ranges = [tuple(map(int, line.split())) for line in own]
        if ranges == [(0, 0, 2**32 - 1)]:
            return None
        tables[f"sub{kind}"] = "".join(f"root:{first}:{count}\n"
                                       for first, _, count in ranges
                                       if first > 0)
    return tables


def left_in_tmp(kept):
    """What is in /tmp but the way to the checkout, and the slots' locks
    of the tmpfs for unpacking roots in."""
    left = []
    if os.path.isdir(UNPACK_MEMORY):
        left += [os.path.join(UNPACK_MEMORY, name)
                 for name in sorted(os.listdir(UNPACK_MEMORY))
                 if not name.endswith(".lock")]
    folder, way = "/tmp", kept.split(os.sep) if kept else []
    while True:
        step = way.pop(0) if way else None
        left += [os.path.join(folder, name)
                 for name in sorted(os.listdir(folder))
                 if name != step and os.path.join(folder, name) !=
                 UNPACK_MEMORY]
        if step is None or not way:
            return left
        folder = os.path.join(folder, step)


def left_running():
    """Every process of the namespace but this one and the zombies, with
    its command line."""
    return [f"{pid} {line}" for pid, line in command_lines().items()
            if pid != os.getpid()]


def inside(memory, seconds, command):
    """As the first process of the leg's namespaces."""
    kept = private_tmp()
    if memory:
        mount_unpack_memory()
    leg = subprocess.Popen(bounded(with_default_signals(command), seconds),
                           stdin=subprocess.DEVNULL)

    # timeout stops the leg as it stops it at its limit.
    def stop(signum, frame):
        say(f"{signal.Signals(signum).name}: the leg is asked to stop")
        leg.send_signal(signum)

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop)
    status = leg.wait()
    problem = bound_exceeded(status, seconds)
    if problem:
        say(f"the leg {problem}")
        status = 1
    deadline = time.monotonic() + STRAGGLERS
    while (running := left_running()) and time.monotonic() < deadline:
        time.sleep(0.1)
    left = [f"left running: {process}" for process in running]
    left += [f"left in /tmp: {path}" for path in left_in_tmp(kept)]
    for line in left:
        say(line)
    if left:
        say("the leg left the above behind")
        return status or 1
    return status


def main(argv):
    here = argv[:1] == [INSIDE]
    argv = argv[here:]
    memory = argv[:1] == [MEMORY]
    argv = argv[memory:]
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    if here:
        return inside(memory, float(argv[0]), argv[1:])
    try:
        command = unshare()
    except namespaces.NoRange as problem:
        say(f"{problem}: {NEEDS}")
        return 1
    probe = subprocess.run([*command, "true"], capture_output=True,
                           text=True)
    if probe.returncode != 0:
        refusal = probe.stderr.strip() or f"status {probe.returncode}"
        say(f"unshare refused the leg its namespaces ({' '.join(command)}: "
            f"{refusal}): {NEEDS}")
        return 1
    # unshare waits for the leg, and ignores Ctrl-C: this script's copy in
    # the namespace stops the leg then.
    os.execvp(command[0], [*command, sys.executable,
                           os.path.abspath(__file__), INSIDE,
                           *([MEMORY] if memory else []), *argv])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
