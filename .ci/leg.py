#!/usr/bin/env python3
"""Runs one CI leg alone, and fails it for what it leaves behind.

usage: leg.py LOG TIMEOUT COMMAND...

Runs COMMAND with its output in LOG, in a process namespace and a mount
namespace of its own (unshare, which needs root), with a private, empty
/tmp. Nothing that other programs do in the machine's /tmp can reach the
leg, and nothing the leg does there outlives it. Once COMMAND ends, every
process of the leg that still runs, daemons included, is named and ended,
every entry the leg left in its /tmp is named, and so is every handler it
left registered with binfmt_misc, which is the machine's, and the handler
is removed; any of these fails the leg. (binfmt_misc is the machine's:
two runs at once on one machine would take each other's handlers for
their own.)
Where unshare is refused, it says so and falls back to a child reaper
(PR_SET_CHILD_SUBREAPER) and a look at the machine's /tmp before and
after.

COMMAND starts with the default action for every signal, whatever this
script's caller ignored. It has TIMEOUT seconds; then it is sent SIGINT,
and GRACE seconds later SIGKILL, and the leg fails saying so.

The exit status is COMMAND's, or 1 if it timed out or left anything
behind.
"""

import ctypes
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "tests"))

from harness import process_stat  # noqa: E402

PR_SET_CHILD_SUBREAPER = 36
BINFMT = "/proc/sys/fs/binfmt_misc"
# How long stragglers get to end once COMMAND has, and how long a stop
# that SIGINT asked for may take.
STRAGGLERS = 10.0
GRACE = 30.0
INSIDE = "--inside"
UNSHARE = ["unshare", "--mount", "--pid", "--fork", "--mount-proc",
           "--propagation", "private", "--kill-child=SIGKILL"]
# What a caller may have ignored, and an ignored signal stays ignored
# across exec: the leg's programs must be able to stop on Ctrl-C.
SIGNALS = (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP,
           signal.SIGPIPE)


def default_signals():
    """The default action for each of SIGNALS; run in a child before exec,
    it holds for the program the child becomes."""
    for signum in SIGNALS:
        signal.signal(signum, signal.SIG_DFL)


def say(text):
    print(f"leg.py: {text}", file=sys.stderr, flush=True)


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as file:
            return file.read().replace(b"\0", b" ").decode(errors="replace")
    except (FileNotFoundError, ProcessLookupError):
        return "?"


def processes():
    """Every process there is, but zombies: pid to parent."""
    found = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                fields = process_stat(int(name))
            except (FileNotFoundError, ProcessLookupError):
                continue
            if fields[0] != "Z":
                found[int(name)] = int(fields[1])
    return found


def descendants(root):
    """The processes below root, which is this process or its reaper."""
    table = processes()
    children = {}
    for pid, parent in table.items():
        children.setdefault(parent, []).append(pid)
    found, todo = [], list(children.get(root, []))
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return sorted(found)


def reap_until(main, deadline):
    """Reaps every child as it ends, the orphans this process inherits
    among them, until main ends or the deadline passes; main's exit status,
    or None if it still runs."""
    while time.monotonic() < deadline:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return None
        if pid == main.pid:
            main.returncode = os.waitstatus_to_exitcode(status)
            return main.returncode
        if pid == 0:
            time.sleep(0.05)
    return None


def run_bounded(main, timeout, stop_all):
    """Waits for main at most timeout seconds; then asks it to stop with
    SIGINT (stop_all sends a signal to main and what it started) and,
    after GRACE seconds, kills it. Returns main's status and what went
    wrong, if anything."""
    status = reap_until(main, time.monotonic() + timeout)
    if status is not None:
        return status, None
    stop_all(signal.SIGINT)
    status = reap_until(main, time.monotonic() + GRACE)
    if status is not None:
        return 1, f"ran past its {timeout:.0f} s, and stopped on SIGINT"
    stop_all(signal.SIGKILL)
    reap_until(main, time.monotonic() + GRACE)
    return 1, (f"ran past its {timeout:.0f} s, did not stop on SIGINT "
               f"within {GRACE:.0f} s, and was killed")


