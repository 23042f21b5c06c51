"""Processes: starting one that ends with its caller, bounding one in time,
ending one with all it started, and reading what /proc says of them.
"""

import contextlib
import ctypes
import os
import signal
import subprocess
import time

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36

# Seconds that a program asked to stop with SIGINT has, before SIGKILL.
GRACE = 30


def die_with_parent(signum=signal.SIGKILL):
    """Run in a child before exec: the kernel sends it signum, by default
    killing it, when its parent ends, even if the parent is killed and
    cannot end it itself."""
    parent = os.getppid()
    prctl(PR_SET_PDEATHSIG, signum)
    if os.getppid() != parent:
        os._exit(1)


def prctl(option, value):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(option, value, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))


@contextlib.contextmanager
def adopting():
    """While the block runs, what this process starts and outlives its own
    parent becomes this process's child, which it can wait for."""
    prctl(PR_SET_CHILD_SUBREAPER, 1)
    try:
        yield
    finally:
        prctl(PR_SET_CHILD_SUBREAPER, 0)


def with_default_signals(argv, ignore=()):
    """argv with the default action for every signal but the ones named in
    ignore (as INT or XFSZ), which it ignores: an ignored signal stays
    ignored across exec, and the programs started here must stop as their
    users stop them, whatever this process's caller ignored."""
    return ["env", "--default-signal",
            *(f"--ignore-signal={name}" for name in ignore), "--", *argv]


def bounded(argv, seconds):
    """argv with a time limit: after seconds it is asked to stop with
    SIGINT, and GRACE seconds later it is killed. A signal sent to the
    process that this starts asks it to stop the same way, and is bounded
    by GRACE too."""
    return ["timeout", "--signal=INT", f"--kill-after={GRACE}",
            f"{seconds:g}", *argv]


def bound_exceeded(status, seconds):
    """What went wrong, if status is that of a command that bounded()
    stopped; None if it ended by itself."""
    if status == 124:
        return f"ran past its {seconds:g} s and stopped on SIGINT"
    if status in (-signal.SIGKILL, 128 + signal.SIGKILL):
        return (f"was asked to stop with SIGINT, did not within {GRACE} s, "
                "and was killed")
    return None


def start(argv, *, ignore=(), preexec_fn=None, **options):
    """argv as a child in a session of its own, so that a signal to its
    group reaches all it starts, with the default action for every signal
    but those named in ignore, and killed when this process ends;
    preexec_fn runs in the child before exec."""
    def preexec():
        die_with_parent()
        if preexec_fn:
            preexec_fn()

    options.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.Popen(with_default_signals(argv, ignore),
                            start_new_session=True, preexec_fn=preexec,
                            **options)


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


def _raise_interrupt(signum, frame):
    raise KeyboardInterrupt(signal.Signals(signum).name)


def unwind_on_signals():
    """SIGTERM and SIGHUP stop this process as Ctrl-C does: it unwinds,
    and cleans up on its way out."""
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _raise_interrupt)


def process_stat(pid):
    """The fields of /proc/PID/stat after the command's name: the state
    first, the exit status (as waitpid gives it) last."""
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()


def command_lines():
    """Every process there is but the zombies: its pid to its command
    line."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if process_stat(pid)[0] == "Z":
                continue
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                found[int(pid)] = cmdline.read().replace(b"\0", b" ").decode(
                    errors="replace").strip()
        except (FileNotFoundError, ProcessLookupError):
            pass
    return found


def running(pid):
    """Whether the process exists and has not ended (a zombie has)."""
    try:
        return process_stat(pid)[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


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
