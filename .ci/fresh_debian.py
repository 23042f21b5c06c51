#!/usr/bin/env python3
"""The README's instructions, followed on a Debian root with nothing on it.

usage: fresh_debian.py RELEASE WORK_DIR

Makes a minimal root of RELEASE, a Debian release of debian_root.RELEASES,
with mmdebstrap in WORK_DIR, from the roots' cache, clones this checkout's
HEAD into it, and then, as root inside it:
  1. installs the README's first package list and runs its run command,
     which must build the program and start it; its first 10 frames are
     compared byte for byte, then it is stopped with SIGINT;
  2. runs the test command, which must stop at configure with one error
     that names the packages it lacks, GoogleTest's and Python's; then
     the run command again, which must still work;
  3. installs GoogleTest and Python alone and runs the test command,
     which must pass, name python-debian, strace and tmux as missing where
     it configures, and at its end a case of each as skipped, with a
     reason that names what it lacks; and list no release case;
  4. installs the README's second package list and runs its test command,
     which must pass;
  5. installs the release's own nodejs and npm, and git, with which npm
     installs the gitlab-ci-local that .ci/package-lock.json pins, which
     must validate .gitlab-ci.yml.
Both lists and both commands are read out of README.md, so a README that
drifts from what works fails here. /proc and /dev are mounted in the root
for the run, in namespaces of the check's own, and go with them; root in
them is whoever runs the check, never the machine's root. Every step has
a time limit; one that does not end by then is asked to stop with SIGINT
and, if it has not after a grace period, killed (coreutils' timeout), and
the check fails saying so.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from harness import FRAME_START, frames, read_until
from walk_reference import positions
from walk_support.debian_root import (RELEASES, cached_root,
                                      debian_architecture)
from walk_support.namespaces import Namespace
from walk_support.processes import bound_exceeded, bounded, end, start

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))

CHECKOUT = "/src/random_walk_1d"
# The certificate authorities that this machine trusts, Debian's and those
# it adds, as a runner gives them to its jobs.
AUTHORITIES = "/etc/ssl/certs/ca-certificates.crt"
# Seconds that a README step in the root may take: an install, or a build
# and its tests.
README_STEP_TIMEOUT = 1200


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


def fresh_root(namespace, release, work):
    """A minimal root of release for this machine's architecture, in
    work."""
    step(f"making a minimal {RELEASES[release]} root")
    # What an earlier run left is the namespace's ids', as its roots are.
    namespace.run("rm", "-rf", "--one-file-system", work)
    os.makedirs(work)
    return cached_root(namespace, work, debian_architecture(),
                       release=release)


def in_checkout(root, line):
    """The argv that runs a shell line in the root's checkout."""
    return root.command("/bin/sh", "-c", f"cd {CHECKOUT} && {line}")


def step_status(argv, **options):
    """Runs argv as a README step, to its end within the step's time
    limit; its status."""
    process = start(bounded(argv, README_STEP_TIMEOUT), **options)
    try:
        status = process.wait()
    finally:
        end(process)
    problem = bound_exceeded(status, README_STEP_TIMEOUT)
    if problem:
        sys.exit(f"{problem}: {' '.join(argv)}")
    return status


def succeeds(argv):
    """Runs argv as a README step, which must succeed."""
    status = step_status(argv)
    if status != 0:
        sys.exit(f"failed with status {status}: {' '.join(argv)}")


def run_in(root, line):
    step(f"in the root: {line}")
    succeeds(in_checkout(root, line))


STARTED = time.monotonic()


def step(text):
    print(f"== {time.monotonic() - STARTED:6.1f} s: {text}", flush=True)


def watch(root, run_command, count=10):
    """Runs the run command until the program has drawn count frames, then
    asks it to stop with SIGINT, which must stop it."""
    step(f"in the root: {run_command}")
    expected = frames(positions(count))

    def wanted(output):
        at = output.find(FRAME_START)
        return len(FRAME_START) if at < 0 else at + len(expected) - len(output)

    process = start(bounded(in_checkout(root, run_command),
                            README_STEP_TIMEOUT), stdout=subprocess.PIPE)
    try:
        output = read_until(process.stdout.fileno(), wanted,
                            README_STEP_TIMEOUT)
        # timeout asks the program to stop as at its time limit.
        process.send_signal(signal.SIGINT)
        problem = bound_exceeded(process.wait(), README_STEP_TIMEOUT)
    except AssertionError as error:
        sys.exit(f"the run command ended or timed out before the program "
                 f"drew {count} frames: {error}")
    finally:
        end(process)
    if problem:
        sys.exit(f"the program {problem}")
    at = output.find(FRAME_START)
    sys.stdout.buffer.write(output[:at])
    if output[at:] != expected:
        sys.exit(f"the first {count} frames differ: {output[at:]!r}")
    print(f"the program drew the walk's first {count} frames", flush=True)


