#!/usr/bin/env python3
"""Runs one CI job's commands as a runner of their own would, and fails
the job for what they leave behind or skip unexpectedly.

usage: job.py [--user] [--unpack-memory] -- COMMAND...

Each job of .gitlab-ci.yml runs its commands through this, in its
checkout, the folder it runs in, with CI_JOB_TIMEOUT, its time limit in
seconds, and EXPECTED_SKIPS, the ctest names of the cases that it may
skip, as shell patterns.

unshare gives COMMAND namespaces of its own: a mount namespace with a
private, empty /tmp, and a PID namespace whose first process is this
script, so that every process of the job, daemons included, ends with it
(--kill-child). An ordinary user's job is in a user namespace too, in
which the user is root and uids and gids 1 to 65535 are the user's own
range of subordinate ids (walk_support.namespaces), so that it may mount
and make Debian roots; /etc/subuid and /etc/subgid there give its root
those ids, so that Debian's tools that map subordinate ids themselves
(sbuild and autopkgtest in their unshare modes) work in the job as they
work for the user; in a job's container, the container's own tables
give its root those ids. Those tables are the job's own for as long as
it runs, whatever users the machine adds or removes meanwhile. Nothing
that other programs do in the machine's /tmp reaches the job, and
nothing that the job does there outlives it. A checkout under /tmp
stays where it is: it is bound into the private /tmp at its path.

Run as root, as in a job's container, it first makes each file that the
container's runtime mounted under /etc a file of /etc's own, which a
user namespace can then overlay. With --user, run as root, COMMAND runs
as CI's ordinary user (.ci/ci_user.py), which is made first, and the
checkout becomes its own.

With --unpack-memory, the job has a second tmpfs, UNPACK_MEMORY, for the
Debian roots that sbuild and autopkgtest unpack (walk_support.unpacking),
which COMMAND finds in RANDOM_WALK_UNPACK_MEMORY. Its size is a whole
number of roots, and at most MEMORY_SHARE of the machine's memory, so that
the machine holds, with no swap, every root that unpacks there at once
beside the rest of CI; a root that finds no room there unpacks on disk.

COMMAND runs with the default action for every signal, whatever this
script's caller ignored, and with the time limit: after it COMMAND is
sent SIGINT, and GRACE seconds later SIGKILL, and the job fails saying
so. Ctrl-C stops it the same way, and so does the end of this script's
caller. Once it has ended, whatever of the job still runs and whatever
it left in /tmp is named, and fails the job: what a job that was stopped
started is sent SIGTERM, and has CLEANUP seconds to clean up; what
another left has STRAGGLERS seconds to end. The job's Debian roots
unpack on disk in a folder of its own under /var/tmp,
RANDOM_WALK_UNPACK_DISK, which goes after it with whatever a cleanup cut
short left there.

Then the cases that its ctest runs skipped (their JUnit files in
out/junit/) are named with their reasons, and one that EXPECTED_SKIPS
does not name fails the job (.ci/skipped.py). Where the job failed, the
output of each failed case and the files of the checkout that it names
are kept in out/kept/ (.ci/kept.py), which the job's artifacts hold; and
where it ran no ctest, the last TAIL bytes of each of its streams, and
the files that they name, as a release's last line names its failed
step's log.

Where RANDOM_WALK_RUNNER_CORES is N and RANDOM_WALK_CORE_SETS a folder,
the job takes a free set of N of the machine's cores, the K-th set
locked by the file set-K there, and runs on those alone, as on a runner
of N cores. Where RANDOM_WALK_CI_RESULTS names a file, a line of JSON
about the job is added to it: its name, whether it passed, its wall and
CPU time, when it started and ended, the cases that skipped, the
seconds of its install, which .ci/install wrote to the file that
RANDOM_WALK_CI_INSTALLED names, and the bytes of the cache that it took,
what XDG_CACHE_HOME held as it began. The job's commands see none of
these.

Where unshare refuses the namespaces, the job fails at once, saying what
was refused and what a job needs.

Its output is COMMAND's, passed on as it comes, and its own on stderr;
once whatever reads it has gone, as when the runner ends, COMMAND's is
dropped, so that a broken pipe never cuts its cleanup short. The exit
status is COMMAND's, or 1 if it timed out, left anything behind or
skipped a case unexpectedly.
"""

