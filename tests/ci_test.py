"""Checks of CI's own steps. The pipeline: .gitlab-ci.yml's cross jobs
are the target table's, gcc-release runs the README's test command, and
.ci/run refuses a malformed file or a job that is not there within
seconds, naming it, runs a job once its needs end, names an image that
it cannot make, keeps a cache's newest volume alone, and leaves no
container behind. A job's wrapper, .ci/job.py, with the job's own work
stubbed so that a job takes seconds: on a machine without CI's ordinary
user, jobs started at once make it once, and whole; a user that an
earlier version left broken is made anew, or, while a process of it
runs, named with the commands that mend it; an unexpected skip fails the
job, and a failed case's evidence is kept.

The wrapper's checks run as the machine's root, as CI runs the jobs, in
a mount namespace of their own, in which /etc is a copy of the
machine's, and /home and /run/lock are empty: the users they make there,
with their homes and the wrapper's locks, are theirs alone, and go with
them. No other program on the machine sees them, nor sees its user
database change. The wrapper takes the user's name from
RANDOM_WALK_CI_USER.
"""

import contextlib
import fcntl
import functools
import glob
import itertools
import json
import os
import pwd
import re
import runpy
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import types
import unittest

from harness import (Janitor, build_release, house_tool, source_file,
                     targets, tested_on, tested_on_name)
from walk_support.debian_root import RELEASES
from walk_support.checks import Unavailable, need, run
from walk_support.namespaces import (enter_mount_namespace,
                                    need_subordinate_ids, subordinate_ranges)
from walk_support.processes import bounded, end, running, start

# Jobs started at once, two in each clone, and trials of them.
CLONES = 2
RUNS_IN_A_CLONE = 2
TRIALS = 5
# Seconds that a job with its work stubbed may take: a gross fault only.
RUN_TIMEOUT = 120
# Seconds in which a broken user must be made anew, or named with its mend.
MENDED_WITHIN = 30
# Seconds in which .ci/run must refuse a pipeline or a job: a gross bound.
REFUSED_WITHIN = 120
# Seconds in which .ci/run makes the images of a pipeline of three jobs,
# one of which sleeps for 60, and runs it: a gross bound.
WAVES_WITHIN = 540
# Seconds in which .ci/run runs a small pipeline whose images an earlier
# run made: a gross bound.
AGAIN_WITHIN = 180
# Seconds from a job's end to the start of one that needs it, in which
# its artifacts are copied out and in: each of the three containers that
# it takes ends within a second, and a stall of one is a gross fault.
HANDED_ON_WITHIN = 40
# The subordinate ids that useradd gives a new user, in one range.
SUBORDINATE_IDS = 65536
# The job whose work is stubbed.
JOB = "fresh-debian: [bookworm]"

# Stands for a job's work: it passes if it runs as the user, in a
# namespace whose root is the user, in its checkout, which is the user's
# and stays whole while it runs.
STUB_JOB = '''\
import os, pwd, sys, time
user = pwd.getpwnam({name!r})
here = os.getcwd()
with open("/proc/self/uid_map") as ids:
    root_is = ids.read().split()[:3]
time.sleep(1)
problems = [problem for problem, holds in [
    (f"runs with uid_map {{root_is}}, not as {{user.pw_uid}}",
     root_is == ["0", str(user.pw_uid), "1"]),
    (f"runs in {{here}}, which is not the user's",
     os.stat(here).st_uid == os.geteuid()),
    (f"its checkout {{here}} lost its files while it ran",
     os.path.isfile(os.path.join(here, ".ci", "run")))] if not holds]
print("stub job:", "; ".join(problems) or f"as {{user.pw_name}} in {{here}}")
for name, text in {files!r}.items():
    os.makedirs(os.path.dirname(name), exist_ok=True)
    with open(name, "w") as file:
        file.write(text)
if {junit!r}:
    os.makedirs("out/junit", exist_ok=True)
    with open("out/junit/stub.xml", "w") as results:
        results.write({junit!r}.replace("@HERE@", here))
if {failure!r}:
    print({failure!r}.replace("@HERE@", here), file=sys.stderr)
sys.exit(1 if problems or "<failure" in {junit!r} or {failure!r} else 0)
'''

# Removes a user of a check's own with all of it: its processes, account,
# group, home, subordinate ids (userdel takes them) and .ci/run's lock.
REMOVE_USER = '''\
pkill -KILL -u "$1"
for i in $(seq 100); do pgrep -u "$1" >/dev/null || break; sleep 0.1; done
home=$(getent passwd "$1" | cut -d: -f6)
[ -n "$home" ] || home=$(useradd -D | sed -n 's/^HOME=//p')/$1
userdel --remove "$1"
! getent group "$1" >/dev/null || groupdel "$1"
rm -rf --one-file-system "$home" "/run/lock/$1.lock"
'''
# Ends every process whose uid is from $1 to $2, and unmounts $3, the
# check's own machine, which the janitor then removes.
END_MACHINE = '''\
ps -eo uid=,pid= | awk -v first="$1" -v last="$2" \\
  '$1 >= first && $1 <= last { print $2 }' | xargs -r kill -KILL
umount --lazy "$3"
'''


def need_machine_root():
    """Skips the case unless this is the machine's root, which alone makes
    users, and the checkout is git's, which CI copies."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("only the machine's root makes users, as "
                                "CI's job wrapper does: run the tests as "
                                "root")
    with open("/proc/self/uid_map") as ids:
        if ids.read().split() != ["0", "0", "4294967295"]:
            raise unittest.SkipTest("the root of a user namespace makes no "
                                    "users: run the tests as the machine's "
                                    "root")
    need("useradd", "usermod", "userdel", "runuser", "flock", "pgrep",
         "unshare", "newuidmap")
    need_checkout()


def need_containers():
    """Skips the case unless .ci/run can run a pipeline here: as root, in
    a git checkout, with Node.js and podman."""
    if os.geteuid() != 0:
        raise unittest.SkipTest(".ci/run runs its jobs in privileged "
                                "containers, as the machine's root")
    need("node", "npm", "podman")
    need_checkout()


@contextlib.contextmanager
def pipeline_folder():
    """A temporary folder for a case's runs of .ci/run, in a mount
    namespace of the case's own, with a /dev/shm of its own too, which
    podman would share with the machine's. Whatever a run left mounted in
    the folder, as podman's storage is where podman fails, is unmounted
    before the folder goes."""
    enter_mount_namespace()
    run("mount", "-t", "tmpfs", "tmpfs", "/dev/shm")
    with tempfile.TemporaryDirectory() as folder:
        try:
            yield folder
        finally:
            with open("/proc/self/mounts") as mounts:
                points = [line.split()[1] for line in mounts]
            for point in reversed(points):
                if point.startswith(folder + "/"):
                    run("umount", "--lazy", point)


def runs_a_pipeline(test):
    """Marks a case that runs .ci/run on a pipeline of its own, which makes
    its images first, from Debian's archive: ctest's label pipeline, which
    gives it the time for its runs' bounds (tests/CMakeLists.txt)."""
    test.labels = ["pipeline"]
    return test


def need_checkout():
    """Skips the case unless the source is a git checkout of its own, with
    its history, which .ci/run copies: not the tree of a source tarball,
    which git archive makes without it."""
    need("git")
    top = subprocess.run(["git", "-C", source_file(), "rev-parse",
                          "--show-toplevel"], capture_output=True, text=True)
    if top.returncode != 0 or not os.path.samefile(top.stdout.strip(),
                                                   source_file()):
        raise unittest.SkipTest(".ci/run copies a git checkout, with its "
                                "history, and the source is none")


# The files of /etc that useradd, usermod and userdel read and write.
USER_FILES = ("passwd", "group", "shadow", "gshadow", "subuid", "subgid",
              "login.defs")