def output_of(root, line):
    """The status and the output of a shell line in the root's checkout,
    within the time limit of a step; the output is shown too."""
    with tempfile.TemporaryFile() as log:
        status = step_status(in_checkout(root, line), stdout=log,
                             stderr=subprocess.STDOUT)
        log.seek(0)
        output = log.read().decode(errors="replace")
    sys.stdout.write(output)
    return status, output


def expect_refusal(root, test_command):
    """The test command, with none of the test packages installed, stops
    at configure with one error, which names them."""
    step(f"in the root, without the test packages: {test_command}")
    status, output = output_of(root, test_command)
    errors = output.count("CMake Error")
    if status == 0 or errors != 1 or not all(
            package in output for package in ("libgtest-dev", "python3")):
        sys.exit(f"the test command ended with status {status} and {errors} "
                 "CMake errors, not one that names libgtest-dev and python3")
    print("the test command named what it lacks", flush=True)


def expect_skips(root, test_command):
    """With GoogleTest and Python alone, the test command passes, names
    python-debian, strace and tmux as missing where it configures, and at
    its end a case of each that it skipped, with its reason; and it has
    no release case."""
    run_in(root, "apt-get install -y libgtest-dev python3")
    step(f"in the root, with GoogleTest and Python alone: {test_command}")
    status, output = output_of(root, test_command)
    disabled = re.search(r"The following features have been disabled:\n"
                         r"(.*?)\n--", output, re.DOTALL)
    # Each tool, a case of its, and what that case's reason says.
    missing = {"python-debian": (
        "checkout.DebianCopyright.agrees_with_license",
        "python-debian is not installed"),
               "strace": ("e2e.Output.each_frame_is_one_write",
                          "strace is not installed"),
               "tmux": ("terminal.Terminal.one_dot_on_the_line",
                        "tmux is not installed")}
    reasons = output[output.rfind("cases that did not run, and why:"):]
    said = disabled and all(
        re.search(rf"^ \* {tool}, ", disabled[1], re.MULTILINE) and
        re.search(rf"^\s*\d+ - {re.escape(case)} \(Skipped\)$", output,
                  re.MULTILINE) and
        re.search(rf"^  {re.escape(case)}: .*{re.escape(why)}", reasons,
                  re.MULTILINE)
        for tool, (case, why) in missing.items())
    if status != 0 or not said or re.search(r"\brelease\.", output):
        sys.exit(f"the test command ended with status {status}; it must "
                 f"pass, name {', '.join(missing)} as missing, list "
                 f"{', '.join(case for case, _ in missing.values())} as "
                 f"skipped with their reasons, and list no release case")
    print("the test command said which cases it skipped, and why",
          flush=True)


def ci_runs_on_its_nodejs(root):
    """The release's own nodejs and npm install the gitlab-ci-local that
    .ci/package-lock.json pins, and it validates .gitlab-ci.yml. npm
    reaches its registry with the certificate authorities that this
    machine trusts, which its network may need."""
    run_in(root, "apt-get install -y -qq --no-install-recommends nodejs npm "
           "git ca-certificates")
    trusted = "/etc/ssl/machine-authorities.crt"
    shutil.copyfile(AUTHORITIES, root.path + trusted)
    run_in(root, f"node --version && NODE_EXTRA_CA_CERTS={trusted} npm ci "
           f"--prefix .ci --no-fund --no-audit --loglevel=error")
    run_in(root, ".ci/node_modules/.bin/gitlab-ci-local --version && "
           ".ci/node_modules/.bin/gitlab-ci-local --preview >/dev/null")


def main(argv):
    if len(argv) != 2 or argv[0] not in RELEASES:
        print(__doc__, file=sys.stderr)
        return 2
    release, work = argv
    watch_packages, test_packages = readme_blocks("Prerequisites")
    run_command, test_command = readme_blocks("Build and run")
    with Namespace() as namespace, \
            fresh_root(namespace, release, os.path.abspath(work)) as root:
        succeeds(["git", "clone", "--quiet", "--no-local", SOURCE,
                  root.path + CHECKOUT])
        run_in(root, as_root(watch_packages))
        watch(root, run_command)
        expect_refusal(root, test_command)
        watch(root, run_command)
        expect_skips(root, test_command)
        run_in(root, as_root(test_packages))
        run_in(root, test_command)
        step(f"the README's instructions hold on a fresh "
             f"{RELEASES[release]}")
        ci_runs_on_its_nodejs(root)
    step(f"CI's gitlab-ci-local runs on {RELEASES[release]}'s nodejs")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
