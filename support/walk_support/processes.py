"""Processes: starting one that ends with its caller, running one with a
time limit, ending one with all it started, and reading what /proc says
of them.
"""

import ctypes
import os
import signal
import subprocess
import time

# What a caller may have ignored; an ignored signal stays ignored across
# exec, and the programs started here must stop as their users stop them.
SIGNALS = (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP,
           signal.SIGPIPE)

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36


def _prctl(option, value):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(option, value, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))


def default_signals():
    """The default action for each of SIGNALS; run in a child before exec,
    it holds for the program the child becomes."""
    for signum in SIGNALS:
        signal.signal(signum, signal.SIG_DFL)


def ignore_signal(signum):
    """Run in a child before exec: the program it becomes ignores signum,
    as a fault that a test stages may need it to."""
    signal.signal(signum, signal.SIG_IGN)


def _raise_interrupt(signum, frame):
    raise KeyboardInterrupt(signal.Signals(signum).name)


def unwind_on_signals():
    """SIGTERM and SIGHUP stop this process as Ctrl-C does: it unwinds,
    and cleans up on its way out."""
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _raise_interrupt)


def die_with_parent():
    """Run in a child before exec: the kernel kills it when its parent
    ends, even if the parent is killed and cannot end it itself."""
    parent = os.getppid()
    _prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != parent:
        os._exit(1)


def become_subreaper():
    """Makes this process the parent of every orphan among its
    descendants, so that none escapes it."""
    _prctl(PR_SET_CHILD_SUBREAPER, 1)


def start(argv, *, preexec_fn=None, **options):
    """argv as a child in a session of its own, so that a signal to its
    group reaches all it starts, with the default action for every signal,
    and killed when this process ends; preexec_fn runs in the child after
    that, before exec."""
    def preexec():
        default_signals()
        die_with_parent()
        if preexec_fn:
            preexec_fn()

    options.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.Popen(argv, start_new_session=True,
                            preexec_fn=preexec, **options)


def signal_group(process, signum):
    try:
        os.killpg(process.pid, signum)
    except ProcessLookupError:
        pass


def end(process):
    """Kills a child started by start() with its whole group, reaps it and
    closes its pipes."""
    if process.poll() is None:
        signal_group(process, signal.SIGKILL)
    process.wait()
    for pipe in (process.stdin, process.stdout, process.stderr):
        if pipe and not pipe.closed:
            pipe.close()


def wait_bounded(wait, stop_all, timeout, grace):
    """Waits for a process, through wait(seconds), which gives its status
    or None if it still runs, for timeout seconds. Then asks it to stop
    with stop_all(SIGINT) and, grace seconds later, kills it with
    stop_all(SIGKILL). Returns its status and what went wrong, or None."""
    status = wait(timeout)
    if status is not None:
        return status, None
    stop_all(signal.SIGINT)
    status = wait(grace)
    if status is not None:
        return 1, f"ran past its {timeout:.0f} s, and stopped on SIGINT"
    stop_all(signal.SIGKILL)
    wait(grace)
    return 1, (f"ran past its {timeout:.0f} s, did not stop on SIGINT "
               f"within {grace:.0f} s, and was killed")


def run_bounded(argv, timeout, grace=30.0, **options):
    """Runs argv, started as start() does, for at most timeout seconds, as
    wait_bounded() bounds it; returns its status and what went wrong."""
    process = start(argv, **options)

    def wait(seconds):
        try:
            return process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None

    try:
        return wait_bounded(wait, lambda signum: signal_group(process, signum),
                            timeout, grace)
    finally:
        end(process)


def process_stat(pid):
    """The fields of /proc/PID/stat after the command's name: the state
    first, the exit status (as waitpid gives it) last."""
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as file:
            return file.read().replace(b"\0", b" ").decode(errors="replace")
    except (FileNotFoundError, ProcessLookupError):
        return "?"


def running(pid):
    """Whether the process exists and has not ended (a zombie has)."""
    try:
        return process_stat(pid)[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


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
    """The processes below root, in pid order."""
    children = {}
    for pid, parent in processes().items():
        children.setdefault(parent, []).append(pid)
    found, todo = [], list(children.get(root, []))
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return sorted(found)


def wait_gone(pids, timeout=10.0):
    """Waits until none of the processes runs; kills any still running
    after timeout seconds."""
    deadline = time.monotonic() + timeout
    for pid in pids:
        while running(pid):
            if time.monotonic() > deadline:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                deadline = float("inf")
            time.sleep(0.01)


class Reaper:
    """This process as the reaper of its descendants: it reaps each as it
    ends, orphans included, and ends those left once its main child has
    ended."""

    STRAGGLERS = 10.0

    def __init__(self, say):
        self.say = say

    def wait_for(self, main, seconds):
        """Reaps every child that ends until main does, or seconds pass;
        main's exit status, or None if it still runs."""
        deadline = time.monotonic() + seconds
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

    def end_strays(self, find):
        """Gives the stragglers that find() lists a moment to end, then
        names and kills those that are left; says whether there were
        any."""
        deadline = time.monotonic() + self.STRAGGLERS
        while (strays := find()) and time.monotonic() < deadline:
            try:
                os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                pass
            time.sleep(0.1)
        for pid in strays:
            self.say(f"left running: {pid} {command_line(pid)}")
        for pid in strays:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return bool(strays)
