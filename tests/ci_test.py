"""Checks of .ci/run's own steps, with every leg's own work stubbed so
that a run takes seconds: on a machine without CI's ordinary user, runs
started at once make it once, and whole; a user that an earlier version
left broken is made anew, or, while a process of it runs, named with the
commands that mend it.

They run as the machine's root, as CI runs .ci/run, in a mount namespace
of their own, in which /etc is a copy of the machine's, and /home and
/run/lock are empty: the users they make there, with their homes and
.ci/run's locks, are theirs alone, and go with them. No other program on
the machine sees them, nor sees its user database change. .ci/run takes
the user's name from RANDOM_WALK_CI_USER.
"""

import os
import pwd
import secrets
import subprocess
import tempfile
import time
import unittest

from harness import Janitor, house_tool, need, path_with_fake, source_file
from walk_support.checks import run
from walk_support.namespaces import enter_mount_namespace, subordinate_ranges
from walk_support.processes import bounded, end, start

# Runs of .ci/run started at once, two in each clone, and trials of them.
CLONES = 2
RUNS_IN_A_CLONE = 2
TRIALS = 5
# Seconds that a run with its legs stubbed may take: a gross fault only.
RUN_TIMEOUT = 120
# Seconds in which a broken user must be made anew, or named with its mend.
MENDED_WITHIN = 30
# The subordinate ids that useradd gives a new user, in one range.
SUBORDINATE_IDS = 65536
# The unprivileged leg whose work is stubbed.
LEG = "fresh-debian"