def machine_of_its_own(folder, cleanup):
    """This process, and all it starts, in a mount namespace of its own,
    in which /etc holds copies of the machine's USER_FILES, and a link to
    each other entry of the machine's /etc but their locks and backups,
    which another program that adds users makes and removes as it goes;
    /home and /run/lock are empty. The copies and the files made there
    are in folder, a tmpfs of the namespace's own, which goes with it:
    cleanup(function, *arguments) is given its unmounting. Returns the
    first and the last uid that its users are given."""
    enter_mount_namespace()
    run("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", folder)
    cleanup(run, "umount", "--lazy", folder)
    machine = os.path.join(folder, "machine-etc")
    etc = os.path.join(folder, "etc")
    os.mkdir(machine)
    os.mkdir(etc, 0o755)
    run("mount", "--bind", "/etc", machine)
    for name in os.listdir(machine):
        path = os.path.join(machine, name)
        if name in USER_FILES:
            run("cp", "-p", "--", path, etc)
        elif not (name.endswith(".lock") or name.startswith(USER_FILES)):
            os.symlink(os.readlink(path) if os.path.islink(path) else path,
                       os.path.join(etc, name))
    ids = own_ids(os.path.join(etc, "login.defs"))
    run("mount", "--bind", etc, "/etc")
    defaults = run("useradd", "-D").stdout.decode().split()
    homes = next(line.removeprefix("HOME=") for line in defaults
                 if line.startswith("HOME="))
    for empty, mode in (("/run/lock", "1777"), (homes, "755")):
        run("mount", "-t", "tmpfs", "-o", f"mode={mode}", "tmpfs", empty)
    return ids


def own_ids(login_defs):
    """Gives the users that useradd makes with login_defs ids of their own,
    far from the machine's and, but by a rare chance, from any other
    check's: each copy would otherwise give its first user the same uid,
    whose processes .ci/run looks for. Returns the first and the last of
    its uids."""
    ids = secrets.randbelow(1_000_000) * 100 + 10_000_000
    subordinate = secrets.randbelow(10_000) * 4 * SUBORDINATE_IDS + 2**30
    ranges = {"UID": (ids, 100), "GID": (ids, 100),
              "SUB_UID": (subordinate, 4 * SUBORDINATE_IDS),
              "SUB_GID": (subordinate, 4 * SUBORDINATE_IDS)}
    names = {f"{kind}_{end}" for kind in ranges for end in ("MIN", "MAX")}
    with open(login_defs) as defs:
        kept = [line for line in defs
                if (line.split() or [""])[0] not in names]
    with open(login_defs, "w") as defs:
        defs.writelines(kept)
        defs.writelines(f"{kind}_MIN {first}\n{kind}_MAX {first + count - 1}\n"
                        for kind, (first, count) in ranges.items())
    return ids, ids + 99


def faults(name):
    """What keeps the user from being whole: its account, its home its
    own, one range of subordinate uids and one of gids. Written here apart
    from .ci/run's rule (walk_support.namespaces.user_faults), on purpose: it
    is the checks' own account of what .ci/run must leave."""
    try:
        user = pwd.getpwnam(name)
    except KeyError:
        return [f"there is no account {name}"]
    found = []
    try:
        owner = os.stat(user.pw_dir).st_uid
        if owner != user.pw_uid:
            found.append(f"its home belongs to uid {owner}, not "
                         f"{user.pw_uid}")
    except FileNotFoundError:
        found.append(f"its home {user.pw_dir} is missing")
    for kind in ("uid", "gid"):
        ranges = [count for _, _, count in subordinate_ranges(kind, user)]
        if ranges != [SUBORDINATE_IDS]:
            found.append(f"/etc/sub{kind} gives it ranges of {ranges}")
    return found


def unused_id(kind):
    """A subordinate id of kind far above every one that is given."""
    ends = [first + count for _, first, count in subordinate_ranges(kind)]
    return max([100000, *ends]) + 100 * SUBORDINATE_IDS


def junit_results(*cases):
    """ctest's results as JUnit, of cases (name, None where it passed, or
    what it said as it skipped)."""
    rows = []
    for name, skipped in cases:
        if skipped is None:
            rows.append(f'<testcase name="{name}" status="run">'
                        f'<system-out>ok</system-out></testcase>')
        else:
            rows.append(f'<testcase name="{name}" status="notrun">'
                        f'<skipped message="SKIP_RETURN_CODE=77"/>'
                        f'<system-out>{name} ... {skipped}</system-out>'
                        f'</testcase>')
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<testsuite>' +
            "".join(rows) + "</testsuite>\n")


@house_tool
class Skips(unittest.TestCase):
    """.ci/skipped.py, which reads a job's ctest results, on a table of
    them: each skipped case is named with its reason, and one that the job
    does not expect fails it."""

    CASES = [
        # skips (name, what it said), the job's patterns, whether the job
        # passes, its summary, and the reason each skip is named with
        ([], [], True, "none", []),
        ([("a.B.c", "skipped 'no tmux'")], ["a.B.*"], True, "a.B.c",
         ["no tmux"]),
        ([("a.B.c", "skipped 'no tmux'")], [], False, "a.B.c", ["no tmux"]),
        ([("a.B.c", "skipped 'x'"),
          ("d.E.f", "\nd.cpp:9: Skipped\nno x87 here\n[  SKIPPED ] d.E.f")],
         ["d.E.f"], False, "a.B.c, d.E.f", ["x", "no x87 here"]),
    ]

    def test_names_each_skip_and_fails_the_unexpected(self):
        with tempfile.TemporaryDirectory() as folder:
            junit = os.path.join(folder, "junit.xml")
            summary = os.path.join(folder, "skipped")
            for skips, patterns, passes, said, reasons in self.CASES:
                with self.subTest(skips=skips, patterns=patterns):
                    with open(junit, "w") as results:
                        results.write(junit_results(("z.Y.x", None), *skips))
                    result = subprocess.run(
                        ["python3", source_file(".ci", "skipped.py"), summary,
                         junit, *patterns], capture_output=True, text=True)
                    self.assertEqual(result.returncode == 0, passes,
                                     result.stdout + result.stderr)
                    for (name, _), why in zip(skips, reasons):
                        self.assertIn(f"skipped {name}: {why}\n",
                                      result.stdout)
                    with open(summary) as line:
                        self.assertEqual(line.read().strip(), said)

    def test_no_results_fail(self):
        with tempfile.TemporaryDirectory() as folder:
            summary = os.path.join(folder, "skipped")
            result = subprocess.run(
                ["python3", source_file(".ci", "skipped.py"), summary,
                 os.path.join(folder, "none.xml")], capture_output=True,
                text=True)
            self.assertNotEqual(result.returncode, 0)
            self.assertIn("no results of ctest", result.stderr)