import fcntl
import glob
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import ci_user
import kept
import pipeline
import skipped
from walk_support import namespaces, unpacking
from walk_support.processes import (
    bound_exceeded, bounded, command_lines, die_with_parent, signal_group,
    start, with_default_signals)

CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
USER = "--user"
MEMORY = "--unpack-memory"
NAMESPACES = "--namespaces"
INSIDE = "--inside"
# Where a job's ctest writes its results, and where a failed job's
# evidence is kept, in its checkout.
JUNIT = os.path.join("out", "junit")
KEPT = os.path.join("out", "kept")
RUNNER_CORES = "RANDOM_WALK_RUNNER_CORES"
CORE_SETS = "RANDOM_WALK_CORE_SETS"
RESULTS = "RANDOM_WALK_CI_RESULTS"
INSTALLED = "RANDOM_WALK_CI_INSTALLED"
NEEDS = ("a job needs mount and PID namespaces from unshare, and as an "
         "ordinary user a user namespace too, with subordinate ids and "
         "Debian's uidmap (HACKING.md#namespaces)")
# Seconds that what the job started may take to end after it; and after
# a job that was stopped, or ran past its limit, in which its processes
# clean up: a build unpacking a root removes it first.
STRAGGLERS = 10
CLEANUP = 120
UNPACK_MEMORY = "/tmp/unpack-memory"
# Where the job's Debian roots unpack on disk: a folder of its own there.
UNPACK_DISK = "/var/tmp"
# Several jobs of the release unpack roots at once on one machine.
MEMORY_SHARE = 0.3
TAIL = 64 << 10


def say(text):
    try:
        print(f"job.py: {text}", file=sys.stderr, flush=True)
    except OSError:
        pass  # The runner has gone: nobody reads it.


def relay(source, target, tail):
    """Copies what the job writes to the pipe source on to the file
    descriptor target until the job's last writer ends, and then discards
    it once target is gone: a job whose runner ends, and its output with
    it, must still run its cleanup, which a broken pipe would end. The
    last TAIL bytes of it stay in tail, a bytearray."""
    gone = False
    while data := os.read(source, 65536):
        tail += data
        del tail[:-TAIL]
        while data and not gone:
            try:
                data = data[os.write(target, data):]
            except OSError:
                gone = True


def unshare():
    """unshare's command line for the job's namespaces: an ordinary user's
    job has a user namespace too."""
    return namespaces.unshare_command(pid=True, user=os.geteuid() != 0)


def mount_tmpfs(path="/tmp", *options):
    subprocess.run(["mount", "-t", "tmpfs", "-o",
                    ",".join(["mode=1777", *options]), "tmpfs", path],
                   check=True)


def mount_unpack_memory():
    """The tmpfs for unpacking roots in, at UNPACK_MEMORY."""
    roots = int(unpacking.memory_total() * MEMORY_SHARE) // unpacking.ROOM
    os.mkdir(UNPACK_MEMORY)
    mount_tmpfs(UNPACK_MEMORY, f"size={max(roots, 1) * unpacking.ROOM}")
    say(f"{roots} Debian roots unpack in memory at once")
    os.environ[unpacking.MEMORY] = UNPACK_MEMORY


def private_tmp():
    """An empty tmpfs on /tmp, with the checkout bound back in at its own
    path if it lies under /tmp, and the job's own subordinate-id tables,
    made in a tmpfs that the job's /tmp then hides; returns the path under
    /tmp that leads to the checkout, or None."""
    kept = os.path.relpath(CHECKOUT, "/tmp")
    under_tmp = not kept.startswith("..")
    if under_tmp:
        checkout = os.open(CHECKOUT, os.O_PATH)
    tables = namespaces.subordinate_tables()
    if tables and not given(tables):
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


