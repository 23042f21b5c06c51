#!/usr/bin/env python3
"""Runs one CI leg alone, and fails it for what it leaves behind.

usage: leg.py LOG TIMEOUT COMMAND...

Runs COMMAND with its output in LOG, in a process namespace and a mount
namespace of its own (unshare, which needs root), with a private, empty
/tmp. Nothing that other programs do in the machine's /tmp can reach the
leg, and nothing the leg does there outlives it. Once COMMAND ends, every
process of the leg that still runs, daemons included, is named and ended,
and so is every entry the leg left in its /tmp. Where the kernel gives the
leg's Debian roots no binfmt_misc of their own, they register their
handlers with the machine's under the leg's RANDOM_WALK_RUN_ID: those
the leg left registered are named and removed. Any of these fails the
leg. What is not the leg's own, it leaves alone: another run on the same
machine, or a program's handler, is none of its business.
Where unshare is refused, it says so and falls back to a child reaper
(PR_SET_CHILD_SUBREAPER), and the leg's TMPDIR is a folder of its own.

COMMAND starts with the default action for every signal, whatever this
script's caller ignored. It has TIMEOUT seconds; then it is sent SIGINT,
and GRACE seconds later SIGKILL, and the leg fails saying so.

The exit status is COMMAND's, or 1 if it timed out or left anything
behind.
"""

import os
import secrets
import shutil
import subprocess
import sys
import tempfile

from walk_support.debian_root import BINFMT, handler_prefix, unregister
from walk_support.processes import (Reaper, become_subreaper,
                                    default_signals, descendants, processes,
                                    wait_bounded)

# How long a stop that SIGINT asked for may take.
GRACE = 30.0
INSIDE = "--inside"
UNSHARE = ["unshare", "--mount", "--pid", "--fork", "--mount-proc",
           "--propagation", "private", "--kill-child=SIGKILL"]


def say(text):
    print(f"leg.py: {text}", file=sys.stderr, flush=True)


def own_handlers(prefix):
    """The handlers with the machine's binfmt_misc that this leg
    registered: those whose names start with prefix."""
    try:
        return sorted(name for name in os.listdir(BINFMT)
                      if name.startswith(prefix))
    except OSError:
        return []


def end_handlers(prefix):
    """Names and removes the handlers that this leg left registered; says
    whether there were any."""
    left = own_handlers(prefix)
    for name in left:
        say(f"left registered with binfmt_misc: {name}")
        unregister(name)
    return bool(left)


def run_leg(log, timeout, command, env, signal_all, strays):
    """Runs the command to its end or its time limit, then ends what it
    left running and what it left registered; the leg's status, and
    whether it left anything."""
    reaper = Reaper(say)
    # Not in a session of its own, as walk_support's start() would put it:
    # a Ctrl-C at the terminal that runs .ci/run reaches the whole leg.
    with open(log, "ab") as out:
        main = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT, env=env,
                                preexec_fn=default_signals)
    status, problem = wait_bounded(lambda seconds: reaper.wait_for(main,
                                                                   seconds),
                                   signal_all, timeout, GRACE)
    if problem:
        say(problem)
    left = reaper.end_strays(strays)
    left |= end_handlers(handler_prefix(env["RANDOM_WALK_RUN_ID"]))
    return status, left


def inside(log, timeout, command):
    """As the first process of the leg's own namespaces: a fresh /tmp,
    then the command; whatever else still runs at the end is the leg's."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs",
                    "/tmp"], check=True, timeout=60)

    def signal_all(signum):
        # From the first process of a process namespace, -1 is every other
        # process in it.
        os.kill(-1, signum)

    status, left = run_leg(log, timeout, command, dict(os.environ),
                           signal_all,
                           lambda: [pid for pid in processes() if pid != 1])
    tmp = sorted(os.listdir("/tmp"))
    for name in tmp:
        say(f"left in /tmp: {name}")
    return report(status, left or bool(tmp))


def fallback(log, timeout, command, env):
    """The same, where unshare is refused: this process adopts every
    orphan of the leg, and the leg's TMPDIR is a folder of its own."""
    become_subreaper()
    tmp = tempfile.mkdtemp(prefix="random-walk-1d-leg-")
    env = dict(env, TMPDIR=tmp)

    def signal_all(signum):
        for pid in descendants(os.getpid()):
            try:
                os.kill(pid, signum)
            except ProcessLookupError:
                pass

    try:
        status, left = run_leg(log, timeout, command, env, signal_all,
                               lambda: descendants(os.getpid()))
        names = sorted(os.listdir(tmp))
        for name in names:
            say(f"left in its TMPDIR: {name}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return report(status, left or bool(names))


def report(status, left):
    if left:
        say("the leg left the above behind")
        return status or 1
    return status


def unshare_refusal():
    """Why unshare cannot give the leg namespaces of its own here, or None
    if it can."""
    try:
        probe = subprocess.run([*UNSHARE, "true"], capture_output=True,
                               text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as error:
        return str(error)
    if probe.returncode != 0:
        return probe.stderr.strip() or f"status {probe.returncode}"
    return None


def main(argv):
    default_signals()
    if argv[:1] == [INSIDE] and len(argv) > 3:
        return inside(argv[1], float(argv[2]), argv[3:])
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    log, timeout, command = argv[0], float(argv[1]), argv[2:]
    # What tells this leg's things from those of every other run.
    env = dict(os.environ,
               RANDOM_WALK_RUN_ID=f"{os.getpid()}-{secrets.token_hex(4)}")
    refusal = unshare_refusal()
    if refusal:
        say(f"unshare is refused ({refusal}): the leg runs without "
            "namespaces of its own, with a TMPDIR of its own")
        return fallback(log, timeout, command, env)
    leg = subprocess.Popen([*UNSHARE, sys.executable,
                            os.path.abspath(__file__), INSIDE, log,
                            str(timeout), *command], env=env)
    try:
        # The namespace's first process bounds the leg; this bounds it.
        return leg.wait(timeout=timeout + 3 * GRACE + Reaper.STRAGGLERS)
    except subprocess.TimeoutExpired:
        leg.kill()
        leg.wait()
        say("the leg's namespace did not end in time and was killed")
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
