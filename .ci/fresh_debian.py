#!/usr/bin/env python3
"""The README's instructions, followed on a Debian 12 root with nothing on it.

usage: fresh_debian.py WORK_DIR

Makes a minimal root with mmdebstrap in WORK_DIR, clones this checkout's
HEAD into it, and then, as root inside it:
  1. installs the README's first package list and runs its run command,
     which must build the program and start it; its first 10 frames are
     compared byte for byte, then it is stopped with SIGINT;
  2. installs the README's second package list and runs its test command,
     which must pass.
Both lists and both commands are read out of README.md, so a README that
drifts from what works fails here. /proc and /dev are mounted in the root
for the run and unmounted on every way out. Every step has a time limit;
one that does not end by then is asked to stop with SIGINT and, if it has
not after a grace period, killed, and the check fails saying so.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import time

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests"))

from debian_root import chroot_command  # noqa: E402
from harness import FRAME_START, frames  # noqa: E402
from leg import default_signals  # noqa: E402
from walk_reference import positions  # noqa: E402

CHECKOUT = "/src/random_walk_1d"
# Seconds: making the root, a step in it, and a stop that SIGINT asks for.
ROOT_TIMEOUT = 900
STEP_TIMEOUT = 1200
GRACE = 30


def readme_blocks(section):
    """The sh code blocks of a README section, in order."""
    with open(os.path.join(SOURCE, "README.md")) as readme:
        text = readme.read()
    match = re.search(rf"^## {re.escape(section)}\n(.*?)(?=^## |\Z)", text,
                      re.MULTILINE | re.DOTALL)
    if not match:
        sys.exit(f"README.md has no section {section!r}")
    return re.findall(r"^```sh\n(.*?)\n```", match[1],
                      re.MULTILINE | re.DOTALL)


def as_root(line):
    """A README line as the root user runs it: without sudo, which a
    minimal root lacks."""
    return re.sub(r"(^|&& )sudo ", r"\1", line)


class Root:
    """A minimal Debian 12 root with /proc and /dev mounted."""

    def __init__(self, path):
        self.path = path
        self.mounts = []

    def __enter__(self):
        if os.path.exists(self.path):
            # What an earlier run that was killed left mounted must go
            # first: removing the root must never reach the machine's /dev.
            for what in ("dev", "proc"):
                target = os.path.join(self.path, what)
                if os.path.ismount(target):
                    subprocess.run(["umount", "-R", target], check=True,
                                   timeout=60)
            shutil.rmtree(self.path)
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        step("making a minimal Debian 12 root")
        run_bounded(["mmdebstrap", "--quiet", "--variant=apt", "bookworm",
                     self.path], ROOT_TIMEOUT)
        try:
            for what, options in (("proc", ["-t", "proc", "proc"]),
                                  ("dev", ["--rbind", "/dev"])):
                target = os.path.join(self.path, what)
                subprocess.run(["mount", *options, target], check=True,
                               timeout=60)
                self.mounts.append(target)
            subprocess.run(["mount", "--make-rslave",
                            os.path.join(self.path, "dev")], check=True,
                           timeout=60)
        except BaseException:
            self.unmount()
            raise
        return self

    def __exit__(self, *exc):
        self.unmount()
        return False

    def unmount(self):
        for target in reversed(self.mounts):
            subprocess.run(["umount", "-R", target], check=False,
                           timeout=60)
        self.mounts = []

    def command(self, line):
        """The argv that runs a shell line in the checkout, as root, in an
        environment as bare as a fresh login's."""
        return chroot_command(self.path, "/bin/sh", "-c",
                              f"cd {CHECKOUT} && {line}")

    def run(self, line):
        step(f"in the root: {line}")
        run_bounded(self.command(line), STEP_TIMEOUT)


STARTED = time.monotonic()


def start_child(argv, **options):
    """argv in a session of its own, so that a stop reaches all it starts,
    with the default action for every signal, whatever this process's
    caller ignored."""
    return subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                            start_new_session=True,
                            preexec_fn=default_signals, **options)


def stop(process):
    """Asks the process's session to stop with SIGINT and, if it has not
    after GRACE seconds, kills it; says which."""
    for signum in (signal.SIGINT, signal.SIGKILL):
        try:
            os.killpg(process.pid, signum)
        except ProcessLookupError:
            pass
        try:
            process.wait(timeout=GRACE)
            return signum
        except subprocess.TimeoutExpired:
            pass
    sys.exit(f"{process.args[0]} (pid {process.pid}) outlived SIGKILL")


def run_bounded(argv, timeout):
    """Runs argv to its end, which must be a success within timeout
    seconds."""
    process = start_child(argv)
    try:
        status = process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        how = ("stopped on SIGINT" if stop(process) == signal.SIGINT
               else f"did not stop on SIGINT within {GRACE} s and was killed")
        sys.exit(f"ran past its {timeout} s and {how}: {' '.join(argv)}")
    finally:
        if process.poll() is None:
            stop(process)
    if status != 0:
        sys.exit(f"failed with status {status}: {' '.join(argv)}")


def step(text):
    print(f"== {time.monotonic() - STARTED:6.1f} s: {text}", flush=True)


def watch(root, run_command, count=10):
    """Runs the run command until the program has drawn count frames, then
    ends it with SIGINT; returns all it wrote to stdout."""
    step(f"in the root: {run_command}")
    output = bytearray()
    process = start_child(root.command(run_command),
                          stdout=subprocess.PIPE)
    expected = frames(positions(count))
    deadline = time.monotonic() + STEP_TIMEOUT
    try:
        os.set_blocking(process.stdout.fileno(), False)
        while True:
            start = output.find(FRAME_START)
            if start >= 0 and len(output) - start >= len(expected):
                break
            if process.poll() is not None or time.monotonic() > deadline:
                sys.stdout.buffer.write(output)
                sys.exit("the run command ended or timed out before the "
                         f"program drew {count} frames")
            chunk = process.stdout.read()
            if chunk:
                output += chunk
            else:
                time.sleep(0.1)
    finally:
        if process.poll() is None and stop(process) != signal.SIGINT:
            sys.exit(f"the program did not stop on SIGINT within {GRACE} s "
                     "and was killed")
        process.stdout.close()
    build_log = bytes(output[:start])
    sys.stdout.buffer.write(build_log)
    drawn = bytes(output[start:start + len(expected)])
    if drawn != expected:
        sys.exit(f"the first {count} frames differ: {drawn!r}")
    print(f"the program drew the walk's first {count} frames", flush=True)


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    watch_packages, test_packages = readme_blocks("Prerequisites")
    run_command, test_command = readme_blocks("Build and run")
    with Root(os.path.abspath(os.path.join(argv[0], "root"))) as root:
        run_bounded(["git", "clone", "--quiet", "--no-local", SOURCE,
                     root.path + CHECKOUT], STEP_TIMEOUT)
        root.run(as_root(watch_packages))
        watch(root, run_command)
        root.run(as_root(test_packages))
        root.run(test_command)
    step("the README's instructions hold on a fresh Debian 12")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