def end_the_rest():
    """Kills every process of the namespace but this one, its first, and
    reaps them all."""
    os.kill(-1, signal.SIGKILL)
    while True:
        try:
            os.wait()
        except ChildProcessError:
            return


def inside(memory, seconds, command):
    """As the first process of the job's namespaces."""
    kept = private_tmp()
    if memory:
        mount_unpack_memory()
    # Whatever a stopped job's cleanup could not remove goes with it.
    disk = tempfile.mkdtemp(prefix="random_walk_1d-job.", dir=UNPACK_DISK)
    os.chmod(disk, 0o755)
    os.environ[unpacking.DISK] = disk
    job = subprocess.Popen(bounded(with_default_signals(command), seconds),
                           stdin=subprocess.DEVNULL)
    stopped = False

    # timeout stops the job as it stops it at its limit.
    def stop(signum, frame):
        nonlocal stopped
        stopped = True
        say(f"{signal.Signals(signum).name}: the job is asked to stop")
        job.send_signal(signum)

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop)
    status = job.wait()
    problem = bound_exceeded(status, seconds)
    if problem:
        say(f"the job {problem}")
        status = 1
        stopped = True
    # What a stopped job started is told to stop too, and cleans up.
    if stopped and left_running():
        os.kill(-1, signal.SIGTERM)
    deadline = time.monotonic() + (CLEANUP if stopped else STRAGGLERS)
    while (running := left_running()) and time.monotonic() < deadline:
        time.sleep(0.1)
    left = [f"left running: {process}" for process in running]
    if running:
        end_the_rest()
    left += [f"left in /tmp: {path}" for path in left_in_tmp(kept)]
    left += [f"left in {disk}: {name}" for name in sorted(os.listdir(disk))]
    shutil.rmtree(disk)
    for line in left:
        say(line)
    if left:
        say("the job left the above behind")
        return status or 1
    return status


def isolated(argv):
    """The job's COMMAND in its namespaces: argv is [--inside] [MEMORY]
    SECONDS COMMAND..., --inside as the namespaces' first process."""
    here = argv[:1] == [INSIDE]
    argv = argv[here:]
    memory = argv[:1] == [MEMORY]
    argv = argv[memory:]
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
        say(f"unshare refused the job its namespaces ({' '.join(command)}: "
            f"{refusal}): {NEEDS}")
        return 1
    # unshare waits for the job, and ignores Ctrl-C: this script's copy in
    # the namespace stops the job then. unshare ends with this script's
    # caller, and the namespaces with unshare.
    die_with_parent()
    os.execvp(command[0], [*command, sys.executable,
                           os.path.abspath(__file__), INSIDE,
                           *([MEMORY] if memory else []), *argv])


def take_cores():
    """A free set of the runner's cores, held until this process ends:
    this process and all it starts run on them. None where the job has
    the whole machine."""
    size = os.environ.pop(RUNNER_CORES, None)
    folder = os.environ.pop(CORE_SETS, None)
    if not size or not folder:
        return None
    size, cores = int(size), sorted(os.sched_getaffinity(0))
    sets = [cores[first:first + size]
            for first in range(0, len(cores) - size + 1, size)]
    while True:
        for index, cores in enumerate(sets):
            lock = open(os.path.join(folder, f"set-{index}"), "a")
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                lock.close()
                continue
            os.sched_setaffinity(0, cores)
            say(f"runs on cores {','.join(map(str, cores))}")
            return lock
        time.sleep(0.5)