@house_tool
class Wrapper(unittest.TestCase):
    """.ci/job.py on a table of jobs' commands: a job fails for what it
    leaves running or in its /tmp, or for running past its time limit,
    naming it, and it passes the command's status on."""

    # The job's command, its time limit, whether it passes, and what the
    # wrapper must say.
    CASES = [
        ("echo done", "30", True, "passed in"),
        ("exit 3", "30", False, "FAILED in"),
        ("touch /tmp/left", "30", False, "left in /tmp: /tmp/left"),
        ("setsid sleep 300 & sleep 0.2", "30", False, "left running: "),
        ("sleep 300", "2", False, "ran past its 2 s and stopped on SIGINT"),
    ]

    def test_fails_a_job_for_what_it_leaves_or_takes_too_long(self):
        if os.geteuid() != 0:
            need_subordinate_ids()
        for command, seconds, passes, said in self.CASES:
            with self.subTest(command=command), \
                    tempfile.TemporaryDirectory() as checkout:
                began = time.monotonic()
                result = subprocess.run(
                    bounded(["python3", source_file(".ci", "job.py"), "--",
                             "sh", "-c", command], RUN_TIMEOUT),
                    cwd=checkout, capture_output=True, text=True,
                    env={**os.environ, "CI_JOB_TIMEOUT": seconds,
                         "CI_JOB_NAME": "a-job"})
                output = result.stdout + result.stderr
                if "unshare refused the job its namespaces" in output:
                    raise unittest.SkipTest(output.splitlines()[0])
                self.assertEqual(result.returncode == 0, passes, output)
                self.assertIn(said, output)
                self.assertIn("job.py: a-job: ", output)
                self.assertLess(time.monotonic() - began, RUN_TIMEOUT / 2,
                                output)


    # What runs the wrapper, reading its output, as gitlab-ci-local does;
    # its arguments are the wrapper and the job.
    RUNNER = """\
import subprocess, sys
wrapper = subprocess.Popen([sys.executable, sys.argv[1], "--", "sh", "-c",
                            sys.argv[2]], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
with open("wrapper", "w") as file:
    file.write(str(wrapper.pid))
with open("said", "wb") as said:
    for line in wrapper.stdout:
        said.write(line)
        said.flush()
"""

    def test_a_job_whose_runner_dies_is_stopped_as_at_its_limit(self):
        """Where what runs the wrapper and reads its output is killed, as
        gitlab-ci-local is on Ctrl-C, the job is asked to stop, as at its
        time limit, and its own cleanup runs, whatever it writes, and the
        wrapper ends."""
        if os.geteuid() != 0:
            need_subordinate_ids()
        with tempfile.TemporaryDirectory() as checkout:
            mark = os.path.join(checkout, "running")
            job = ("trap 'echo stopping; echo stopping >&2; sleep 1; "
                   "rm -f running; exit 1' INT TERM; touch running; "
                   "sleep 300 & wait")
            runner = start([sys.executable, "-c", self.RUNNER,
                            source_file(".ci", "job.py"), job],
                           cwd=checkout, env={**os.environ,
                                              "CI_JOB_TIMEOUT": "300",
                                              "CI_JOB_NAME": "a-job"})
            self.addCleanup(end, runner)
            deadline = time.monotonic() + RUN_TIMEOUT / 2
            while not os.path.exists(mark):
                if runner.poll() is not None:
                    with open(os.path.join(checkout, "said")) as file:
                        said = file.read()
                    if "unshare refused the job its namespaces" in said:
                        raise unittest.SkipTest(said.splitlines()[0])
                    self.fail(f"the job never started: {said}")
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.1)
            with open(os.path.join(checkout, "wrapper")) as file:
                wrapper = int(file.read())
            os.kill(runner.pid, signal.SIGKILL)
            runner.wait()
            while os.path.exists(mark) or running(wrapper):
                self.assertLess(time.monotonic(), deadline,
                                "the job's cleanup did not run, or the "
                                "wrapper did not end")
                time.sleep(0.1)

    # A build that unpacks a root on disk, and removes it when told to stop,
    # taking longer to than a moment, as its arguments, its number and the
    # seconds it takes, say; or, the fourth, is cut short and leaves it. Its
    # cleanup is as the release's unpacking's: once under way, no further
    # signal cuts it short.
    BUILD = """\
root=$RANDOM_WALK_UNPACK_DISK/root-$1
mkdir "$root" && touch "$root/file" "started-$1"
cleanup() {
  trap '' TERM
  if [ "$1" != 4 ]; then
    sleep "$2"
    rm -r "$root"
    touch "cleaned-$1"
  fi
  exit 1
}
trap 'cleanup "$@"' TERM
sleep 300 & wait
"""
    # A job that starts four builds in sessions of their own; stopped, it
    # stops them and ends at once.
    BUILDS = """\
for i in 1 2 3 4; do
  setsid sh build.sh "$i" "$0" &
  echo $! >>builds
done
trap 'kill -TERM $(cat builds); exit 1' INT
sleep 300 & wait
"""
    # Seconds that the slow builds take to clean up: longer than a job's
    # stragglers have.
    CLEANING = 12

    def test_a_stopped_job_cleans_up_and_its_roots_go(self):
        """SIGINT to the wrapper, as Ctrl-C, while builds unpack roots: the
        builds' cleanup runs to its end, however long beyond a moment it
        takes, and what a cleanup cut short left goes too, named; nothing
        of the job is left."""
        if os.geteuid() != 0:
            need_subordinate_ids()
        with tempfile.TemporaryDirectory() as checkout:
            with open(os.path.join(checkout, "build.sh"), "w") as build:
                build.write(self.BUILD)
            wrapper = start(["python3", source_file(".ci", "job.py"), "--",
                             "sh", "-c", self.BUILDS, str(self.CLEANING)],
                            cwd=checkout, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT,
                            env={**os.environ, "CI_JOB_TIMEOUT": "300",
                                 "CI_JOB_NAME": "a-job"})
            self.addCleanup(end, wrapper)
            deadline = time.monotonic() + RUN_TIMEOUT
            started = [os.path.join(checkout, f"started-{build}")
                       for build in range(1, 5)]
            while not all(map(os.path.exists, started)):
                if wrapper.poll() is not None:
                    said = wrapper.stdout.read().decode(errors="replace")
                    if "unshare refused the job its namespaces" in said:
                        raise unittest.SkipTest(said.splitlines()[0])
                    self.fail(f"the builds never started: {said}")
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.1)
            roots = glob.glob("/var/tmp/random_walk_1d-job.*/root-1")
            os.kill(wrapper.pid, signal.SIGINT)
            said = wrapper.communicate(timeout=RUN_TIMEOUT)[0].decode(
                errors="replace")
            self.assertNotEqual(wrapper.returncode, 0, said)
            for build in range(1, 4):
                self.assertTrue(os.path.exists(os.path.join(
                    checkout, f"cleaned-{build}")),
                    f"build {build}'s cleanup was cut short: {said}")
            self.assertRegex(said, r"left in /var/tmp/random_walk_1d-job\."
                             r"\w+: root-4\n")
            self.assertNotIn("left running", said)
            disks = {os.path.dirname(root) for root in roots}
            self.assertTrue(disks and not any(map(os.path.exists, disks)),
                            f"left: {disks}: {said}")