def end_strays(find):
    """Gives the stragglers that find() lists a moment to end, then names
    and kills those that are left; says whether there were any."""
    deadline = time.monotonic() + STRAGGLERS
    while (strays := find()) and time.monotonic() < deadline:
        try:
            os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            pass
        time.sleep(0.1)
    for pid in strays:
        say(f"left running: {pid} {command_line(pid)}")
    for pid in strays:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return bool(strays)


def binfmt_handlers(may_mount):
    """The handlers registered with binfmt_misc, mounting it first if
    may_mount; None where it is not there to read."""
    if may_mount and not os.path.exists(os.path.join(BINFMT, "register")):
        subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", BINFMT],
                       capture_output=True, timeout=60)
    try:
        return set(os.listdir(BINFMT)) - {"register", "status"}
    except OSError:
        return None


def end_handlers(before, may_mount):
    """Names and removes the handlers registered since before; says
    whether there were any."""
    after = binfmt_handlers(may_mount)
    if before is None or after is None:
        return False
    for name in sorted(after - before):
        say(f"left registered with binfmt_misc: {name}")
        with open(os.path.join(BINFMT, name), "w") as handler:
            handler.write("-1")
    return bool(after - before)


def start(command, log):
    with open(log, "ab") as out:
        return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT,
                                preexec_fn=default_signals)


def inside(log, timeout, command):
    """As the first process of the leg's own namespaces: a fresh /tmp,
    then the command; whatever else still runs at the end is the leg's."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs",
                    "/tmp"], check=True, timeout=60)
    # Mounted in the leg's own mount namespace, so the mount goes with it.
    handlers = binfmt_handlers(may_mount=True)
    main = start(command, log)

    def signal_all(signum):
        # From the first process of a process namespace, -1 is every other
        # process in it.
        os.kill(-1, signum)

    status, problem = run_bounded(main, timeout, signal_all)
    left = end_strays(lambda: [pid for pid in processes() if pid != 1])
    left |= end_handlers(handlers, may_mount=True)
    tmp = sorted(os.listdir("/tmp"))
    for name in tmp:
        say(f"left in /tmp: {name}")
    return report(status, problem, left or bool(tmp))


def fallback(log, timeout, command):
    """The same, where unshare is refused: this process adopts every
    orphan of the leg, and /tmp is the machine's."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit(f"prctl: {os.strerror(ctypes.get_errno())}")
    before = set(os.listdir("/tmp"))
    handlers = binfmt_handlers(may_mount=False)
    main = start(command, log)

    def signal_all(signum):
        for pid in descendants(os.getpid()):
            try:
                os.kill(pid, signum)
            except ProcessLookupError:
                pass

    status, problem = run_bounded(main, timeout, signal_all)
    left = end_strays(lambda: descendants(os.getpid()))
    left |= end_handlers(handlers, may_mount=False)
    tmp = sorted(set(os.listdir("/tmp")) - before)
    for name in tmp:
        say(f"left in /tmp: {name}")
    return report(status, problem, left or bool(tmp))


def report(status, problem, left):
    if problem:
        say(problem)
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
    refusal = unshare_refusal()
    if refusal:
        say(f"unshare is refused ({refusal}): the leg runs without "
            "namespaces of its own, and the machine's /tmp is compared "
            "before and after")
        return fallback(log, timeout, command)
    leg = subprocess.Popen([*UNSHARE, sys.executable,
                            os.path.abspath(__file__), INSIDE, log,
                            str(timeout), *command])
    try:
        # The namespace's first process bounds the leg; this bounds it.
        return leg.wait(timeout=timeout + 3 * GRACE + STRAGGLERS)
    except subprocess.TimeoutExpired:
        leg.kill()
        leg.wait()
        say("the leg's namespace did not end in time and was killed")
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
