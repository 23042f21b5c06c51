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
for the run and unmounted on every way out.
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

from harness import FRAME_START, frames  # noqa: E402
from walk_reference import positions  # noqa: E402

CHECKOUT = "/src/random_walk_1d"
BUILD_TIMEOUT = 1200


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
                    subprocess.run(["umount", "-R", target], check=True)
            shutil.rmtree(self.path)
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        step("making a minimal Debian 12 root")
        subprocess.run(["mmdebstrap", "--quiet", "--variant=apt", "bookworm",
                        self.path], check=True)
        try:
            for what, options in (("proc", ["-t", "proc", "proc"]),
                                  ("dev", ["--rbind", "/dev"])):
                target = os.path.join(self.path, what)
                subprocess.run(["mount", *options, target], check=True)
                self.mounts.append(target)
            subprocess.run(["mount", "--make-rslave",
                            os.path.join(self.path, "dev")], check=True)
        except BaseException:
            self.unmount()
            raise
        return self

    def __exit__(self, *exc):
        self.unmount()
        return False

    def unmount(self):
        for target in reversed(self.mounts):
            subprocess.run(["umount", "-R", target], check=False)
        self.mounts = []

    def command(self, line):
        """The argv that runs a shell line in the checkout, as root, in an
        environment as bare as a fresh login's."""
        return ["chroot", self.path, "/usr/bin/env", "-i",
                "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:"
                "/bin", "HOME=/root", "LANG=C.UTF-8",
                "DEBIAN_FRONTEND=noninteractive", "/bin/sh", "-c",
                f"cd {CHECKOUT} && {line}"]

    def run(self, line):
        step(f"in the root: {line}")
        result = subprocess.run(self.command(line), stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            sys.exit(f"failed with status {result.returncode}: {line}")


STARTED = time.monotonic()


def step(text):
    print(f"== {time.monotonic() - STARTED:6.1f} s: {text}", flush=True)


def watch(root, run_command, count=10):
    """Runs the run command until the program has drawn count frames, then
    ends it with SIGINT; returns all it wrote to stdout."""
    step(f"in the root: {run_command}")
    output = bytearray()
    process = subprocess.Popen(root.command(run_command),
                               stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, start_new_session=True)
    expected = frames(positions(count))
    deadline = time.monotonic() + BUILD_TIMEOUT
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
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGINT)
        process.wait()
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
        subprocess.run(["git", "clone", "--quiet", "--no-local", SOURCE,
                        root.path + CHECKOUT], check=True)
        root.run(as_root(watch_packages))
        watch(root, run_command)
        root.run(as_root(test_packages))
        root.run(test_command)
    step("the README's instructions hold on a fresh Debian 12")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