def given(tables):
    """Whether the machine's subordinate-id tables already hold every
    line of tables, as a container's do for its job (give_root_ids)."""
    for name, text in tables.items():
        with open(os.path.join(namespaces.TABLES, name)) as table:
            held = set(table.read().splitlines())
        if not held.issuperset(text.splitlines()):
            return False
    return True


def in_container():
    """Whether this runs in a container, as podman and docker mark it."""
    return any(os.path.exists(mark)
               for mark in ("/run/.containerenv", "/.dockerenv"))


def give_root_ids():
    """In a job's container, gives root, in /etc/subuid and /etc/subgid,
    the ids 1 to ID_COUNT - 1 that an ordinary user's namespace maps above
    its root: there the tables are the container's alone, so that the
    namespace needs no tables of its own, which it would hold with an
    overlay on /etc: the release's checks overlay /etc again, and Linux
    stacks overlays two deep at most, of which a container's root is
    one."""
    line = f"root:1:{namespaces.ID_COUNT - 1}"
    for kind in namespaces.KINDS:
        path = os.path.join(namespaces.TABLES, f"sub{kind}")
        with open(path, "a+") as table:
            table.seek(0)
            text = table.read()
            if line not in text.splitlines():
                table.write(("" if text.endswith("\n") or not text else "\n")
                            + line + "\n")


def give_console():
    """A container without a terminal has no /dev/console, which
    autopkgtest binds into its testbeds: /dev/null stands for it there."""
    if os.path.exists("/dev/console"):
        return
    open("/dev/console", "w").close()
    subprocess.run(["mount", "--bind", "/dev/null", "/dev/console"],
                   check=True)


def own_etc():
    """Makes each file that is mounted under /etc, as a container's
    runtime mounts its hosts, hostname and resolv.conf, a file of /etc's
    own with the same text: under a user namespace, a folder with mounts
    under it takes no overlay, and the release's checks overlay /etc
    (walk_support.namespaces.hold_tables)."""
    with open("/proc/self/mountinfo") as table:
        points = [line.split()[4] for line in table]
    for point in reversed(points):
        if not point.startswith("/etc/") or not os.path.isfile(point):
            continue
        with open(point, "rb") as file:
            text = file.read()
        subprocess.run(["umount", point], check=True)
        with open(point, "wb") as file:
            file.write(text)


def as_ci_user(project, command):
    """command as CI's ordinary user, with project made its own."""
    user = ci_user.make()
    # This python may be one that only root can run (a pyenv's, say):
    # the user's is the first on the user's PATH.
    command = ["python3", *command[1:]]
    subprocess.run(["chown", "-R", f"{user.pw_uid}:{user.pw_gid}", project],
                   check=True)
    # setpriv becomes the user and runs command in its place: runuser
    # would stay between, and kill the job 2 s after passing a signal on,
    # before the job's own cleanup ends.
    return ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}",
            "--init-groups", "--", "env", f"HOME={user.pw_dir}",
            f"USER={user.pw_name}", f"LOGNAME={user.pw_name}", *command]


def skips_and_failures(project, failed, name, output):
    """Checks the skips of each of the job's ctest results, and keeps what
    its failed cases name where it failed, or where it ran no ctest, what
    the last of its output names; the skipped cases' names, or None where
    it ran no ctest, and whether a skip was unexpected."""
    results = sorted(glob.glob(os.path.join(project, JUNIT, "*.xml")))
    if not results:
        if failed:
            kept.keep_job(os.path.join(project, KEPT), name, output, project)
        return None, False
    expected = os.environ.get("EXPECTED_SKIPS", "").split()
    names, unexpected = [], False
    for junit in results:
        found, surprise = skipped.check(junit, expected)
        names += found or []
        unexpected |= surprise
        if failed or unexpected:
            kept.main([os.path.join(project, KEPT), junit, project])
    return names, unexpected