@house_tool
class Report(unittest.TestCase):
    """.ci/pipeline.py's closing table, of the jobs that ran: each with
    its result, times, install time, artifacts' size and skips, and the
    critical path back from the job that ended last through the need that
    each waited for last, a matrix job's need standing for all its rows,
    and a job without needs waiting for the stage before its own; then
    the jobs that the rules did not make."""

    JOBS = [{"name": "images", "stage": ".pre"},
            {"name": "make"}, {"name": "cross: [a]"}, {"name": "cross: [b]"},
            {"name": "cross: [c]", "when": "never"},
            {"name": "check", "needs": [{"job": "make"}, {"job": "cross"}]},
            {"name": "lint"}]
    # A job that needs none waits for the stages before its own.
    RAN = [("images", True, 0, 4, None, 1, 0),
           ("make", True, 0, 50, [], 12, 3_200_000),
           ("cross: [a]", True, 0, 70, None, 3, None),
           ("cross: [b]", False, 5, 60, ["x.Y.z"], None, 0),
           ("check", True, 70, 100, [], 0, None),
           ("lint", True, 0, 10, [], 0, None)]
    # Bytes of the artifacts of each job that has them, by the name that
    # gitlab-ci-local gives its folder.
    ARTIFACTS = {"make": 2_500_000, "crossOiBbaXQ": 100}

    def test_names_each_job_and_the_critical_path(self):
        with tempfile.TemporaryDirectory() as folder:
            results = os.path.join(folder, "results")
            jobs = os.path.join(folder, "jobs.json")
            artifacts = os.path.join(folder, "artifacts")
            with open(results, "w") as file:
                for name, passed, started, ended, skipped, install, \
                        cache in self.RAN:
                    file.write(json.dumps({
                        "job": name, "passed": passed, "started": started,
                        "ended": ended, "wall": ended - started, "cpu": 2,
                        "skipped": skipped, "install": install,
                        "cache": cache}) + "\n")
            for name, size in self.ARTIFACTS.items():
                inner = os.path.join(artifacts, name, "out")
                os.makedirs(inner)
                with open(os.path.join(inner, "file"), "wb") as file:
                    file.write(b"x" * size)
            with open(jobs, "w") as file:
                json.dump(self.JOBS, file)
            output = run("python3", source_file(".ci", "pipeline.py"),
                         "report", results, jobs, artifacts).stdout.decode()
        self.assertIn("| cross: [a] | passed | 70 | 2 | 3 | - | 0.0 | - |\n",
                      output)
        self.assertIn("| cross: [b] | FAILED | 55 | 2 | - | 0.0 | 0.0 | "
                      "x.Y.z |\n", output)
        self.assertIn("| make | passed | 50 | 2 | 12 | 3.2 | 2.5 | none |\n",
                      output)
        self.assertIn("the run: 100 s of wall time, 12 s of CPU time", output)
        self.assertIn("| images | passed | 4 | 2 | 1 | 0.0 | 0.0 | - |\n",
                      output)
        self.assertIn("critical path: check <- cross: [a] <- images\n",
                      output)
        # A job that the rules do not make is no row, and is named.
        self.assertNotIn("| cross: [c] |", output)
        self.assertIn("not made, as the runners cannot serve them: "
                      "cross: [c]\n", output)


@house_tool
class Names(unittest.TestCase):
    """.ci/pipeline.py named, which gives .ci/run the jobs to run of those
    named: a matrix's name stands for the rows that the rules make, and
    a name of none that they make, or of no job, is refused."""

    JOBS = [{"name": "make"}, {"name": "cross: [a]"},
            {"name": "cross: [b]", "when": "never"}, {"name": "cross: [c]"},
            {"name": "foreign: [x]", "when": "never"}]
    CASES = [
        (["cross"], 0, "cross: [a]\ncross: [c]\n"),
        (["make", "cross: [c]", "make"], 0, "make\ncross: [c]\n"),
        (["cross: [b]"], 1, "the rules make no job of 'cross: [b]'"),
        (["foreign"], 1, "the rules make no job of 'foreign'"),
        (["mak"], 1, "there is no job named 'mak'; the jobs are:\n"
         "  make\n  cross: [a]\n  cross: [c]\n"),
    ]

    def test_names_only_the_jobs_that_the_rules_make(self):
        with tempfile.TemporaryDirectory() as folder:
            jobs = os.path.join(folder, "jobs.json")
            with open(jobs, "w") as file:
                json.dump(self.JOBS, file)
            for names, status, said in self.CASES:
                with self.subTest(names=names):
                    result = subprocess.run(
                        ["python3", source_file(".ci", "pipeline.py"),
                         "named", jobs, *names], capture_output=True,
                        text=True)
                    self.assertEqual(result.returncode, status, result)
                    if status:
                        self.assertIn(said, result.stderr)
                    else:
                        self.assertEqual(result.stdout, said)


class User:
    """The name of a user of the check's own, which is not there yet; what
    is made under that name is removed on the way out."""

    def __init__(self):
        self.name = f"rw-check-{secrets.token_hex(4)}"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        run("sh", "-c", REMOVE_USER, "remove", self.name)
        return False


def pipeline():
    """.gitlab-ci.yml, as YAML reads it."""
    try:
        import yaml
    except ImportError:
        raise Unavailable("PyYAML reads .gitlab-ci.yml: install "
                          "python3-yaml") from None
    with open(source_file(".gitlab-ci.yml")) as file:
        return yaml.safe_load(file)


def merged(file, name):
    """The job name of the file with what it extends, as GitLab merges
    them, and as the images job reads them (.ci/pipeline.py)."""
    return ci_pipeline().extended(file)[name]


def release_jobs():
    """The release's jobs, each row of a matrix a job of its own named as
    GitLab names it, NAME: [VALUE]: each one's variables, as GitLab merges
    them with its templates', its row's put in, the jobs it needs, and its
    script."""
    file = pipeline()
    jobs = {}
    for name in file:
        if not name.startswith("release-"):
            continue
        job = merged(file, name)
        for row in matrix_rows(job):
            variables = {key: ci_pipeline().substituted(text, row)
                         for key, text in {**job.get("variables", {}),
                                           **row}.items()}
            shown = f"{name}: [{', '.join(row.values())}]" if row else name
            jobs[shown] = variables, job.get("needs", []), job["script"]
    return jobs


@functools.cache
def ci_pipeline():
    """.ci/pipeline.py, how .ci/run reads the file, as a module: a job's
    matrix rows, as GitLab makes them, and variables put in a text."""
    return types.SimpleNamespace(
        **runpy.run_path(source_file(".ci", "pipeline.py")))


def matrix_rows(job):
    """The rows of a job's matrix, each a dict of a variable to its value,
    or one empty row."""
    return ci_pipeline().rows(job)


def readme_test_command():
    with open(source_file("README.md")) as readme:
        return next(line.strip() for line in readme
                    if line.startswith("cmake -S . -B build-tests "))