# Stands for .ci/leg.py: the leg passes if it runs as the user, in a copy
# of the checkout that is the user's and stays whole while it runs.
STUB_LEG = '''\
import os, pwd, sys, time
user = pwd.getpwnam({name!r})
here = os.getcwd()
time.sleep(1)
problems = [problem for problem, holds in [
    (f"runs as uid {{os.geteuid()}}", os.geteuid() == user.pw_uid),
    (f"runs in {{here}}, outside {{user.pw_dir}}",
     here.startswith(user.pw_dir + "/")),
    (f"runs in {{here}}, which is not the user's",
     os.stat(here).st_uid == user.pw_uid),
    (f"its copy {{here}} lost its files while it ran",
     os.path.isfile(os.path.join(here, ".ci", "run")))] if not holds]
print("stub leg:", "; ".join(problems) or f"as {{user.pw_name}} in {{here}}")
for name, text in {files!r}.items():
    os.makedirs(os.path.dirname(name), exist_ok=True)
    with open(name, "w") as file:
        file.write(text)
if {junit!r}:
    os.makedirs("out/junit", exist_ok=True)
    with open("out/junit/" + {leg!r} + ".xml", "w") as results:
        results.write({junit!r}.replace("@HERE@", here))
sys.exit(1 if problems or "<failure" in {junit!r} else 0)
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
    users, and the checkout is git's, which .ci/run copies."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("only the machine's root makes users, as "
                                ".ci/run does for CI: run the tests as root")
    with open("/proc/self/uid_map") as ids:
        if ids.read().split() != ["0", "0", "4294967295"]:
            raise unittest.SkipTest("the root of a user namespace makes no "
                                    "users: run the tests as the machine's "
                                    "root")
    need("git", "useradd", "usermod", "userdel", "runuser", "flock",
         "pgrep", "unshare", "newuidmap")
    if not os.path.isdir(source_file(".git")):
        raise unittest.SkipTest(".ci/run copies a git checkout, and this "
                                "is none")


def machine_of_its_own(folder):
    """This process, and all it starts, in a mount namespace of its own,
    in which /etc is a copy of the machine's, and /home and /run/lock are
    empty: the copy and the files made there are in folder, a tmpfs of the
    namespace's own, and go with it. Returns the first and the last uid
    that its users are given."""
    enter_mount_namespace()
    run("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", folder)
    etc = os.path.join(folder, "etc")
    run("cp", "-a", "/etc", etc)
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
    """.ci/skipped.py, which reads a leg's ctest results, on a table of
    them: each skipped case is named with its reason, and one that the leg
    does not expect fails it."""

    CASES = [
        # skips (name, what it said), the leg's patterns, whether the leg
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


@house_tool
class FirstRun(unittest.TestCase):
    """.ci/run as root on a machine without CI's user, or with a broken
    one, with its legs stubbed."""

    def setUp(self):
        need_machine_root()
        self.folder = tempfile.mkdtemp(prefix="ci-")
        self.addCleanup(os.rmdir, self.folder)
        first, last = machine_of_its_own(self.folder)
        self.addCleanup(run, "umount", "--lazy", self.folder)
        # If the check is killed: its users' processes, and its machine.
        janitor = Janitor(self.folder, ["sh", "-c", END_MACHINE, "end",
                                        str(first), str(last), self.folder])
        self.addCleanup(janitor.done)
        self.clones = [self.clone(index) for index in range(CLONES)]
        # Nothing is installed: a run that would install stops here.
        self.path = path_with_fake(os.path.join(self.folder, "fake"),
                                   "apt-get", "echo 'apt-get: a stub' >&2\n"
                                   "exit 100")

    def clone(self, index):
        """A copy of the checkout's work tree, with its history, as .ci/run
        copies it for a leg."""
        clone = os.path.join(self.folder, f"clone-{index}")
        os.mkdir(clone)
        listed = run("git", "-C", source_file(), "ls-files", "-z", "--cached",
                     "--others", "--exclude-standard").stdout + b".git\0"
        packed = subprocess.run(["tar", "--null", "--files-from=-",
                                 "--ignore-failed-read", "-cf", "-"],
                                input=listed, cwd=source_file(), check=True,
                                capture_output=True).stdout
        subprocess.run(["tar", "-xf", "-", "-C", clone], input=packed,
                       check=True)
        return clone

    def stub_legs(self, user, junit="", files=None):
        """Each clone's legs stubbed; with junit, the text of ctest's
        results that the stub leaves as its leg's, with @HERE@ for the
        leg's checkout, and files, paths in it to their texts, which the
        stub writes there; a failure in junit fails the leg."""
        for clone in self.clones:
            with open(os.path.join(clone, ".ci", "leg.py"), "w") as stub:
                stub.write(STUB_LEG.format(name=user.name, junit=junit,
                                           leg=LEG, files=files or {}))

    def start_run(self, clone, user, log):
        return start(bounded(["bash", ".ci/run", LEG], RUN_TIMEOUT),
                     cwd=clone, stdout=log, stderr=subprocess.STDOUT,
                     env={**os.environ, "RANDOM_WALK_CI_USER": user.name,
                          "PATH": self.path})

    def ci_run(self, user):
        """One run of .ci/run: its status, its output, and its seconds."""
        with tempfile.TemporaryFile() as log:
            began = time.monotonic()
            process = self.start_run(self.clones[0], user, log)
            try:
                status = process.wait()
            finally:
                end(process)
            took = time.monotonic() - began
            log.seek(0)
            output = log.read().decode(errors="replace")
        self.need_installed(output)
        return status, output, took

    def need_installed(self, output):
        if "apt-get: a stub" in output:
            raise unittest.SkipTest(f"the {LEG} leg's packages are not all "
                                    f"installed, and a check installs "
                                    f"nothing: {output[-500:]}")

    def expect_whole(self, user, after):
        problems = faults(user.name)
        self.assertEqual(problems, [], f"after {after}, {user.name} is not "
                         f"whole: {'; '.join(problems)}")
        home = pwd.getpwnam(user.name).pw_dir
        left = [name for name in os.listdir(home)
                if name.startswith("checkout-")]
        self.assertEqual(left, [], f"after {after}, the legs' copies are "
                         f"left in {home}")

    def make_broken(self, user):
        """A user as an earlier .ci/run could leave it: its home another
        uid's, and a second range of subordinate ids."""
        run("useradd", "--create-home", user.name)
        made = pwd.getpwnam(user.name)
        # A uid of the copy's own range that useradd has not given.
        os.chown(made.pw_dir, made.pw_uid + 50, -1)
        first = unused_id("uid")
        run("usermod", "--add-subuids",
            f"{first}-{first + SUBORDINATE_IDS - 1}", "--add-subgids",
            f"{first}-{first + SUBORDINATE_IDS - 1}", user.name)
        self.assertNotEqual(faults(user.name), [])

    def test_runs_started_at_once_make_one_whole_user(self):
        """Several runs, two in each clone, started at once on a machine
        without the user, each pass, and leave the user whole: its home its
        own, one range of subordinate uids and one of gids, and no copy of
        a checkout; again and again."""
        for trial in range(1, TRIALS + 1):
            with User() as user:
                self.stub_legs(user)
                logs = [tempfile.TemporaryFile()
                        for _ in range(CLONES * RUNS_IN_A_CLONE)]
                runs = [self.start_run(self.clones[index % CLONES], user, log)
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
                    self.need_installed(output)
                    self.assertEqual(status, 0, f"trial {trial}: a run "
                                     f"failed ({status}):\n{output}")
                    self.assertIn(f"leg {LEG}: passed", output)
                self.expect_whole(user, f"trial {trial}")

    def test_an_unexpected_skip_fails_its_leg(self):
        """A leg whose ctest skipped a case that the leg table does not
        give it fails, naming the case and its reason, and CI's table
        names the case in the leg's row; a passing leg's row says it
        skipped none."""
        with User() as user:
            self.stub_legs(user, junit=junit_results(
                ("release.Make.makes_every_file", "skipped 'no sbuild'"),
                ("release.Files.checksums_cover_every_file", None)))
            status, output, _ = self.ci_run(user)
            self.assertNotEqual(status, 0, output)
            self.assertIn(f"leg {LEG}: FAILED", output)
            self.assertIn("UNEXPECTED skipped release.Make.makes_every_file: "
                          "no sbuild\n", output)
            self.assertRegex(output, rf"\| {LEG} \| FAILED \|.*\| "
                             r"release\.Make\.makes_every_file \|")
            self.stub_legs(user, junit=junit_results(
                ("release.Files.checksums_cover_every_file", None)))
            status, output, _ = self.ci_run(user)
            self.assertEqual(status, 0, output)
            self.assertRegex(output, rf"\| {LEG} \| passed \|.*\| none \|")

    def test_a_failed_case_keeps_what_it_names(self):
        """A leg whose ctest failed a case keeps, after its copy of the
        checkout has gone, the case's output and the file of the copy that
        it names, and says where; a file outside the copy is not kept."""
        log = "out/release/linux-x86_64.log"
        said = ("AssertionError: the release failed: gcc-release, at its "
                f"build step; its log is @HERE@/{log}. Also /etc/hostname, "
                f"and @HERE@/tests/harness.py, line 9.")
        with User() as user:
            self.stub_legs(user, files={log: "cc1plus: out of memory\n"},
                           junit=f'<?xml version="1.0"?>\n<testsuite>'
                           f'<testcase name="release.Fails.failing_compiler"'
                           f' status="fail"><failure message="Failed"/>'
                           f"<system-out>{said}</system-out></testcase>"
                           f"</testsuite>\n")
            status, output, _ = self.ci_run(user)
            self.assertNotEqual(status, 0, output)
            kept = os.path.join(self.clones[0], "out", "ci-logs", LEG)
            self.assertIn(f"the files they name: out/ci-logs/{LEG}/;", output)
            with open(os.path.join(kept, "files", log)) as file:
                self.assertEqual(file.read(), "cc1plus: out of memory\n")
            with open(os.path.join(
                    kept, "release.Fails.failing_compiler.log")) as file:
                self.assertIn("at its build step", file.read())
            self.assertEqual(sorted(os.listdir(os.path.join(kept, "files"))),
                             ["out"])
            self.expect_whole(user, "a failed leg")

    def test_a_broken_user_is_made_anew(self):
        """A user whose home is another uid's and who has two ranges of
        subordinate ids is made anew, whole, and the run passes, within
        seconds."""
        with User() as user:
            self.stub_legs(user)
            self.make_broken(user)
            status, output, took = self.ci_run(user)
            self.assertEqual(status, 0, output)
            self.assertIn("is made anew", output)
            self.assertLess(took, MENDED_WITHIN, output)
            self.expect_whole(user, "the run")

    def test_a_broken_user_in_use_is_named_with_its_mend(self):
        """While a process of a broken user runs, the run stops at once,
        before any leg, naming the user, what is wrong, the process and the
        commands that mend it; and the user is left as it was."""
        with User() as user:
            self.stub_legs(user)
            self.make_broken(user)
            broken = faults(user.name)
            process = start(["runuser", "-u", user.name, "--", "sleep",
                             "600"])
            self.addCleanup(end, process)
            status, output, took = self.ci_run(user)
            self.assertNotEqual(status, 0, output)
            self.assertLess(took, MENDED_WITHIN, output)
            for named in (f"CI's user {user.name} is not whole",
                          "belongs to uid", "/etc/subuid gives it ranges",
                          "sleep 600", f"pkill -u {user.name}",
                          f"userdel --remove {user.name}"):
                self.assertIn(named, output)
            self.assertNotIn(f"leg {LEG}", output)
            self.assertEqual(faults(user.name), broken)


if __name__ == "__main__":
    unittest.main()