def main(argv):
    if argv[:1] in ([INSIDE], [NAMESPACES]):
        return isolated(argv[1:] if argv[0] == NAMESPACES else argv)
    user = argv[:1] == [USER]
    argv = argv[user:]
    memory = argv[:1] == [MEMORY]
    argv = argv[memory:]
    if argv[:1] != ["--"] or len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    command = argv[1:]
    try:
        seconds = float(os.environ["CI_JOB_TIMEOUT"])
    except (KeyError, ValueError):
        say("CI_JOB_TIMEOUT gives no time limit in seconds: GitLab sets it, "
            "and .ci/run does")
        return 2
    # The job runs in its checkout: CI_PROJECT_DIR on GitLab, where
    # gitlab-ci-local names the one of an image it does not run.
    project = os.path.realpath(os.getcwd())
    name = os.environ.get("CI_JOB_NAME", os.path.basename(project))
    # This script ends with whatever runs it, and the job with this script:
    # told to stop, as at its time limit, so that the job's own cleanup
    # runs, where the job's shell is killed as its runner ends.
    die_with_parent(signal.SIGTERM)
    # What the runner tells the wrapper is not for the job's commands.
    record = os.environ.pop(RESULTS, None)
    installed = os.environ.pop(INSTALLED, None)
    install = None
    if installed:
        try:
            with open(installed) as file:
                install = float(file.read())
        except (OSError, ValueError):
            pass
    cache = os.environ.get("XDG_CACHE_HOME")
    took = pipeline.size(cache) if cache and os.path.isdir(cache) else None
    cores = take_cores()
    # The file names the support library relative to the checkout; the
    # job's commands find it from whatever folder they run in.
    os.environ["PYTHONPATH"] = os.pathsep.join(
        os.path.abspath(path)
        for path in os.environ.get("PYTHONPATH", "").split(os.pathsep) if path)
    started = time.time()
    job = [sys.executable, os.path.abspath(__file__), NAMESPACES,
           *([MEMORY] if memory else []), f"{seconds:g}", *command]
    if os.geteuid() == 0:
        try:
            own_etc()
            if in_container():
                give_console()
                if user:
                    give_root_ids()
        except (OSError, subprocess.CalledProcessError) as problem:
            say(f"could not ready /etc for the job: {problem}")
            return 1
    try:
        if user and os.geteuid() == 0:
            job = as_ci_user(project, job)
    except (ci_user.Broken, subprocess.CalledProcessError) as problem:
        say(f"could not run the job as CI's user: {problem}")
        return 1
    sys.stdout.flush()
    child = start(job, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                  stderr=subprocess.PIPE)
    tails = [bytearray(), bytearray()]
    relays = [threading.Thread(target=relay,
                               args=(pipe.fileno(), target, tail))
              for pipe, target, tail in ((child.stdout, 1, tails[0]),
                                         (child.stderr, 2, tails[1]))]
    for thread in relays:
        thread.start()
    # The job stops on Ctrl-C, SIGTERM and SIGHUP as at its time limit, on
    # SIGINT, and this waits for it.
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum,
                      lambda signum, frame: signal_group(child,
                                                         signal.SIGINT))
    status = child.wait()
    for thread in relays:
        thread.join()
    child.stdout.close()
    child.stderr.close()
    output = b"".join(tails).decode(errors="replace")
    names, unexpected = skips_and_failures(project, status != 0, name,
                                           output)
    if unexpected and status == 0:
        status = 1
    ended = time.time()
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = usage.ru_utime + usage.ru_stime
    result = "passed" if status == 0 else "FAILED"
    shown = "-" if names is None else ", ".join(names) or "none"
    say(f"{name}: {result} in {ended - started:.0f} s, with {cpu:.0f} s of "
        f"CPU; skipped: {shown}")
    if record:
        with open(record, "a") as results:
            results.write(json.dumps({
                "job": name, "passed": status == 0, "started": started,
                "ended": ended, "wall": ended - started, "cpu": cpu,
                "install": install, "cache": took,
                "skipped": names}) + "\n")
    if cores:
        cores.close()
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