@house_tool
class Pipeline(unittest.TestCase):
    """.gitlab-ci.yml, the one definition of CI, and .ci/run's refusals."""

    def test_cross_jobs_are_the_target_table(self):
        """The cross matrix has a row for each target with a toolchain
        file, in the table's order, and no other."""
        rows = pipeline()["cross"]["parallel"]["matrix"]
        listed = [target for row in rows for target in row["TARGET"]]
        self.assertEqual(listed, [target["name"] for target in targets()
                                  if target["toolchain"] != "-"],
                         "the cross matrix's rows are not the table's "
                         "targets with a toolchain file")

    def test_every_job_runs_through_the_wrapper(self):
        """Each job's commands run through .ci/job.py, and gcc-release's
        is the README's test command, verbatim."""
        jobs = {name: job for name, job in pipeline().items()
                if isinstance(job, dict) and "script" in job}
        self.assertIn("gcc-release", jobs)
        for name, job in jobs.items():
            for line in job["script"]:
                with self.subTest(job=name):
                    self.assertTrue(line.startswith("python3 .ci/job.py "),
                                    line)
        self.assertIn(readme_test_command(), jobs["gcc-release"]["script"][0])

    def test_every_job_waits_for_its_image(self):
        """Every job runs in an image of CI_IMAGES, which the images job
        makes and which no other job starts before: it alone is in the
        stage before the others, and a job that needs others needs one
        that GitLab always makes, as a chain of needs then waits for it."""
        file = pipeline()
        jobs = ci_pipeline().jobs(ci_pipeline().extended(file))
        self.assertEqual(jobs.pop("images")["stage"], ".pre")
        for name, job in jobs.items():
            with self.subTest(job=name):
                self.assertNotEqual(job.get("stage", "test"), ".pre")
                image = job.get("image", file["default"]["image"])
                self.assertTrue(str(image).startswith("$CI_IMAGES/"), image)
                needs = job.get("needs")
                if needs is not None:
                    self.assertTrue(any(
                        isinstance(need, str) or not need.get("optional")
                        for need in needs), needs)

    def test_every_job_keeps_what_a_failure_needs(self):
        """Each job's artifacts, its own, its templates' or the default's,
        as GitLab merges them, keep out/kept/ whether the job passes or
        fails, and report its ctest results."""
        file = pipeline()
        jobs = [name for name, job in file.items()
                if isinstance(job, dict) and not name.startswith(".")
                and "script" in merged(file, name)]
        self.assertIn("release-build", jobs)
        for name in jobs:
            artifacts = merged(file, name).get(
                "artifacts", file["default"]["artifacts"])
            with self.subTest(job=name):
                self.assertEqual(artifacts.get("when"), "always")
                self.assertIn("out/kept/", artifacts.get("paths", []))
                self.assertEqual(artifacts.get("reports"),
                                 {"junit": "out/junit/*.xml"})

    def test_each_release_case_runs_in_one_job(self):
        """Each case of the release preset, as the release jobs' build
        lists them, given the release that the jobs made, runs in one
        release job: its CASES match it and its EXCEPT does not. None of
        them makes the release: the jobs that make it run the release's
        own commands."""
        # This build's facts, as the release jobs' build has them.
        with open(os.environ["RANDOM_WALK_BUILD"]) as file:
            facts = dict(json.load(file), cross=False, release_tests=True,
                         release="/release", release_again="/again")
        listed = run(sys.executable, "-m", "walk_support.cases", "list",
                     source_file("tests"), json.dumps(facts)).stdout.decode()
        release = [line.split()[0] for line in listed.splitlines()
                   if "release" in line.split()[-1].split(":")]
        jobs = {name: variables for name, (variables, _, _)
                in release_jobs().items() if "CASES" in variables}
        self.assertGreater(len(release), 20)
        self.assertFalse([name for name in release
                          if name.startswith("release.Make.makes_")])
        for name in release:
            runs_in = [job for job, variables in jobs.items()
                       if self.selects(variables, name)]
            with self.subTest(case=name):
                self.assertEqual(len(runs_in), 1, f"{name} runs in "
                                 f"{runs_in}")

    def test_release_jobs_run_the_releases_commands(self):
        """Each release job's script runs the release's own command,
        packaging/release.sh or packaging/publish.sh, or the release
        preset's checks. Each build row is a target of cmake/targets.tsv
        that ships a file, by its name there, with the Debian release of
        its package's build root, once, each entry's in the table's order,
        and builds it; and each build root's row is one of those releases,
        in the table's order, and makes that root."""
        commands = ("packaging/release.sh", "packaging/publish.sh",
                    "ctest --preset release ")
        for name, (_, _, script) in release_jobs().items():
            with self.subTest(job=name):
                self.assertTrue(all(any(command in line
                                        for command in commands)
                                    for line in script), script)
        file, order = pipeline(), [target["name"] for target in targets()]
        builds = ("release-build", "release-build-archive")
        rows = [(row["TARGET"], row.get("DEBIAN"))
                for job in builds for row in matrix_rows(merged(file, job))]
        shipping = [target for target in targets()
                    if target["archive"] != "-" or target["deb"] != "-"]
        self.assertEqual(sorted(rows, key=lambda row: order.index(row[0])),
                         [(target["name"], build_release(target))
                          for target in shipping],
                         "the build rows are not the table's targets that "
                         "ship a file, each with its build root's release")
        for entry in (entry for job in builds
                      for entry in file[job]["parallel"]["matrix"]):
            listed = entry["TARGET"]
            listed = listed if isinstance(listed, list) else [listed]
            self.assertEqual(listed, sorted(listed, key=order.index),
                             "a build entry's targets are not in the "
                             "table's order")
        for job in builds:
            self.assertIn('--part build --target "$TARGET"',
                          merged(file, job)["script"][0])
        roots = matrix_rows(merged(file, "release-build-roots"))
        self.assertEqual([row["DEBIAN"] for row in roots],
                         list(dict.fromkeys(build_release(target)
                                            for target in shipping
                                            if build_release(target))),
                         "the build roots' rows are not the Debian releases "
                         "that the packages build in")
        self.assertIn('--part roots --debian "$DEBIAN"',
                      merged(file, "release-build-roots")["script"][0])
        # Each row keeps, or takes, the key of its release's root alone.
        for job in ("release-build-roots", "release-build"):
            self.assertEqual(merged(file, job)["variables"]["ROOTS"],
                             "build-$DEBIAN", job)
        self.assertNotIn("cache", merged(file, "release-build-archive"))

    def test_debian_roots_are_the_tested_on_list(self):
        """The rows of the jobs of a Debian root are the cases of each
        Debian release that each package is tested on, as the table's
        debian column gives them, and fresh-debian's are the Debian
        releases."""
        rows = matrix_rows(merged(pipeline(), ".tested-on"))
        self.assertEqual(sorted(row["ROOT"] for row in rows),
                         sorted(tested_on_name(*each) for each in tested_on()),
                         "the .tested-on matrix's rows are not the Debian "
                         "releases that each package is tested on")
        rows = matrix_rows(merged(pipeline(), "fresh-debian"))
        self.assertEqual([row["DEBIAN"] for row in rows], list(RELEASES),
                         "the fresh-debian matrix's rows are not the "
                         "Debian releases")

    def test_each_set_of_roots_is_kept_by_one_job(self):
        """Each key of the roots' cache names its set of roots, and one job
        keeps it, pushing what it made: the others only take it. Where two
        push one key, on GitLab the last to end leaves the key what it
        had, and the roots that only the other made are lost; where none
        does, those that take it find it empty. GitLab keys a cache by its
        place in the job's list of caches too."""
        file = pipeline()
        keepers = {}
        for name in file:
            if name.startswith(".") or not isinstance(file[name], dict):
                continue
            job = merged(file, name)
            caches = job.get("cache")
            if not caches or "script" not in job:
                continue
            caches = caches if isinstance(caches, list) else [caches]
            for row, (place, cache) in itertools.product(
                    matrix_rows(job), enumerate(caches)):
                # apt's packages, which the images job keeps, are no roots.
                if cache["paths"] == [".cache/apt/"]:
                    continue
                variables = {**job.get("variables", {}), **row}
                # A variable's value may name another, which GitLab
                # expands too.
                key = cache["key"]["prefix"]
                for _ in variables:
                    key = ci_pipeline().substituted(key, variables)
                self.assertRegex(key, r"^[\w-]+$", f"{name} {row}: the "
                                 f"key of its roots is {key!r}")
                key = f"{place}_{key}"
                kept = keepers.setdefault(key, [])
                if cache.get("policy", "pull-push") != "pull":
                    kept.append(name + (f": [{', '.join(row.values())}]"
                                        if row else ""))
        for release in {build_release(target) for target in targets()} - {
                None}:
            self.assertIn(f"0_build-{release}", keepers)
        self.assertEqual({key: len(jobs) for key, jobs in keepers.items()},
                         dict.fromkeys(keepers, 1),
                         f"the jobs that keep each set of roots: {keepers}")

    @staticmethod
    def selects(variables, name):
        return bool(re.search(variables["CASES"], name) and
                    not re.search(variables["EXCEPT"], name))

    # The start of a file of small jobs, which run in an image of Python,
    # and the file's images job, which makes it.
    SMALL = """\
default:
  timeout: 5m
  before_script: [bash .ci/install $BASE_PACKAGES $PACKAGES]
  image: $CI_IMAGES/waves
variables:
  PYTHONPATH: support:tests
  BASE_PACKAGES: python3
  CI_IMAGES: $CI_REGISTRY_IMAGE/ci
@IMAGES@"""

    # A change to .gitlab-ci.yml, or the jobs named, and what .ci/run must
    # then say; more runners of CORES cores than the machine has room for.
    CORES = len(os.sched_getaffinity(0))
    REFUSED = [
        ("broken:\n  script: [echo]\n  scriptt: [echo]\n", [], "scriptt"),
        ("broken: [unclosed\n", [], "gitlab-ci-local refuses"),
        ("broken:\n  needs: [no-such-job]\n  script: [echo]\n", [],
         "no-such-job"),
        (None, ["no-such-job"], "there is no job named 'no-such-job'"),
        (None, ["--runners", "0"], "--runners takes a number, not '0'"),
        (None, ["--runner-cores", str(CORES), "--runners", "2", "lint"],
         f"2 runners of {CORES} cores need {2 * CORES} cores"),
    ]

    # Three jobs: one that takes its time, a quick one, and one that needs
    # the quick one alone.
    # quick passes on an artifact of many files, which takes a second or
    # more to export, and jobs that need nothing end while it does.
    TICKS = [f"tick-{tenths}" for tenths in range(10, 50, 4)]
    WAVES = SMALL + """\
slow:
  script: [python3 .ci/job.py -- sleep 60]
quick:
  script:
    - python3 .ci/job.py -- sh -c 'mkdir -p out/many && cd out/many && seq 20000 | xargs touch && head -c 200000000 /dev/zero >../big'
  artifacts:
    paths: [out/]
after-quick:
  needs: [quick]
  script:
    - python3 .ci/job.py -- sh -c 'test "$(stat -c %s out/big)" = 200000000'
""" + "".join(f"""{tick}:
  script: [python3 .ci/job.py -- sleep {int(tick[5:]) / 10}]
""" for tick in TICKS)

    @runs_a_pipeline
    def test_a_job_starts_once_its_needs_end(self):
        """.ci/run starts a job as soon as the jobs it needs have ended, as
        GitLab does, while a job that it does not need still runs; and not
        before their artifacts are there for it, nor long after. No job's
        container or volume outlives the run, nor podman's state of it;
        and its podman's locks are its own, not those in the machine's
        /dev/shm, which another podman uses."""
        need_containers()
        with pipeline_folder() as folder:
            copy = os.path.join(folder, "checkout")
            copy_checkout(copy)
            write_small_file(copy, self.WAVES)
            result, output = ci_run(copy, [], WAVES_WITHIN)
            self.assertEqual(result.returncode, 0, output)
            with open(os.path.join(copy, "out", "ci-logs", "shared",
                                   "results.jsonl")) as file:
                ran = {entry["job"]: entry for entry in map(json.loads, file)}
            self.assertEqual(set(ran), {"images", "slow", "quick",
                                        "after-quick", *self.TICKS})
            self.assertLess(ran["after-quick"]["ended"], ran["slow"]["ended"],
                            output)
            self.assertLess(ran["after-quick"]["started"],
                            ran["quick"]["ended"] + HANDED_ON_WITHIN, output)
            self.assertEqual(left_in_podman(copy), [], output)
            self.assertEqual(os.listdir("/dev/shm"), [], output)

    # A job that adds the last line of the file to its cache, whose key
    # the file's content decides.
    CACHED = SMALL + """\
cached:
  cache:
    key: {prefix: kept, files: [.gitlab-ci.yml]}
    paths: [out/cached/]
  script:
    - python3 .ci/job.py -- sh -c 'tail -n 1 .gitlab-ci.yml >>out/cached/seen'
"""

    @runs_a_pipeline
    def test_a_cache_of_files_that_changed_replaces_the_old(self):
        """A run whose cache's files have changed takes a new cache, and
        leaves it alone of that cache's; a run of the same files takes
        what the last one left; a run whose file names the cache anew
        leaves the new one alone."""
        need_containers()
        with pipeline_folder() as folder:
            copy = copy_checkout(os.path.join(folder, "checkout"))
            for prefix, mark, seen, within in (
                    ("kept", "1", "#1\n", WAVES_WITHIN),
                    ("kept", "2", "#2\n", AGAIN_WITHIN),
                    ("kept", "2", "#2\n#2\n", AGAIN_WITHIN),
                    ("moved", "2", "#2\n", AGAIN_WITHIN)):
                with self.subTest(prefix=prefix, mark=mark, seen=seen):
                    write_small_file(copy, self.CACHED.replace(
                        "prefix: kept", f"prefix: {prefix}") + f"#{mark}\n")
                    result, output = ci_run(copy, [], within)
                    self.assertEqual(result.returncode, 0, output)
                    # The images job's cache of apt's packages aside.
                    self.assertEqual(
                        [held for volume, held in
                         cache_volumes(copy, "seen").items()
                         if not volume.endswith("-images-apt")], [seen],
                        output)
            self.assertEqual(left_in_podman(copy), [], output)

    BROKEN_IMAGE = """\
default:
  timeout: 5m
  before_script: [bash .ci/install $BASE_PACKAGES $PACKAGES]
variables:
  PYTHONPATH: support:tests
  BASE_PACKAGES: python3
  CI_IMAGES: $CI_REGISTRY_IMAGE/ci
@IMAGES@broken:
  image: $CI_IMAGES/broken
  variables:
    PACKAGES: no-such-package
  script: [python3 .ci/job.py -- true]
"""

    @runs_a_pipeline
    def test_an_image_that_cannot_be_made_is_named(self):
        """A job's image that cannot be made, as of a package that Debian
        does not have, fails the images job, naming the image and the
        package, and .ci/run; the job that names it never starts."""
        need_containers()
        with pipeline_folder() as folder:
            copy = copy_checkout(os.path.join(folder, "checkout"))
            write_small_file(copy, self.BROKEN_IMAGE)
            result, output = ci_run(copy, [], WAVES_WITHIN)
            self.assertNotIn(result.returncode, (0, 124), output)
            self.assertRegex(output, r"could not make the image "
                             r"127\.0\.0\.1:\d+/random_walk_1d/ci/broken\n")
            self.assertIn("no-such-package", output)
            self.assertIn("job images: FAILED", output)
            self.assertNotIn("job broken:", output)
            self.assertEqual(left_in_podman(copy), [], output)

    def test_what_it_runs_on_is_named_when_missing(self):
        """With no node on the PATH, run by an ordinary user, .ci/run says
        to install nodejs and npm; with the npm registry out of reach, it
        says so, naming the registry; each within seconds, before any job
        runs."""
        need("node", "npm")
        need_checkout()
        with tempfile.TemporaryDirectory() as folder:
            copy = copy_checkout(os.path.join(folder, "checkout"))
            # The PATH's programs, but node's.
            without = os.path.join(folder, "without-node")
            os.mkdir(without)
            for directory in os.environ["PATH"].split(os.pathsep):
                for name in (os.listdir(directory)
                             if os.path.isdir(directory) else []):
                    link = os.path.join(without, name)
                    if name not in ("node", "nodejs", "npm") and \
                            not os.path.lexists(link):
                        os.symlink(os.path.join(directory, name), link)
            as_user = (["runuser", "-u", "nobody", "--"]
                       if os.geteuid() == 0 else [])
            if as_user:
                os.chmod(folder, 0o755)
            cases = [
                (as_user, {"PATH": without},
                 "as root: apt-get install nodejs npm"),
                ([], {"npm_config_registry": "http://127.0.0.1:9/",
                      "npm_config_fetch_retries": "0"},
                 "from http://127.0.0.1:9/: is the npm registry out of "
                 "reach?"),
            ]
            for prefix, changes, said in cases:
                with self.subTest(said=said):
                    began = time.monotonic()
                    result = subprocess.run(
                        [*prefix, *bounded(["bash", ".ci/run", "lint"],
                                           REFUSED_WITHIN)],
                        cwd=copy, capture_output=True, text=True,
                        stdin=subprocess.DEVNULL,
                        env=dict(os.environ, **changes))
                    output = result.stdout + result.stderr
                    skip_without_its_packages(output)
                    self.assertNotIn(result.returncode, (0, 124), output)
                    self.assertIn(said, output)
                    self.assertLess(time.monotonic() - began,
                                    REFUSED_WITHIN, output)
                    self.assertNotIn("job.py:", output)

    def test_bad_input_is_refused_at_once(self):
        """A malformed file, or a job that it does not have, fails .ci/run
        within seconds, before any job runs, naming the fault; for a job
        that is not there, naming the jobs."""
        need("node", "npm")
        need_checkout()
        with tempfile.TemporaryDirectory() as folder:
            copy = os.path.join(folder, "checkout")
            copy_checkout(copy)
            original = os.path.join(copy, ".gitlab-ci.yml")
            with open(original) as file:
                text = file.read()
            for change, jobs, said in self.REFUSED:
                with self.subTest(change=change, jobs=jobs):
                    with open(original, "w") as file:
                        file.write(text + (change or ""))
                    began = time.monotonic()
                    result, output = ci_run(copy, jobs, REFUSED_WITHIN)
                    self.assertNotIn(result.returncode, (0, 124), output)
                    self.assertIn(said, output)
                    self.assertLess(time.monotonic() - began,
                                    REFUSED_WITHIN, output)
                    self.assertNotIn("job.py:", output)
                    if jobs and not jobs[0].startswith("--"):
                        self.assertIn("\n  gcc-release\n", output)

    def test_a_second_run_of_one_folder_is_refused(self):
        """While a run holds CI's folder, .ci/run with the same folder fails
        within seconds, naming it, and leaves the folder as it was."""
        need_containers()
        with pipeline_folder() as folder:
            copy = copy_checkout(os.path.join(folder, "checkout"))
            kept = ci_folder(copy)
            os.mkdir(kept)
            with open(os.path.join(kept, "lock"), "a") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)
                began = time.monotonic()
                result, output = ci_run(copy, ["lint"], REFUSED_WITHIN)
            self.assertNotIn(result.returncode, (0, 124), output)
            self.assertIn(f"another run uses {kept}, CI's folder", output)
            self.assertLess(time.monotonic() - began, REFUSED_WITHIN, output)
            self.assertEqual(os.listdir(kept), ["lock"], output)


def write_small_file(copy, text):
    """Writes text to copy's .gitlab-ci.yml, with the file's images job,
    as it stands there, for @IMAGES@."""
    import yaml
    images = yaml.safe_dump({"images": pipeline()["images"]},
                            sort_keys=False)
    with open(os.path.join(copy, ".gitlab-ci.yml"), "w") as file:
        file.write(text.replace("@IMAGES@", images))


def ci_run(copy, jobs, within):
    """.ci/run in copy, for the jobs, within seconds: its result and all it
    printed. Where npm cannot install gitlab-ci-local, the case skips."""
    result = subprocess.run(bounded(["bash", ".ci/run", *jobs], within),
                            cwd=copy, capture_output=True, text=True,
                            stdin=subprocess.DEVNULL,
                            env=dict(os.environ,
                                     RANDOM_WALK_CI_CACHE=ci_folder(copy)))
    output = result.stdout + result.stderr
    if "npm could not install" in output:
        raise unittest.SkipTest(f"npm installs no gitlab-ci-local here: "
                                f"{output[-500:]}")
    skip_without_its_packages(output)
    return result, output


def skip_without_its_packages(output):
    """Skips the case where .ci/run, as it printed output, lacked packages
    that it runs on, which it was not root to install."""
    if ".ci/install: installing what the jobs need takes root" in output:
        raise unittest.SkipTest(f".ci/run lacks what it runs on, and an "
                                f"ordinary user cannot install it: "
                                f"{output[-500:]}")


def ci_folder(copy):
    """The folder of what ci_run's runs in copy keep, their images among
    them: the check's own, beside copy."""
    return os.path.join(os.path.dirname(copy), "ci-cache")


def in_podman(copy):
    """The containers and the volumes, each by its place, that the podman
    storage of runs of ci_run in copy holds; and podman's state of the
    containers that ran, where it outlived the run. Asking makes that
    state anew, which is then removed."""
    settings = os.path.join(ci_folder(copy), "containers")
    storage = os.path.join(settings, "storage.conf")
    with open(storage) as file:
        state = os.path.dirname(re.search(r'^runroot = "(.*)"$', file.read(),
                                          re.M).group(1))
    outlived = [state] if os.path.exists(state) else []
    env = dict(os.environ, CONTAINERS_STORAGE_CONF=storage,
               CONTAINERS_CONF=os.path.join(settings, "containers.conf"))
    try:
        containers = run("podman", "ps", "--all", "--format", "{{.ID}}",
                         env=env).stdout.decode().split()
        volumes = run("podman", "volume", "ls", "--format",
                      "{{.Name}} {{.Mountpoint}}", env=env).stdout.decode()
    finally:
        shutil.rmtree(state, ignore_errors=True)
    return (containers, dict(line.split() for line in volumes.splitlines()),
            outlived)


def job_volume(name):
    """Whether the volume of that name is a job's, as .ci/run tells a
    job's volume from a cache's."""
    return name.endswith(("-build", "-tmp"))


def left_in_podman(copy):
    """The containers, and the volumes but the caches', that the podman
    storage of a run of ci_run in copy holds, and podman's state of the
    containers that ran, where it outlived the run."""
    containers, volumes, outlived = in_podman(copy)
    return outlived + containers + [name for name in volumes
                                    if job_volume(name)]


def cache_volumes(copy, name):
    """What the file name holds in each cache's volume that runs of ci_run
    in copy left."""
    held = {}
    for volume, place in in_podman(copy)[1].items():
        if not job_volume(volume):
            try:
                with open(os.path.join(place, name)) as file:
                    held[volume] = file.read()
            except FileNotFoundError:
                held[volume] = None
    return held


def copy_checkout(copy):
    """A copy of the checkout's work tree, with its history, as CI copies
    it for a pipeline."""
    os.makedirs(copy)
    listed = run("git", "-C", source_file(), "ls-files", "-z", "--cached",
                 "--others", "--exclude-standard").stdout + b".git\0"
    packed = subprocess.run(["tar", "--null", "--files-from=-",
                             "--ignore-failed-read", "-cf", "-"],
                            input=listed, cwd=source_file(), check=True,
                            capture_output=True).stdout
    subprocess.run(["tar", "-xf", "-", "-C", copy], input=packed,
                   check=True)
    return copy


@house_tool
class FirstJobs(unittest.TestCase):
    """.ci/job.py --user as root on a machine without CI's user, or with a
    broken one, with the job's work stubbed."""

    def setUp(self):
        need_machine_root()
        # Where CI's user reaches the clones, as it reaches a pipeline's.
        self.folder = tempfile.mkdtemp(prefix="ci-", dir="/var/tmp")
        self.addCleanup(os.rmdir, self.folder)
        first, last = machine_of_its_own(self.folder, self.addCleanup)
        # If the check is killed: its users' processes, and its machine.
        janitor = Janitor(self.folder, ["sh", "-c", END_MACHINE, "end",
                                        str(first), str(last), self.folder])
        self.addCleanup(janitor.done)
        self.clones = [copy_checkout(os.path.join(self.folder,
                                                  f"clone-{index}"))
                       for index in range(CLONES)]

    def stub_jobs(self, user, junit="", files=None, failure=""):
        """Each clone's job stubbed; with junit, the text of ctest's
        results that the stub leaves as its job's, with @HERE@ for the
        job's checkout, and files, paths in it to their texts, which the
        stub writes there; a failure in junit fails the job, and so does
        failure, a last line for the stub's stderr, with @HERE@ too."""
        for clone in self.clones:
            with open(os.path.join(clone, "stub.py"), "w") as stub:
                stub.write(STUB_JOB.format(name=user.name, junit=junit,
                                           files=files or {},
                                           failure=failure))

    def start_job(self, clone, user, log, expected=""):
        return start(bounded(["python3", ".ci/job.py", "--user", "--",
                              "python3", "stub.py"], RUN_TIMEOUT),
                     cwd=clone, stdout=log, stderr=subprocess.STDOUT,
                     env={**os.environ, "RANDOM_WALK_CI_USER": user.name,
                          "CI_JOB_NAME": JOB, "CI_JOB_TIMEOUT": "60",
                          "EXPECTED_SKIPS": expected})

    def ci_job(self, user, expected=""):
        """One job: its status, its output, and its seconds."""
        with tempfile.TemporaryFile() as log:
            began = time.monotonic()
            process = self.start_job(self.clones[0], user, log, expected)
            try:
                status = process.wait()
            finally:
                end(process)
            took = time.monotonic() - began
            log.seek(0)
            output = log.read().decode(errors="replace")
        return status, output, took

    def expect_whole(self, user, after):
        problems = faults(user.name)
        self.assertEqual(problems, [], f"after {after}, {user.name} is not "
                         f"whole: {'; '.join(problems)}")

    def make_broken(self, user):
        """A user as an earlier CI could leave it: its home another uid's,
        and a second range of subordinate ids."""
        run("useradd", "--create-home", user.name)
        made = pwd.getpwnam(user.name)
        # A uid of the copy's own range that useradd has not given.
        os.chown(made.pw_dir, made.pw_uid + 50, -1)
        first = unused_id("uid")
        run("usermod", "--add-subuids",
            f"{first}-{first + SUBORDINATE_IDS - 1}", "--add-subgids",
            f"{first}-{first + SUBORDINATE_IDS - 1}", user.name)
        self.assertNotEqual(faults(user.name), [])

    def test_jobs_started_at_once_make_one_whole_user(self):
        """Several jobs, two in each clone, started at once on a machine
        without the user, each pass as the user, and leave it whole: its
        home its own, one range of subordinate uids and one of gids; again
        and again."""
        for trial in range(1, TRIALS + 1):
            with User() as user:
                self.stub_jobs(user)
                logs = [tempfile.TemporaryFile()
                        for _ in range(CLONES * RUNS_IN_A_CLONE)]
                runs = [self.start_job(self.clones[index % CLONES], user, log)
                        for index, log in enumerate(logs)]
                try:
                    statuses = [process.wait() for process in runs]
                finally:
                    for process in runs:
                        end(process)
                for status, log in zip(statuses, logs):
                    log.seek(0)
                    output = log.read().decode(errors="replace")
                    log.close()
                    self.assertEqual(status, 0, f"trial {trial}: a job "
                                     f"failed ({status}):\n{output}")
                    self.assertIn(f"stub job: as {user.name} in", output)
                    self.assertIn(f"job.py: {JOB}: passed", output)
                self.expect_whole(user, f"trial {trial}")

    def test_an_unexpected_skip_fails_its_job(self):
        """A job whose ctest skipped a case that EXPECTED_SKIPS does not
        name fails, naming the case and its reason, and its closing line
        names the case; with the case expected, or with no skip, it
        passes, and its line says which skipped."""
        with User() as user:
            self.stub_jobs(user, junit=junit_results(
                ("release.Make.makes_every_file", "skipped 'no sbuild'"),
                ("release.Files.checksums_cover_every_file", None)))
            status, output, _ = self.ci_job(user)
            self.assertNotEqual(status, 0, output)
            self.assertIn("UNEXPECTED skipped release.Make.makes_every_file: "
                          "no sbuild\n", output)
            self.assertRegex(output, rf"job\.py: {re.escape(JOB)}: FAILED "
                             r".*; skipped: release\.Make\.makes_every_file")
            status, output, _ = self.ci_job(user, "release.Make.*")
            self.assertEqual(status, 0, output)
            self.assertRegex(output, rf"job\.py: {re.escape(JOB)}: passed "
                             r".*; skipped: release\.Make\.makes_every_file")
            self.stub_jobs(user, junit=junit_results(
                ("release.Files.checksums_cover_every_file", None)))
            status, output, _ = self.ci_job(user)
            self.assertEqual(status, 0, output)
            self.assertRegex(output, rf"job\.py: {re.escape(JOB)}: passed "
                             r".*; skipped: none")

    def test_a_failed_job_keeps_what_it_names(self):
        """A job that failed keeps, in out/kept/ of its checkout, which its
        artifacts hold, the output of its ctest's failed case, or where it
        ran no ctest the last of its own, and the file of the checkout
        that it names, and says where; a file outside the checkout, or one
        that git tracks, is not kept."""
        log = "out/release/linux-x86_64.log"
        said = ("the release failed: gcc-release, at its build step; its "
                f"log is @HERE@/{log}. Also /etc/hostname, and "
                "@HERE@/tests/harness.py, line 9.")
        junit = (f'<?xml version="1.0"?>\n<testsuite><testcase name='
                 f'"release.Fails.failing_compiler" status="fail"><failure '
                 f'message="Failed"/><system-out>AssertionError: {said}'
                 f"</system-out></testcase></testsuite>\n")
        # How the job fails, what it then says it kept, and the file of the
        # output that it keeps.
        cases = {
            "a failed case": ({"junit": junit}, "that they name",
                              "release.Fails.failing_compiler.log"),
            "a job that runs no ctest": ({"failure": f"release.sh: {said}"},
                                         "that it names", f"{JOB}.log"),
        }
        for case, (failing, says, output_log) in cases.items():
            with self.subTest(case), User() as user:
                shutil.rmtree(os.path.join(self.clones[0], "out"),
                              ignore_errors=True)
                self.stub_jobs(user, files={log: "cc1plus: out of memory\n"},
                               **failing)
                status, output, _ = self.ci_job(user)
                self.assertNotEqual(status, 0, output)
                kept = os.path.join(self.clones[0], "out", "kept")
                self.assertIn(f"{says}, are in {kept}", output)
                with open(os.path.join(kept, "files", log)) as file:
                    self.assertEqual(file.read(), "cc1plus: out of memory\n")
                with open(os.path.join(kept, output_log)) as file:
                    self.assertIn("at its build step", file.read())
                self.assertEqual(
                    sorted(os.listdir(os.path.join(kept, "files"))), ["out"])
                self.expect_whole(user, "a failed job")

    def test_a_broken_user_is_made_anew(self):
        """A user whose home is another uid's and who has two ranges of
        subordinate ids is made anew, whole, and the job passes, within
        seconds."""
        with User() as user:
            self.stub_jobs(user)
            self.make_broken(user)
            status, output, took = self.ci_job(user)
            self.assertEqual(status, 0, output)
            self.assertIn("is made anew", output)
            self.assertLess(took, MENDED_WITHIN, output)
            self.expect_whole(user, "the job")

    def test_a_broken_user_in_use_is_named_with_its_mend(self):
        """While a process of a broken user runs, the job stops at once,
        before its work, naming the user, what is wrong, the process and
        the commands that mend it; and the user is left as it was."""
        with User() as user:
            self.stub_jobs(user)
            self.make_broken(user)
            broken = faults(user.name)
            process = start(["runuser", "-u", user.name, "--", "sleep",
                             "600"])
            self.addCleanup(end, process)
            # runuser becomes the user, and then sleep, in its own time,
            # which a busy machine makes long.
            began = time.monotonic()
            while subprocess.run(["pgrep", "-u", user.name, "-fx",
                                  "sleep 600"],
                                 stdout=subprocess.DEVNULL).returncode:
                self.assertTrue(running(process.pid), "runuser ended")
                self.assertLess(time.monotonic() - began, MENDED_WITHIN,
                                f"no process of {user.name} runs sleep")
                time.sleep(0.05)
            status, output, took = self.ci_job(user)
            self.assertNotEqual(status, 0, output)
            self.assertLess(took, MENDED_WITHIN, output)
            for named in (f"CI's user {user.name} is not whole",
                          "belongs to uid", "/etc/subuid gives it ranges",
                          "sleep 600", f"pkill -u {user.name}",
                          f"userdel --remove {user.name}"):
                self.assertIn(named, output)
            self.assertNotIn("stub job:", output)
            self.assertEqual(faults(user.name), broken)


if __name__ == "__main__":
    unittest.main()
