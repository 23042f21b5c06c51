"""Checks of the release files that packaging/release.sh makes.

They read the release made in the checkout that the build was given
(RANDOM_WALK_RELEASE), and the one made again elsewhere
(RANDOM_WALK_RELEASE_AGAIN), as CI makes them in jobs of their own. Where
none is given, Make's two fixtures make them, each with the release's own
command, from clones of the checkout's last commit below the build
folder's release/, side by side but started apart, and Publish's fixture
publishes the first (tests/checked_release.py).
"""

import concurrent.futures
import contextlib
import functools
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import zipfile

from harness import (DEBIAN_PACKAGE, FIRST_POSITIONS, Program, PythonDebian,
                     add_cases, after, build, build_release, makes_the_release,
                     debian_version, expect_package_documents, expect_frames,
                     field_items, path_with_fake, release_only, sets_up,
                     source_file, targets, tested_on, tested_on_name,
                     tree_digests, under_umask)
from walk_support.debian_root import (OLDEST, RELEASES, cached_root,
                                      debian_architecture, root_tarball)
from walk_support.namespaces import Namespace, need_subordinate_ids
from walk_support.processes import bounded, command_lines, end, start
from walk_support import unpacking
from walk_support.checks import Unavailable, need, run
from checked_release import hold_key
from apt_repository import (attempt, installed_version, served,
                            update_refused_for_want_of, upload,
                            use_repository)
from signing import (KEYS_HELD, Signers, SigningKey, checks_key, hold_keys,
                     publish)

deb822 = PythonDebian("debian.deb822")

# Seconds that a whole release may take.
RELEASE_TIMEOUT = 1200
# Seconds that a release may take to stop once it is told to: at once,
# whatever its step is doing.
STOP_WITHIN = 5
# What the roots that the packages install in have beyond a minimal
# Debian root: what shows a manual page.
ROOT_PACKAGES = ["man-db"]
# Seconds in which a release that lacks what it needs must say so: a
# gross bound, for a check that takes about one.
NEEDS_WITHIN = 30
# Runs its arguments with tables that give nobody subordinate ids, held
# in its mount namespace; the first argument is a folder for them.
WITHOUT_IDS = """\
import os, sys
from walk_support import namespaces
namespaces.hold_tables({"subuid": "", "subgid": ""}, sys.argv[1])
os.execvp(sys.argv[2], sys.argv[2:])
"""
# Seconds between the starts of the two makes, which run side by side
# where the checks make the release themselves.
STAGGER = 5
# Seconds that sbuild and autopkgtest may take, making their roots too.
DEBIAN_TOOL_TIMEOUT = 900
# What the release ships: each target with an archive name.
SHIPPED = [target for target in targets() if target["archive"] != "-"]


def elf_machine(target):
    """The ELF class and machine a target's programs have, as readelf names
    them."""
    return tuple(target["machine"].split(" ", 1))


def cpus(target):
    """QEMU's models of the CPUs a target is for, the oldest first."""
    return field_items(target["cpus"])


# The static Linux executables, by archive name: their targets.
LINUX = {target["archive"]: target for target in SHIPPED
         if target["archive"].startswith("linux-")}
# What this machine runs without an emulator, as readelf names it.
NATIVE_MACHINES = {"x86_64": {"Advanced Micro Devices X86-64",
                              "Intel 80386"}}.get(os.uname().machine, set())
# The Windows executables, by archive name: objdump's name for the file
# format, and Wine's loader for it.
WINDOWS = {target["archive"]: (target["machine"], target["emulator"])
           for target in SHIPPED if target["archive"].startswith("windows-")}
# The one warning that lintian may give: a first upload to Debian closes
# the bug that asked for the package, and there is none.
ALLOWED_LINTIAN_TAG = "initial-upload-closes-no-bugs"
# DLLs that every Windows has.
WINDOWS_DLLS = {"kernel32.dll", "msvcrt.dll"}
# The Debian packages, by architecture: the targets with one.
DEBS = {target["deb"]: target for target in targets() if target["deb"] != "-"}
# Each Debian release that a package is tested on, with its architecture.
TESTED_ON = tested_on()


def built_in(arch):
    """The Debian release, by codename, whose build root builds arch's
    package."""
    return build_release(DEBS[arch])
# The compiler packages of the targets that the release ships archives of,
# which this machine builds; the Debian packages' are in the build root.
COMPILER_PACKAGES = sorted({target["compiler_package"] for target in SHIPPED})


def compilers():
    """The C++ compiler command of each compiler package: its shortest
    g++ (the native package also has the triplet's name for it)."""
    commands = []
    for package in COMPILER_PACKAGES:
        files = run("dpkg-query", "-L", package).stdout.decode().split()
        commands.append(min((os.path.basename(path) for path in files
                             if re.fullmatch(r"/usr/bin/([\w-]+-)?g\+\+"
                                             r"(-posix)?", path)), key=len))
    return commands


# The umask that the first make's clone is made, and its release run,
# under: a maintainer's usual one (the second make's is checked_release's).
MAINTAINERS_UMASK = 0o022
# Where each make's clone is, below the build folder's release/, where
# the checks make the release themselves: each at another path.
CHECKOUTS = {"a": ["a", "src"], "b": ["b", "another", "place"]}


def release_checkout(copy="a"):
    """The checkout that the make copy made the release in: the one the
    build was given, or else the clone that Make's fixture makes."""
    given = build().release if copy == "a" else build().release_again
    return given or os.path.join(build().build_dir, "release",
                                 *CHECKOUTS[copy])


class ReleaseFiles:
    """One make's release: the checkout it was made in, the folder that
    holds its files, and what its manifest says of it."""

    def __init__(self, copy="a"):
        self.debian_version = debian_version()[0]
        self.checkout = release_checkout(copy)

    @property
    def dist(self):
        """The folder that took the release's files."""
        folder = next((entry["Folder"] for entry in self.manifest
                       if "Folder" in entry), None)
        if folder is None:
            raise AssertionError(f"the release made in {self.checkout} "
                                 f"gave its files to no folder")
        return folder

    @functools.cached_property
    def manifest(self):
        return read_manifest(self.checkout)

    def of_kind(self, kind):
        """The manifest's File paragraphs of kind, in its order."""
        return [entry for entry in self.manifest
                if entry.get("Kind") == kind]

    @property
    def files(self):
        """Every file, in the order that SHA256SUMS lists them."""
        return [entry["File"] for entry in self.manifest if "File" in entry]

    @property
    def debs(self):
        """The Debian packages, by architecture."""
        return {entry["Architecture"]: entry["File"]
                for entry in self.of_kind("deb")}

    def archives(self, ending):
        """The archives whose names end so, by archive name: the name of
        the folder that each holds, which is its own without the ending."""
        return {entry["Architecture"]: entry["File"].removesuffix(ending)
                for entry in self.of_kind("archive")
                if entry["File"].endswith(ending)}

    @property
    def linux(self):
        return self.archives(".tar.gz")

    @property
    def windows(self):
        return self.archives(".zip")

    def source(self, ending):
        return next(entry["File"] for entry in self.of_kind("source")
                    if entry["File"].endswith(ending))

    @property
    def orig(self):
        return self.source(".orig.tar.gz")

    @property
    def debian_tarball(self):
        return self.source(".debian.tar.xz")

    @property
    def dsc(self):
        return self.source(".dsc")

    @property
    def keyring(self):
        """The keyring package, which the native build makes."""
        return self.of_kind("keyring")[0]["File"]

    @property
    def buildinfo(self):
        return self.of_kind("buildinfo")[0]["File"]

    def log(self, name):
        """The log of the step that made the file name."""
        return next(entry["Log"] for entry in self.manifest
                    if entry.get("File") == name)

    def path(self, name):
        path = os.path.join(self.dist, name)
        if not os.path.exists(path):
            raise AssertionError(f"no {name} in {self.dist}")
        return path


def read_manifest(checkout):
    """The paragraphs of the manifest of the release made last in
    checkout, each a dict of its fields (packaging/release.sh says what
    they are)."""
    path = os.path.join(checkout, "out", "release", "manifest")
    if not os.path.isfile(path):
        raise Unavailable(f"no release was made in {checkout}: the case "
                          f"or the job that makes it skipped, or did not "
                          f"run")
    with open(path) as manifest:
        paragraphs = list(deb822.Deb822.iter_paragraphs(manifest))
    relocate(paragraphs, paragraphs[0].get("Checkout") if paragraphs
             else None, os.path.abspath(checkout))
    return paragraphs


def relocate(paragraphs, made_in, checkout):
    """The paths of a manifest made in the checkout made_in, moved with
    it to checkout: CI passes a release on from the job that made it to
    the jobs that check it, each in a folder of its own. What the two
    paths end in alike is the release's own; the paths under what they
    begin with are moved."""
    if not made_in or made_in == checkout:
        return
    old, new = made_in.split(os.sep), checkout.split(os.sep)
    while old and new and old[-1] == new[-1]:
        old.pop()
        new.pop()
    old, new = os.sep.join(old) + os.sep, os.sep.join(new) + os.sep
    for paragraph in paragraphs:
        for field, value in paragraph.items():
            if value.startswith(old):
                paragraph[field] = new + value[len(old):]


def roots_folder():
    """Where the release checks unpack their Debian roots."""
    folder = os.path.join(build().build_dir, "release", "roots")
    os.makedirs(folder, exist_ok=True)
    return folder


def release_environment(**changes):
    """The environment that the release script runs in here: this
    process's, with the changes, but for those that are None."""
    return {name: value
            for name, value in dict(os.environ, **changes).items()
            if value is not None}


def clone(checkout, umask=None, keys=None, source=None):
    """A clone of the last commit of source, or else of the checkout under
    test, its files' modes made under umask, if given; with keys, a list
    of SigningKeys, the keyring package holds them, in a commit of its own
    (signing.hold_keys)."""
    need("git")
    shutil.rmtree(checkout, ignore_errors=True)
    os.makedirs(os.path.dirname(checkout), exist_ok=True)
    subprocess.run(["git", "clone", "--quiet", "--no-hardlinks",
                    source or build().source_dir, checkout], check=True,
                   preexec_fn=under_umask(umask))
    if keys:
        hold_keys(checkout, *keys)


def tested_commit():
    """The commit under test: the checkout's last, or where that commit
    holds the checks' key, as in CI's release jobs, the one before it."""
    top, subject = run("git", "-C", build().source_dir, "log", "-1",
                       "--format=%H %P%n%s").stdout.decode().splitlines()
    commit, *parents = top.split()
    return parents[0] if subject == KEYS_HELD else commit


def release_script(checkout):
    return os.path.join(checkout, "packaging", "release.sh")


def need_release_tools():
    """Skips the case unless every tool the release script needs is
    here."""
    need("cmake", "dpkg-source", "dpkg-parsechangelog", "zip", "dpkg-query",
         "mmdebstrap", "sbuild", "unshare")
    need(*compilers())
    need_subordinate_ids()


def release_into(checkout, dist, environment=None, umask=None, options=(),
                 elsewhere=False):
    """The release script of checkout, run into dist, if given, under
    umask, if given, with options, which must succeed; what it printed.
    Where it fails, the tail of the failed step's log, which its last line
    names, is shown too. Made elsewhere, checkout is made as the second
    make's clone of the checkout under test, and the script runs there
    with the second make's environment (tests/checked_release.py)."""
    command = ["bash", release_script(checkout)]
    if elsewhere:
        command = [sys.executable, source_file("tests", "checked_release.py"),
                   "elsewhere", checkout, "packaging/release.sh"]
    process = subprocess.Popen([*command, *options, *([dist] if dist else [])],
                               stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT,
                               cwd=build().source_dir,
                               env=release_environment(
                                   PYTHONPATH=os.pathsep.join(sys.path),
                                   **(environment or {})),
                               preexec_fn=under_umask(umask))
    with process:
        try:
            result = subprocess.CompletedProcess(
                process.args, None, process.communicate()[0])
        except KeyboardInterrupt:
            # The release has the same signal, and stops at once, ending
            # all it started and removing what it made: killing it would
            # leave that behind.
            process.wait(STOP_WITHIN * 6)
            raise
        result.returncode = process.returncode
    output = result.stdout.decode(errors="replace")
    print(output)
    if result.returncode != 0:
        failed = failed_step(checkout)
        log = ""
        if failed and os.path.isfile(failed["Log"]):
            with open(failed["Log"], errors="replace") as file:
                log = file.read()[-6000:]
        raise AssertionError(f"the release failed ({result.returncode}): "
                             f"{output[-2000:]}\n{log}")
    return output


def failed_step(checkout):
    """The manifest's Failed paragraph of the release made last in
    checkout, or None."""
    try:
        manifest = read_manifest(checkout)
    except Unavailable:
        return None
    return next((entry for entry in manifest if "Failed" in entry), None)


# The cases that make what the others check, where no release is given:
# the release files, made twice, side by side, each with the release's own
# command, and the first published.
MAKE = "release.Make.makes_every_file"
MAKE_AGAIN = "release.Make.makes_them_again_elsewhere"
PUBLISH = "release.Publish.publishes_the_release"


class Make(unittest.TestCase):
    """The release, as RELEASING has it made, with its one command, from
    clones of the checkout's last commit that hold the checks' key."""

    @sets_up
    @makes_the_release
    def test_makes_every_file(self):
        """packaging/release.sh makes every release file into its
        checkout's dist/."""
        need_release_tools()
        checkout = release_checkout()
        shutil.rmtree(os.path.dirname(checkout), ignore_errors=True)
        clone(checkout, MAINTAINERS_UMASK)
        hold_key(checkout)
        release_into(checkout, None, umask=MAINTAINERS_UMASK)

    @sets_up
    @makes_the_release
    def test_makes_them_again_elsewhere(self):
        """The same, a second time, from a clone at another path, made and
        run under another umask than the first's, started a little after
        the first, so that each step of it runs at another moment than the
        first's, and with the second make's environment
        (tests/checked_release.py elsewhere)."""
        need_release_tools()
        time.sleep(STAGGER)
        checkout = release_checkout("b")
        shutil.rmtree(os.path.dirname(os.path.dirname(checkout)),
                      ignore_errors=True)
        release_into(checkout, None, elsewhere=True)

    @release_only
    def test_refuses_a_changed_checkout(self):
        """A checkout with a change to a tracked file makes no release: the
        script says so, and writes nothing."""
        top = os.path.join(build().build_dir, "release", "changed")
        checkout = os.path.join(top, "src")
        clone(checkout)
        self.addCleanup(shutil.rmtree, top, ignore_errors=True)
        with open(os.path.join(checkout, "src", "walker.cpp"),
                  "a") as source:
            source.write("// a change\n")
        dist = os.path.join(top, "dist")
        result = subprocess.run(
            ["bash", os.path.join(checkout, "packaging", "release.sh"), dist],
            capture_output=True, text=True)
        self.assertTrue(result.returncode != 0, "the script made a release: "
                        f"{result.stdout[-2000:]}")
        self.assertTrue("src/walker.cpp" in result.stderr and "commit" in
                        result.stderr, f"the script does not say why: "
                        f"{result.stderr!r}")
        self.assertTrue(not os.path.exists(dist) and
                        not os.path.exists(os.path.join(checkout, "out")),
                        "the script wrote files")

    # Arguments that make no release, and what the script then says.
    BAD_ARGUMENTS = [
        (["--part", "unpack"], "--part takes source, roots, build or "
         "assemble"),
        (["--target", "linux-vax"], "no target named linux-vax ships a "
         "file"),
        (["--part", "build"], "--part build builds one target"),
        (["--part", "roots", "dist"], "only a whole release or its "
         "assemble part takes a folder"),
        (["--part", "roots", "--debian", "sid"], "no package builds in a "
         "root of Debian sid"),
        (["--part", "build", "--target", "gcc-release", "--debian",
          "bookworm"], "only the roots part takes --debian"),
    ]

    @release_only
    def test_refuses_bad_arguments(self):
        """Arguments that name no part, target or Debian release of the
        release, or that a part does not take, make no release: the script
        says why, ends with status 2, and writes nothing."""
        top = os.path.join(build().build_dir, "release", "arguments")
        checkout = os.path.join(top, "src")
        clone(checkout)
        self.addCleanup(shutil.rmtree, top, ignore_errors=True)
        for arguments, said in self.BAD_ARGUMENTS:
            with self.subTest(arguments=arguments):
                result = subprocess.run(
                    ["bash", release_script(checkout), *arguments],
                    capture_output=True, text=True, cwd=top)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(said, result.stderr)
                self.assertEqual(sorted(os.listdir(top)), ["src"])
                self.assertFalse(os.path.exists(os.path.join(checkout,
                                                             "out")))


def same_bytes(first, second):
    """Whether the files at the paths hold the same bytes."""
    with open(first, "rb") as a, open(second, "rb") as b:
        return a.read() == b.read()


def write_release(folder, files):
    """folder, made to hold files, a dict of name to bytes, and a
    SHA256SUMS that lists them, as a release would."""
    os.makedirs(folder, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as file:
            file.write(data)
    with open(os.path.join(folder, "SHA256SUMS"), "w") as sums:
        sums.writelines(f"{hashlib.sha256(data).hexdigest()}  {name}\n"
                        for name, data in files.items())


def running_in(folder):
    """The command lines of the processes that name folder in theirs."""
    return [line for line in command_lines().values() if folder in line]


def earlier_release(folder, *others):
    """folder, made to hold an earlier release that a new one would
    replace: the first make's files, each a little different from what a
    make of this commit gives, so that a file of the new release in their
    place shows, and files named others, which no make of this commit
    gives."""
    release = ReleaseFiles()
    files = {}
    for name in release.files:
        with open(release.path(name), "rb") as file:
            files[name] = b"an earlier release's " + file.read()
    files.update((name, b"an earlier release's file") for name in others)
    write_release(folder, files)


@after(MAKE)
class Fails(unittest.TestCase):
    """A release that fails, or is stopped, leaves the folder it was given
    as it was, ends every process it started, and says so, naming the
    target, the step and its log."""

    def setUp(self):
        need_release_tools()
        self.top = os.path.join(build().build_dir, "release",
                                f"fails-{self._testMethodName}")
        self.checkout = os.path.join(self.top, "src")
        clone(self.checkout)
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)

    def expect_failure(self, result, what, *named):
        """The release failed, and its last line says so, naming the
        folder, the log, and each of named; the log holds what."""
        lines = result.stdout.strip().splitlines()
        self.assertTrue(result.returncode not in (0, None) and lines,
                        f"status {result.returncode}: {result.stdout[-2000:]}")
        last = lines[-1]
        report = re.fullmatch(r"release\.sh: the release (failed|was stopped "
                              r"by \w+): (.*), at its (.*) step; its log is "
                              r"(\S+)\. (.*) was left as it was\.", last)
        self.assertTrue(report, f"the last line is {last!r}")
        for name in named:
            self.assertTrue(name in last, f"{name!r} is not named: {last!r}")
        with open(report[4], errors="replace") as log:
            self.assertTrue(what in log.read(), f"{report[4]} does not say "
                            f"{what!r}")
        failed = failed_step(self.checkout)
        self.assertTrue(failed and failed["Step"] == report[3] and
                        failed["Log"] == report[4],
                        f"the manifest's Failed paragraph is {failed}")
        print(last)

    def wait_for_file_of(self, target, process):
        """Until the release's manifest names a file of target, while the
        release runs."""
        deadline = time.monotonic() + RELEASE_TIMEOUT
        while True:
            with contextlib.suppress(Unavailable):
                if any(entry.get("Target") == target["name"]
                       for entry in read_manifest(self.checkout)):
                    return
            self.assertIsNone(process.poll(), "the release ended first")
            self.assertLess(time.monotonic(), deadline,
                            f"no file of {target['name']} in time")
            time.sleep(0.2)

    def run_release(self, dist, *prefix, targets=(), **options):
        """Runs the release script into dist, after prefix, for the
        targets named, or every one, within the time a release takes; its
        status and output, stderr last."""
        chosen = [argument for name in targets
                  for argument in ("--target", name)]
        process = start([*prefix, *bounded(["bash", release_script(
            self.checkout), *chosen, dist], RELEASE_TIMEOUT)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **options)
        try:
            output = process.communicate()[0].decode(errors="replace")
        finally:
            end(process)
        return subprocess.CompletedProcess(process.args, process.returncode,
                                           output)

    @release_only
    def test_full_disk(self):
        """On a disk that fills up, into an empty folder or one holding an
        earlier release: the folder is left as it was, byte for byte."""
        need("unshare", "mount")
        cases = {"an empty folder": False,
                 "a folder with an earlier release": True}
        for case, earlier in cases.items():
            with self.subTest(case), Namespace() as namespace:
                dist = os.path.join(self.top, "dist")
                shutil.rmtree(dist, ignore_errors=True)
                seed = os.path.join(self.top, "earlier")
                room = 8192
                if earlier:
                    earlier_release(seed)
                    room += sum(-(-os.path.getsize(os.path.join(seed, name))
                                  // 4096) * 4096
                                for name in os.listdir(seed))
                os.makedirs(dist)
                # The disk: a tmpfs of the namespace's own, with room for a
                # package or two beside what it holds.
                namespace.run("mount", "-t", "tmpfs", "-o",
                              f"size={room // 1024}k", "tmpfs", dist)
                # The release, run as the namespaces' root, looks for that
                # root's subordinate ids.
                namespace.hold_tables(tempfile.mkdtemp(dir=self.top))
                if earlier:
                    namespace.run("sh", "-c", 'cp -p "$1"/* "$2"/', "copy",
                                  seed, dist)
                before = self.held(namespace, dist)
                result = self.run_release(dist, *namespace.command(),
                                          env=release_environment())
                self.expect_failure(result, "No space left on device",
                                    dist)
                after = self.held(namespace, dist)
                self.assertTrue(after == before, f"the folder holds "
                                f"{after}, not {before}")

    @staticmethod
    def held(namespace, folder):
        """What folder holds, as the namespace sees it: each file with the
        digest of its bytes, and anything else by its kind."""
        return namespace.run(
            "sh", "-c", 'cd "$1" && { find . -mindepth 1 -type f -exec '
            'sha256sum {} +; find . -mindepth 1 ! -type f -printf '
            '"%y %p\\n"; } | sort', "held", folder).stdout.decode()

    def fake_tool(self, name, script):
        """The environment in which the release finds the program name as a
        shell script of script, before the machine's."""
        return release_environment(PATH=path_with_fake(
            os.path.join(self.top, "bin"), name, script))

    def fake_compiler(self, script):
        """The environment in which the compiler of the release's second
        archive's target is a shell script of script, and that target."""
        second = SHIPPED[1]
        # Debian's g++-TRIPLET has TRIPLET-g++.
        compiler = second["compiler_package"].removeprefix("g++-") + "-g++"
        return self.fake_tool(compiler, script), second

    @release_only
    def test_stopped_by_sigint(self):
        """SIGINT to the script alone, while its second target's compiler
        takes its time, over an earlier release: the script stops at once,
        the folder is as it was, the script says it was stopped, and no
        process it started is left."""
        env, second = self.fake_compiler("while :; do sleep 1; done")
        dist = os.path.join(self.top, "dist")
        earlier_release(dist)
        before = tree_digests(dist)
        process = start(["bash", release_script(self.checkout), dist],
                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                        env=env)
        try:
            # Once the first target's file is made, the second's configure
            # step is under way, with the compiler.
            self.wait_for_file_of(SHIPPED[0], process)
            time.sleep(2)
            output = b""
            os.kill(process.pid, signal.SIGINT)
            try:
                output += process.communicate(timeout=STOP_WITHIN)[0]
            except subprocess.TimeoutExpired:
                self.fail(f"still running {STOP_WITHIN} s after SIGINT")
            # Before end() kills what is left of the script's session.
            left = running_in(self.top)
        finally:
            end(process)
        result = subprocess.CompletedProcess(
            process.args, process.returncode, output.decode(errors="replace"))
        self.expect_failure(result, "", "was stopped by SIGINT",
                            f": {second['name']},", "at its configure step",
                            dist)
        self.assertTrue(tree_digests(dist) == before, "the earlier release "
                        "changed")
        self.assertTrue(not left, f"left running: {left}")

    @release_only
    def test_failing_compiler(self):
        """With the second target's compiler failing, after the first has
        made its file: the folder is left as it was, and the last line names
        the target, its configure step and its log."""
        env, second = self.fake_compiler('echo "$0: out of order" >&2\n'
                                         'exit 1')
        dist = os.path.join(self.top, "dist")
        earlier_release(dist)
        before = tree_digests(dist)
        result = self.run_release(dist, env=env)
        self.expect_failure(result, "out of order", f": {second['name']},",
                            "at its configure step", dist)
        self.assertTrue(any(entry.get("Target") == SHIPPED[0]["name"]
                            for entry in read_manifest(self.checkout)),
                        "the first target made no file")
        self.assertTrue(tree_digests(dist) == before, "the earlier release "
                        "changed")

    @release_only
    def test_a_build_that_makes_nothing(self):
        """With an sbuild that ends well but builds nothing, as one run in
        a script half written would: the release fails at the package's
        build step, and the log that it names says which file the build did
        not make."""
        target = SHIPPED[0]
        dist = os.path.join(self.top, "dist")
        result = self.run_release(dist, targets=[target["name"]],
                                  env=self.fake_tool("sbuild", "exit 0"))
        self.expect_failure(result, "the build ended with status 0, but "
                            "made no random-walk-1d_", "the Debian package "
                            f"for {target['deb']},", "at its build step")

    @release_only
    def test_the_roots_part_makes_the_root_named_alone(self):
        """The roots part, with --debian, asks Debian's roots' tool for that
        release's build root alone, and with none for every release's that
        a package builds in: here a tool that fails once asked."""
        releases = list(dict.fromkeys(map(built_in, DEBS)))
        self.assertGreater(len(releases), 1)
        # As the source part leaves it, for the roots part to begin.
        os.makedirs(os.path.join(self.checkout, "out", "release", "source",
                                 "tree"))
        asked = os.path.join(self.top, "asked")
        env = self.fake_tool("python3", (
            'case " $* " in\n'
            '*" walk_support.debian_root make "*) echo "$@" >"$ASKED"; '
            'exit 1 ;;\n'
            f'esac\nexec {shutil.which("python3")} "$@"'))
        for chosen in [*([release] for release in releases), []]:
            with self.subTest(debian=chosen):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(asked)
                result = subprocess.run(
                    ["bash", release_script(self.checkout), "--part", "roots",
                     *(word for release in chosen
                       for word in ("--debian", release))],
                    capture_output=True, text=True, env=dict(env, ASKED=asked),
                    timeout=RELEASE_TIMEOUT)
                self.assertIn("at its build root step", result.stderr)
                self.assertNotEqual(result.returncode, 0)
                with open(asked) as file:
                    words = file.read().split()
                self.assertEqual([word for word in words if word in releases],
                                 chosen or releases, " ".join(words))

    def expect_refused_at_once(self, result, took, *said):
        """The release failed within seconds, before it wrote anything,
        saying each of said."""
        self.assertTrue(result.returncode not in (0, None),
                        f"the release ran: {result.stdout[-2000:]}")
        self.assertLess(took, NEEDS_WITHIN, result.stdout)
        for text in said:
            self.assertIn(text, result.stdout)
        dist = os.path.join(self.top, "dist")
        self.assertTrue(not os.path.exists(dist) and not os.path.exists(
            os.path.join(self.checkout, "out")), "the release wrote files")

    @release_only
    def test_needs_its_packages_first(self):
        """With a package it needs not installed (sbuild, as dpkg's own
        records show it), the release fails at once, naming it and the
        command that installs it, and writes nothing."""
        admin = os.path.join(self.top, "dpkg")
        os.makedirs(admin)
        with open("/var/lib/dpkg/status") as machine:
            stanzas = machine.read().split("\n\n")
        with open(os.path.join(admin, "status"), "w") as status:
            status.write("\n\n".join(stanza for stanza in stanzas
                                      if not stanza.startswith(
                                          "Package: sbuild\n")))
        began = time.monotonic()
        result = self.run_release(os.path.join(self.top, "dist"),
                                  env=release_environment(
                                      DPKG_ADMINDIR=admin))
        self.expect_refused_at_once(result, time.monotonic() - began,
                                    "not installed: sbuild",
                                    "apt-get install sbuild")

    @release_only
    def test_needs_subordinate_ids_first(self):
        """Run as root whom the tables give no subordinate ids, as on a
        fresh Debian, the release fails at once, naming the usermod
        command that gives them, and writes nothing."""
        need("unshare", "mount")
        # The overlay's work folder keeps a folder of mode 0 in it, which
        # TemporaryDirectory removes all the same.
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        began = time.monotonic()
        result = self.run_release(
            os.path.join(self.top, "dist"), "unshare", "--user",
            "--map-root-user", "--mount", "--propagation", "private",
            sys.executable, "-c", WITHOUT_IDS, scratch.name,
            env=release_environment(PYTHONPATH=os.pathsep.join(sys.path)))
        self.expect_refused_at_once(result, time.monotonic() - began,
                                    "usermod --add-subuids",
                                    "--add-subgids", "root")

    @release_only
    def test_failing_package_build(self):
        """With sbuild failing for this machine's package while a cross
        build beside it takes its time, in a release of those two
        targets: the folder is left as it was, the last line names the
        native target, its build step and its log, no build is left
        running, and the folder that sbuild unpacks its roots in is
        gone."""
        env = self.fake_tool("sbuild", 'case " $* " in *" --host="*)\n'
                             '  while :; do sleep 1; done ;;\nesac\n'
                             'echo "$0: out of order" >&2\n'
                             'sleep 2\nexit 1')
        native = next(target for target in targets()
                      if target["deb"] == debian_architecture())
        cross = next(target for target in targets()
                     if target["deb"] not in ("-", native["deb"]))
        dist = os.path.join(self.top, "dist")
        earlier_release(dist)
        before = tree_digests(dist)
        result = self.run_release(dist, env=env,
                                  targets=(native["name"], cross["name"]))
        left = running_in(self.top)
        self.expect_failure(result, "out of order", f": {native['name']},",
                            "at its build step", dist)
        self.assertTrue(tree_digests(dist) == before, "the earlier release "
                        "changed")
        self.assertTrue(not left, f"left running: {left}")
        unpack = [entry["Unpack"] for entry in read_manifest(self.checkout)
                  if "Unpack" in entry]
        self.assertTrue(unpack, "the manifest names no folder to unpack in")
        self.assertFalse(os.path.exists(unpack[0]), f"{unpack[0]} is left")


# What of a release's parts its assembly reads again: all but the trees
# that each build worked in, and the assembly's own.
BUILD_TREES = ("archive", "stage", "deb", "assemble")


@after(MAKE)
class Assemble(unittest.TestCase):
    """The release's assembly, which gives the folder the new release."""

    @release_only
    def test_replaces_an_earlier_release(self):
        """packaging/release.sh --part assemble, run again on the parts that
        the release made, in a clone of its commit, into a folder that
        holds an earlier release, with a file that the new one does not
        have and one that no release listed: the earlier files go, the one
        that no SHA256SUMS listed stays, every file of the release is
        there as the release made it (but the build-info, which names
        this machine's packages), SHA256SUMS checks them, and the last
        line names the folder and the time taken."""
        need_release_tools()
        release = ReleaseFiles()
        top = os.path.join(build().build_dir, "release", "assemble")
        shutil.rmtree(top, ignore_errors=True)
        self.addCleanup(shutil.rmtree, top, ignore_errors=True)
        checkout = os.path.join(top, "src")
        clone(checkout, source=release.checkout)
        hold_key(checkout)
        parts = os.path.join(release.checkout, "out", "release")
        for name in os.listdir(parts):
            if os.path.isdir(os.path.join(parts, name)) and \
                    name != "assemble":
                shutil.copytree(os.path.join(parts, name),
                                os.path.join(checkout, "out", "release",
                                             name), symlinks=True,
                                ignore=shutil.ignore_patterns(*BUILD_TREES))
        dist = os.path.join(top, "dist")
        earlier_release(dist, gone := "random_walk_1d-0.9.0-linux-vax.tar.gz")
        kept = os.path.join(dist, "NOTES")
        with open(kept, "w") as notes:
            notes.write("no part of a release\n")
        output = release_into(checkout, dist, options=("--part", "assemble"))
        self.assertTrue(not os.path.exists(os.path.join(dist, gone)),
                        f"the earlier release's {gone} is left")
        self.assertTrue(os.path.exists(kept), "NOTES, which no SHA256SUMS "
                        "listed, went")
        for name in release.files:
            if name != release.buildinfo:
                with self.subTest(file=name):
                    self.assertTrue(same_bytes(os.path.join(dist, name),
                                               release.path(name)),
                                    f"{name} is not the release's")
        run("sha256sum", "--quiet", "-c", "SHA256SUMS", cwd=dist)
        last = output.splitlines()[-1]
        self.assertTrue(re.fullmatch(rf"release.sh: {len(release.files)} "
                                     rf"files and SHA256SUMS in "
                                     rf"{re.escape(dist)}, made in \d+ s",
                                     last), f"the last line is {last!r}")


def expect_same_as_source(data, name, what):
    with open(source_file(name), "rb") as source:
        if data != source.read():
            raise AssertionError(f"{what} differs from {name}")


def archive_names(release):
    """Each archive's file name, its top folder and the names it holds."""
    for top in release.linux.values():
        with tarfile.open(release.path(top + ".tar.gz")) as archive:
            yield top + ".tar.gz", top, set(archive.getnames())
    for top in release.windows.values():
        with zipfile.ZipFile(release.path(top + ".zip")) as archive:
            yield top + ".zip", top, set(archive.namelist())


def extract_from_tar(archive_path, member, directory):
    with tarfile.open(archive_path) as archive:
        data = archive.extractfile(member).read()
    path = os.path.join(directory, os.path.basename(member))
    with open(path, "wb") as out:
        out.write(data)
    os.chmod(path, 0o755)
    return path


def readelf_header(path):
    """What readelf shows of an ELF file's headers and dynamic section,
    and the Class, Machine and Flags fields of it."""
    header = run("readelf", "--file-header", "--program-headers", "--dynamic",
                 "--wide", path).stdout.decode()
    fields = dict(re.findall(r"^\s+(Class|Machine|Flags):\s+(.*)$", header,
                             re.MULTILINE))
    return header, fields


def expect_abi(path, target):
    """readelf shows each item of the target's abi: the float ABI and the
    CPU architecture, where one target of a machine differs from
    another in them. Each is an item of the header's flags or an
    attribute's whole line."""
    items = field_items(target["abi"])
    if not items:
        return
    shown = run("readelf", "--file-header", "--arch-specific",
                path).stdout.decode()
    for item in items:
        if not re.search(rf"(^\s*|, ){re.escape(item)}(,|\s*$)", shown,
                         re.MULTILINE):
            raise AssertionError(f"readelf does not show {item!r}: "
                                 f"{shown[-1500:]}")


def expect_first_frames(command, env=None):
    with Program(command, env=env) as program:
        expect_frames(FIRST_POSITIONS, program.read_frames(FIRST_POSITIONS))


def owner(path):
    """The package that installed path, which may be under /usr where
    dpkg knows it by its name before /usr was merged."""
    for known in (path, re.sub(r"^/usr(?=/(s?bin|lib)/)", "", path)):
        found = subprocess.run(["dpkg-query", "-S", known],
                               capture_output=True, text=True)
        if found.returncode == 0:
            return found.stdout.split(": ")[0]
    raise AssertionError(f"no package installed {path}")


def package_names(field):
    """The packages of a field of relations, such as Depends, by name
    alone: the first of each set of alternatives."""
    return {alternatives[0]["name"]
            for alternatives in deb822.PkgRelation.parse_relations(field)}


def versions(field):
    """A .buildinfo's list of installed packages, such as
    Installed-Build-Depends, as each package (with its architecture where
    it names one) to the version that it pins."""
    found = {}
    for (relation,) in deb822.PkgRelation.parse_relations(field):
        name = relation["name"]
        if relation["archqual"]:
            name += f":{relation['archqual']}"
        found[name] = relation["version"][1]
    return found


def build_depends(release):
    """The packages of the source package's Build-Depends, as its .dsc has
    them; debhelper provides debhelper-compat."""
    with open(release.path(release.dsc)) as dsc:
        field = deb822.Dsc(dsc).get("Build-Depends")
    if not field:
        raise AssertionError(f"{release.dsc} has no Build-Depends")
    return {"debhelper" if name == "debhelper-compat" else name
            for name in package_names(field)}


def lintian_tags(paths):
    """lintian's errors and warnings on the files at paths, but the tag
    that the first upload closes no bug; or its own failure."""
    # lintian leaves a file of its own in TMPDIR.
    with tempfile.TemporaryDirectory() as scratch:
        result = subprocess.run(
            ["lintian", "--fail-on", "error,warning", "--suppress-tags",
             ALLOWED_LINTIAN_TAG, "--display-info", *paths],
            capture_output=True, text=True,
            env=dict(os.environ, TMPDIR=scratch))
    print(result.stdout)
    tags = [line for line in result.stdout.splitlines()
            if re.match(r"[EW]: ", line)]
    if result.returncode != 0 and not tags:
        tags = [f"status {result.returncode}: {result.stderr.strip()}"]
    return tags


@after(MAKE)
class Files(unittest.TestCase):
    """What the release script made."""

    @after(MAKE_AGAIN)
    @release_only
    def test_both_makes_are_the_same(self):
        """Both makes gave the same files, bit for bit."""
        first, second = (ReleaseFiles(copy) for copy in "ab")
        names = sorted(os.listdir(first.dist))
        again = sorted(os.listdir(second.dist))
        self.assertTrue(
            names == again, f"the makes hold different files: only the "
            f"first, in {first.dist}, holds "
            f"{sorted(set(names) - set(again)) or 'none'}, and only the "
            f"second, in {second.dist}, "
            f"{sorted(set(again) - set(names)) or 'none'}")
        differing = []
        for name in names:
            with open(first.path(name), "rb") as a, \
                    open(second.path(name), "rb") as b:
                if a.read() != b.read():
                    differing.append(name)
        if differing and shutil.which("diffoscope"):
            for name in differing:
                report = subprocess.run(
                    ["diffoscope", "--text", "-", first.path(name),
                     second.path(name)], capture_output=True,
                    text=True).stdout
                print(f"diffoscope on {name}:\n" +
                      "\n".join(report.splitlines()[:300]))
        self.assertTrue(not differing, f"not reproducible: {differing}")
        print(f"{len(names)} files, the same in both: {names}")

    @release_only
    def test_manifest_names_every_file(self):
        """The release's manifest names each file of each target it ships,
        in the table's order, the archives first, each with its kind,
        target, architecture and log, each of which is there, and why it
        made each build root that it made; sbuild built each Debian
        package, for its architecture, and its log is kept."""
        release = ReleaseFiles()
        for name in release.files + ["SHA256SUMS"]:
            release.path(name)
        shipped = [(kind, target["name"], target[kind])
                   for kind in ("archive", "deb")
                   for target in targets() if target[kind] != "-"]
        listed = [(entry["Kind"], entry["Target"], entry["Architecture"])
                  for entry in release.manifest
                  if entry.get("Kind") in ("archive", "deb")]
        self.assertEqual(listed, shipped)
        for entry in release.manifest:
            if "File" in entry:
                self.assertTrue(os.path.isfile(entry["Log"]),
                                f"{entry['File']}'s log {entry['Log']} is "
                                f"not there")
        # A build root that the make made says why: what differs from the
        # root it replaced, or that none was kept.
        for entry in release.manifest:
            if "Build-Root" in entry:
                self.assertEqual("Why" in entry, entry["How"] == "made",
                                 f"the Build-Root paragraph {entry}")
        for arch, deb in release.debs.items():
            log = release.log(deb)
            with self.subTest(arch=arch), open(log, errors="replace") as file:
                text = file.read()
                self.assertTrue(text.startswith("sbuild (Debian sbuild)") and
                                re.search(rf"^Host Architecture: {arch}$",
                                          text, re.MULTILINE) and
                                re.search(r"^Status: successful$", text,
                                          re.MULTILINE),
                                f"{log} is no log of sbuild's successful "
                                f"build for {arch}: {text[-1500:]}")

    @release_only
    def test_build_info_names_what_made_them(self):
        """The .buildinfo names the commit, the time stored in the files, the
        installed version of every package of this machine's that made
        them and of every package in the build root, cross compilers and
        runtimes among them, each package that each build's own .buildinfo
        names among them, and no compiler of a target that the release
        does not ship."""
        need("dpkg-query")
        release = ReleaseFiles()
        with open(release.path(release.buildinfo)) as info:
            fields = deb822.BuildInfo(info)
        # The make's commit: the commit under test, and the checks' keys.
        commit, parent = run("git", "-C", release.checkout, "rev-parse",
                             "HEAD", "HEAD^").stdout.decode().split()
        self.assertEqual(parent, tested_commit(), "the make's commit is not "
                         "the commit under test, with the keys")
        epoch = run("git", "-C", build().source_dir, "log", "-1",
                    "--format=%ct").stdout.decode().strip()
        for field, value in {"Commit": commit, "Source-Date-Epoch": epoch,
                             "Version": build().version,
                             "Debian-Version": release.debian_version}.items():
            self.assertTrue(fields.get(field) == value,
                            f"{field}: {fields.get(field)}, not {value}")
        lists = {name: versions(value) for name, value in fields.items()
                 if value.startswith("\n")}
        here = lists.get("Installed-Build-Depends", {})
        in_roots = {debian: lists.get(f"Build-Root-Depends-{debian.title()}",
                                      {})
                    for debian in {built_in(arch) for arch in DEBS}}
        self.assertTrue(here and all(in_roots.values()),
                        f"the .buildinfo lists {sorted(lists)}")
        # This machine's packages: those of each compiler, linker and C
        # library that built the archives, and of the tools that the
        # release ran, as its manifest names them.
        cross_compilers = [compiler for compiler in compilers()
                           if compiler != "g++"]
        triplets = [compiler.split("-g++")[0] for compiler in cross_compilers]
        paths = [os.path.realpath(shutil.which(tool) or tool) for tool in
                 ["g++", "ld", *cross_compilers,
                  *(triplet + "-ld" for triplet in triplets)]]
        paths += ["/usr/include/stdio.h",
                  *(f"/usr/{triplet}/include/stdio.h"
                    for triplet in triplets)]
        tools = next(entry["Tools"] for entry in release.manifest
                     if "Tools" in entry).split()
        needed = {*(owner(path) for path in paths), *tools}
        # dpkg-genbuildinfo names a package of this machine's architecture
        # without it, as dpkg -S names one that may be installed for
        # others too with it.
        native = debian_architecture()
        missing = sorted(package for package in needed
                         if package not in here and
                         package.removesuffix(f":{native}") not in here)
        self.assertTrue(not missing, f"the .buildinfo leaves out {missing}")
        for package, listed_version in here.items():
            # A name may stand for the package of more than one
            # architecture, each at its version.
            used = run("dpkg-query", "-W", "-f=${Version}\n",
                       package).stdout.decode().split()
            self.assertTrue(listed_version in used,
                            f"{package} is {', '.join(used)}, the "
                            f".buildinfo says {listed_version}")
        # Each build root's: the source package's Build-Depends, as a
        # native build has them, the tests' among them; the compiler of
        # each foreign architecture built there, and the runtimes that its
        # package depends on, of that architecture.
        for debian, in_root in in_roots.items():
            root_needed = {"g++", *build_depends(release)}
            for arch, target in DEBS.items():
                if arch != native and built_in(arch) == debian:
                    root_needed.add(target["compiler_package"])
                    depends = run("dpkg-deb", "-f", release.path(
                        release.debs[arch]), "Depends").stdout.decode()
                    root_needed.update(f"{name}:{arch}"
                                       for name in package_names(depends))
            # dpkg names a package of this machine's architecture that may
            # be installed for others too with it.
            missing = sorted(package for package in root_needed
                             if package not in in_root and
                             f"{package}:{native}" not in in_root)
            self.assertTrue(not missing, f"the .buildinfo's {debian} build "
                            f"root leaves out {missing}")
        # Each package build's own .buildinfo names packages of its root,
        # each at the version that the release's names.
        for entry in release.of_kind("deb"):
            with open(entry["Buildinfo"]) as own:
                built_with = versions(
                    deb822.BuildInfo(own)["Installed-Build-Depends"])
            in_root = in_roots[entry["Built-In"]]
            differing = sorted(
                f"{package} {version}"
                for package, version in built_with.items()
                if version != in_root.get(package,
                                          in_root.get(f"{package}:{native}")))
            self.assertTrue(built_with and not differing,
                            f"{entry['Buildinfo']} names what the "
                            f".buildinfo's {entry['Built-In']} build root "
                            f"does not: {differing}")
        # Debian names a cross toolchain's packages for its triplet or, as
        # libc6-arm64-cross, for its architecture; this machine's own
        # binutils are for its own triplet.
        triplets.append(run("dpkg-architecture",
                            "-qDEB_HOST_GNU_TYPE").stdout.decode().strip())
        archs = {run("dpkg-architecture", "-t", triplet,
                     "-qDEB_HOST_ARCH").stdout.decode().strip()
                 for triplet in triplets if "-linux-" in triplet}
        # In package names, x86_64 is x86-64.
        suffixes = tuple(f"-{triplet.replace('_', '-')}"
                         for triplet in triplets)
        strangers = sorted(
            package for package in (name.split(":")[0] for name in here)
            if re.search(r"-linux-gnu\w*$", package)
            and not package.endswith(suffixes)
            or (match := re.search(r"-([a-z0-9]+)-cross$", package))
            and match[1] not in archs)
        self.assertTrue(not strangers, f"the .buildinfo names toolchains "
                        f"that no archive of the release needs: {strangers}")
        print(f"{len(here)} packages of this machine, each as installed, "
              f"and of the build roots: " + ", ".join(
                  f"{len(in_root)} of {debian}'s"
                  for debian, in_root in in_roots.items()))

    @release_only
    def test_checksums_cover_every_file(self):
        """SHA256SUMS covers every release file, and sha256sum -c
        agrees."""
        need("sha256sum")
        release = ReleaseFiles()
        with open(release.path("SHA256SUMS")) as sums:
            lines = sums.read().splitlines()
        listed = [line.split("  ", 1)[1] for line in lines]
        self.assertTrue(listed == release.files, f"SHA256SUMS lists {listed}")
        for line in lines:
            digest, name = line.split("  ", 1)
            with open(release.path(name), "rb") as data:
                self.assertTrue(
                    hashlib.sha256(data.read()).hexdigest() == digest,
                    f"wrong checksum for {name}")
        run("sha256sum", "--strict", "-c", "SHA256SUMS", cwd=release.dist)

    @release_only
    def test_archives_hold_their_files(self):
        """Each archive holds exactly its files under one top folder of its
        own name: the program, plain and executable, the manual page on
        Linux, README.md, LICENSE and the README's picture as they are in
        the source."""
        release = ReleaseFiles()
        shared = {"README.md": "README.md", "LICENSE": "LICENSE",
                  "doc/walk.svg": "doc/walk.svg"}
        for top in release.linux.values():
            with tarfile.open(release.path(top + ".tar.gz")) as archive:
                members = {member.name: member for member in archive}
                expected = {top: 0o755, f"{top}/doc": 0o755,
                            f"{top}/random_walk_1d": 0o755,
                            f"{top}/random_walk_1d.1": 0o644,
                            **{f"{top}/{name}": 0o644 for name in shared}}
                self.assertTrue(sorted(members) == sorted(expected),
                                f"{top}.tar.gz holds {sorted(members)}")
                for name, mode in expected.items():
                    member = members[name]
                    self.assertTrue(
                        (member.mode, member.uid, member.gid) == (mode, 0, 0),
                        f"{name}: mode {member.mode:o}, owner "
                        f"{member.uid}:{member.gid}")
                for name, source in {**shared, "random_walk_1d.1":
                                     "doc/random_walk_1d.1"}.items():
                    expect_same_as_source(
                        archive.extractfile(f"{top}/{name}").read(), source,
                        f"{top}/{name}")
        for top in release.windows.values():
            with zipfile.ZipFile(release.path(top + ".zip")) as archive:
                names = sorted(archive.namelist())
                expected = sorted([f"{top}/", f"{top}/doc/",
                                   f"{top}/random_walk_1d.exe",
                                   *(f"{top}/{name}" for name in shared)])
                self.assertTrue(names == expected, f"{top}.zip holds {names}")
                for name, source in shared.items():
                    expect_same_as_source(archive.read(f"{top}/{name}"),
                                          source, f"{top}/{name}")

    @release_only
    def test_readme_links_resolve_in_each_archive(self):
        """Every relative link of the README resolves inside each
        archive."""
        with open(source_file("README.md")) as readme:
            links = re.findall(r"\]\(([^)#\s]+)\)", readme.read())
        local = [link for link in links if not re.match(r"\w+:", link)]
        self.assertTrue(local, "the README links nothing: is the pattern "
                        "wrong?")
        for archive, top, names in archive_names(ReleaseFiles()):
            for link in local:
                self.assertTrue(f"{top}/{link}" in names,
                                f"{archive}: README.md links {link}, which "
                                f"the archive does not hold")

    @release_only
    def test_static_executables_run_alone(self):
        """Each static executable draws the walk's first 30 frames with no
        file of the system's to load: under QEMU on each CPU its target
        names, the oldest first, given an empty folder for libraries; and
        those this machine runs natively, alone in an empty root, which a
        user namespace of its own lets it enter."""
        need("readelf", "unshare",
             *(target["emulator"] for target in LINUX.values()))
        for arch, target in LINUX.items():
            with self.subTest(archive=arch), \
                    tempfile.TemporaryDirectory() as root:
                binary = self.static_executable(arch, root)
                if elf_machine(target)[1] in NATIVE_MACHINES:
                    self.assertTrue(os.listdir(root) == ["random_walk_1d"],
                                    "the root holds more")
                    expect_first_frames(["unshare", "--map-root-user",
                                         "chroot", root, "/random_walk_1d"])
                empty = os.path.join(root, "empty")
                os.mkdir(empty)
                for cpu in cpus(target):
                    with self.subTest(cpu=cpu):
                        expect_first_frames([target["emulator"], "-cpu", cpu,
                                             "-L", empty, binary])
                print(f"{arch}: the first 30 frames on {cpus(target)}")

    def static_executable(self, arch, directory):
        """The arch archive's executable, taken out into directory; readelf
        must find it built for arch, naming no program interpreter and no
        shared library."""
        need("readelf")
        release = ReleaseFiles()
        top = release.linux[arch]
        path = extract_from_tar(release.path(top + ".tar.gz"),
                                f"{top}/random_walk_1d", directory)
        elf_class, machine = elf_machine(LINUX[arch])
        header, fields = readelf_header(path)
        self.assertTrue((fields.get("Class"), fields.get("Machine")) ==
                        (elf_class, machine),
                        f"built for {fields.get('Class')} "
                        f"{fields.get('Machine')}, not {elf_class} {machine}")
        self.assertTrue("INTERP" not in header,
                        "it names a program interpreter")
        self.assertTrue("(NEEDED)" not in header, "it needs shared libraries")
        expect_abi(path, LINUX[arch])
        return path

    @release_only
    def test_windows_executables_run_under_wine(self):
        """Each .exe taken out of its zip is built for its machine, needs
        only DLLs that ship with Windows and, under Wine, draws the first 30
        frames."""
        release = ReleaseFiles()
        wine_run = source_file("cmake", "wine-run.sh")
        need("objdump")
        for arch, (file_format, loader) in WINDOWS.items():
            if not os.access(loader, os.X_OK):
                self.skipTest(f"{loader} is not installed")
        for arch, (file_format, loader) in WINDOWS.items():
            with self.subTest(archive=arch):
                self.check_under_wine(release, wine_run, arch, file_format,
                                      loader)

    def check_under_wine(self, release, wine_run, arch, file_format, loader):
        top = release.windows[arch]
        with zipfile.ZipFile(release.path(top + ".zip")) as archive:
            program = archive.read(f"{top}/random_walk_1d.exe")
        with tempfile.TemporaryDirectory() as scratch:
            exe = os.path.join(scratch, "random_walk_1d.exe")
            with open(exe, "wb") as out:
                out.write(program)
            headers = run("objdump", "--private-headers",
                          exe).stdout.decode()
            self.assertTrue(f"file format {file_format}" in headers,
                            f"not {file_format}")
            imports = {name.lower() for name in
                       re.findall(r"DLL Name: (\S+)", headers)}
            self.assertTrue(imports and imports <= WINDOWS_DLLS,
                            f"it needs {sorted(imports)}")
            wine = os.path.join(build().build_dir, "release", f"wine-{arch}")
            try:
                expect_first_frames(["sh", wine_run, wine, loader, exe])
            finally:
                run("sh", wine_run, wine, "--stop")
        print(f"{arch}: imports {sorted(imports)}; the first 30 frames")

    @release_only
    def test_lintian_finds_nothing(self):
        """Debian's package checker reports no error and no warning on the
        source package or any binary package, but that the first upload
        closes no bug, as there is none to close: one run over them all,
        and where it finds something, one run over each, to name the file
        at fault (lintian's report does not say which architecture's
        package a tag is of)."""
        need("lintian")
        release = ReleaseFiles()
        files = [release.path(name) for name in
                 [release.dsc, *release.debs.values(), release.keyring]]
        tags = lintian_tags(files)
        if tags:
            by_file = {os.path.basename(path): lintian_tags([path])
                       for path in files}
            at_fault = {name: found for name, found in by_file.items()
                        if found}
            self.fail(f"lintian: {tags}; by file: {at_fault}")

    @release_only
    def test_packaged_programs_are_hardened(self):
        """Each package's program is a position independent executable with
        read-only relocations and immediate binding."""
        need("hardening-check", "dpkg-deb")
        release = ReleaseFiles()
        for arch, deb in release.debs.items():
            with self.subTest(package=deb), \
                    tempfile.TemporaryDirectory() as root:
                run("dpkg-deb", "-x", release.path(deb), root)
                result = subprocess.run(
                    ["hardening-check",
                     os.path.join(root, "usr/bin/random_walk_1d")],
                    capture_output=True, text=True)
                print(result.stdout)
                report = dict(line.strip().split(": ", 1)
                              for line in result.stdout.splitlines()[1:]
                              if ": " in line)
                for feature in ("Position Independent Executable",
                                "Read-only relocations", "Immediate binding"):
                    self.assertTrue(report.get(feature) == "yes",
                                    f"{feature}: {report.get(feature)}")

    @release_only
    def test_packages_are_each_for_their_architecture(self):
        """Each package names its architecture, holds a program built for
        it and depends on the runtimes of its own architecture, as
        multiarch gives them, not on a cross toolchain's; it holds the
        manual page, the copyright file and both changelogs, the same as
        the source's."""
        need("dpkg-deb", "readelf")
        release = ReleaseFiles()
        for arch, deb in release.debs.items():
            with self.subTest(package=deb), \
                    tempfile.TemporaryDirectory() as root:
                fields = {field: run("dpkg-deb", "-f", release.path(deb),
                                     field).stdout.decode().strip()
                          for field in ("Package", "Architecture",
                                        "Version", "Depends")}
                self.assertTrue(fields["Package"] == DEBIAN_PACKAGE and
                                fields["Architecture"] == arch and
                                fields["Version"] == release.debian_version,
                                f"{fields}")
                run("dpkg-deb", "-x", release.path(deb), root)
                program = os.path.join(root, "usr", "bin", "random_walk_1d")
                elf_class, machine = elf_machine(DEBS[arch])
                _, fields_found = readelf_header(program)
                found = (fields_found.get("Class"),
                         fields_found.get("Machine"))
                self.assertTrue(found == (elf_class, machine),
                                f"built for {found}, not {elf_class} "
                                f"{machine}")
                expect_abi(program, DEBS[arch])
                # armel's and armhf's programs need no libgcc_s.
                relations = deb822.PkgRelation.parse_relations(fields["Depends"])
                runtimes = {alternatives[0]["name"]
                            for alternatives in relations
                            if len(alternatives) == 1 and
                            (alternatives[0]["version"] or "-")[0] == ">="}
                self.assertTrue(len(runtimes) == len(relations) and
                                {"libc6", "libstdc++6"} <= runtimes <=
                                {"libc6", "libstdc++6", "libgcc-s1"},
                                f"Depends: {fields['Depends']}, not the "
                                f"runtimes libc6 and libstdc++6 (>= VERSION), "
                                f"and libgcc-s1 where it is needed, alone")
                expect_package_documents(root, release.debian_version)


def need_debian_tools(*tools):
    """Skips the case unless the tools are here, and the subordinate ids
    that their unshare modes map."""
    need("unshare", "newuidmap", "mmdebstrap", *tools)
    need_subordinate_ids()


def autopkgtest(release, deb, output, debian=OLDEST):
    """autopkgtest's status for the source package's tests on deb, in a
    fresh copy of a minimal root of the Debian release debian for this
    machine, from the roots' cache, as Debian's CI tests in one: the tests
    have there what their Depends bring, and no more; its report in the
    folder output."""
    with Namespace() as namespace, \
            root_tarball(namespace, debian_architecture(),
                         release=debian) as testbed, \
            unpacking.place() as unpack:
        result = subprocess.run(
            ["autopkgtest", "--setup-commands", "apt-get update",
             "--output-dir", output, release.path(release.dsc), deb, "--",
             "unshare", "--release", debian, "--tarball", testbed,
             "--prefix", f"{unpack}/root."],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            timeout=DEBIAN_TOOL_TIMEOUT)
    print(result.stdout[-3000:])
    return result.returncode


@after(MAKE)
class Debian(unittest.TestCase):
    """The source package, as Debian's own tools take it."""

    @release_only
    def test_source_package_unpacks_to_the_commit(self):
        """dpkg-source checks the .dsc's checksums and unpacks the source
        package to the commit's tree, file for file; its upstream tarball
        holds that tree without debian/, in one folder."""
        need("dpkg-source", "git")
        release = ReleaseFiles()
        with tempfile.TemporaryDirectory() as scratch:
            unpacked = os.path.join(scratch, "unpacked")
            run("dpkg-source", "--require-strong-checksums", "--extract",
                release.path(release.dsc), unpacked)
            committed = os.path.join(scratch, "committed")
            os.mkdir(committed)
            run("sh", "-c", 'git -C "$1" archive HEAD | tar -x -C "$2"',
                "archive", release.checkout, committed)
            # .pc/ is quilt's record of the patches applied: none.
            found = {name: digest for name, digest in
                     tree_digests(unpacked).items()
                     if name != ".pc" and not name.startswith(".pc/")}
            expected = tree_digests(committed)
            differing = sorted(name for name in {*found, *expected}
                               if found.get(name) != expected.get(name))
            self.assertTrue(not differing, f"the source package unpacks to "
                            f"another tree than the commit's: {differing}")
        top = f"{DEBIAN_PACKAGE}-{build().version}"
        with tarfile.open(release.path(release.orig)) as tarball:
            names = tarball.getnames()
        strays = sorted(name for name in names
                        if name != top and not name.startswith(top + "/")
                        or name.startswith(f"{top}/debian"))
        self.assertTrue(not strays and f"{top}/CMakeLists.txt" in names,
                        f"{release.orig} holds {strays or 'no CMakeLists'}")

    @after(MAKE_AGAIN)
    @release_only
    def test_source_package_has_gits_modes(self):
        """Each file of both makes' source package has the mode that git
        gives it, 0644, or 0755 for an executable, and each folder 0755,
        whatever the umask, git's tar.umask, or a tar that keeps an
        archive's modes, as root's does."""
        listing = run("git", "-C", ReleaseFiles().checkout, "ls-tree", "-r",
                      "-t", "HEAD").stdout.decode()
        modes = {}
        for line in listing.splitlines():
            info, path = line.split("\t", 1)
            kind = info.split()[0]
            if kind != "120000":
                modes[path] = 0o755 if kind in ("040000", "100755") else 0o644
        top = f"{DEBIAN_PACKAGE}-{build().version}"
        modes[top] = modes["debian"] = 0o755
        for copy in "ab":
            release = ReleaseFiles(copy)
            for name, prefix in ((release.orig, top + "/"),
                                 (release.debian_tarball, "")):
                with self.subTest(make=copy, file=name), \
                        tarfile.open(release.path(name)) as tarball:
                    wrong = [f"{member.name} {member.mode:o}"
                             for member in tarball.getmembers()
                             if not member.issym() and member.mode !=
                             modes.get(member.name.rstrip("/").removeprefix(
                                 prefix))]
                    self.assertTrue(not wrong, f"{name} gives other modes "
                                    f"than git's: {wrong[:10]}")

    @release_only
    def test_source_package_builds_and_tests_itself(self):
        """The release's native package build, by sbuild, ran the test
        suite as it built the package, which passed, and its log shows
        every hardening flag to blhc. The source package, unpacked with
        dpkg-source, builds with dpkg-buildpackage and the nocheck option
        and profile, then a second time in the same tree, source included,
        and runs no test."""
        need("dpkg-source", "dpkg-buildpackage", "dh", "blhc")
        release = ReleaseFiles()
        log = release.log(release.debs[debian_architecture()])
        with open(log, errors="replace") as file:
            tested = file.read()
        self.assertRegex(tested, r"\n100% tests passed, 0 tests failed "
                         r"out of [1-9]\d*\n", f"{log}: no tests ran")
        blhc = subprocess.run(["blhc", log], capture_output=True, text=True)
        self.assertEqual(blhc.returncode, 0,
                         f"blhc ({blhc.returncode}): {blhc.stdout}")
        with tempfile.TemporaryDirectory() as scratch:
            for name in (release.orig, release.debian_tarball, release.dsc):
                shutil.copy(release.path(name), scratch)
            tree = os.path.join(scratch, "source")
            run("dpkg-source", "--extract", release.dsc, tree, cwd=scratch)
            first = self.dpkg_buildpackage(tree, "-b", "-Pnocheck",
                                           options="nocheck")
            again = self.dpkg_buildpackage(tree, "-Pnocheck",
                                           options="nocheck")
            for output in (first, again):
                self.assertNotIn("Test project", output, "a nocheck build "
                                 "ran the tests")
                self.assertIn("-DBUILD_TESTING=OFF", output)
            for name in (release.dsc, release.debs[debian_architecture()]):
                self.assertTrue(os.path.exists(os.path.join(scratch, name)),
                                f"the second build made no {name}")

    @staticmethod
    def dpkg_buildpackage(tree, *arguments, options=""):
        """dpkg-buildpackage in tree, which must succeed; its output. It
        builds with as many jobs as this process may use CPUs, as the
        release's builds do."""
        jobs = len(os.sched_getaffinity(0))
        result = subprocess.run(
            ["dpkg-buildpackage", "-us", "-uc", *arguments], cwd=tree,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            env=dict(os.environ, DEB_BUILD_OPTIONS=f"noddebs parallel={jobs} "
                     f"{options}"), timeout=DEBIAN_TOOL_TIMEOUT)
        if result.returncode != 0:
            raise AssertionError(f"dpkg-buildpackage {' '.join(arguments)} "
                                 f"({result.returncode}): "
                                 f"{result.stdout[-5000:]}")
        return result.stdout

    def check_autopkgtest_passes(self, debian):
        need_debian_tools("autopkgtest", "autopkgtest-virt-unshare")
        release = ReleaseFiles()
        deb = release.path(release.debs[debian_architecture()])
        with tempfile.TemporaryDirectory() as scratch:
            status = autopkgtest(release, deb, os.path.join(scratch, "good"),
                                 debian)
        self.assertTrue(status == 0, f"autopkgtest failed ({status})")

    def check_autopkgtest_fails(self, fault):
        """autopkgtest on the release's package for this machine with the
        program of BROKEN_PROGRAMS[fault], which must fail."""
        need_debian_tools("autopkgtest", "autopkgtest-virt-unshare",
                          "dpkg-deb")
        release = ReleaseFiles()
        deb = release.path(release.debs[debian_architecture()])
        what, program = BROKEN_PROGRAMS[fault]
        with tempfile.TemporaryDirectory() as scratch:
            tree = os.path.join(scratch, "tree")
            run("dpkg-deb", "--raw-extract", deb, tree)
            with open(os.path.join(tree, "usr", "bin", "random_walk_1d"),
                      "w") as replaced:
                replaced.write(program)
            broken = os.path.join(scratch, os.path.basename(deb))
            run("dpkg-deb", "--root-owner-group", "--build", tree, broken)
            status = autopkgtest(release, broken,
                                 os.path.join(scratch, "report"))
            self.assertTrue(status == AUTOPKGTEST_FAILED,
                            f"autopkgtest's status is {status}, not "
                            f"{AUTOPKGTEST_FAILED}, for a program that "
                            f"{what}")


# autopkgtest's status when a test failed.
AUTOPKGTEST_FAILED = 4
# Programs that are not the walk, as the installed program: what each
# does, and its script.
BROKEN_PROGRAMS = {
    "draws_nothing": ("draws nothing", "#!/bin/sh\nexit 0\n"),
    "draws_another_walk": (
        "draws another walk, its dot always in column 1",
        "#!/bin/sh\nwhile :; do printf '\\r%41s\\r .' ''; sleep 0.1; "
        "done\n"),
}
add_cases(Debian, "check_autopkgtest_passes", {
    f"autopkgtest_passes_in_debian_{RELEASES[debian].split()[-1]}": (
        debian, f"The source package's tests pass on the release's package "
        f"for this machine, in a fresh minimal {RELEASES[debian]} root.")
    for debian in RELEASES})
add_cases(Debian, "check_autopkgtest_fails", {
    f"autopkgtest_fails_where_it_{fault}": (
        fault, f"The source package's tests fail, in a fresh minimal Debian "
        f"12 root, on the release's package for this machine with a program "
        f"that {what}.")
    for fault, (what, _) in BROKEN_PROGRAMS.items()})
class Roots(unittest.TestCase):
    """A root of each Debian release that each package is tested on, of
    the package's architecture, made before any package is there to
    install in it."""

    def check_root(self, tested_on):
        debian, arch = tested_on
        with Namespace({arch: DEBS[arch]["emulator"]}) as namespace:
            with root_tarball(namespace, arch, ROOT_PACKAGES,
                              debian) as tarball, \
                    tarfile.open(tarball) as root:
                names = set(root.getnames())
        for package in ("libc6", *ROOT_PACKAGES):
            record = f"./var/lib/dpkg/info/{package}:{arch}.list"
            if package != "libc6":
                record = f"./var/lib/dpkg/info/{package}.list"
            self.assertTrue(record in names, f"the {arch} root has no "
                            f"{record}")


add_cases(Roots, "check_root", {
    tested_on_name(debian, arch): (
        (debian, arch), f"A {RELEASES[debian]} {arch} root, with man-db, is "
        f"made once and kept: its C library is {arch}'s.")
    for debian, arch in TESTED_ON}, fixture=True)


# The signed apt repository that packaging/publish.sh makes of a release
# folder: its key's file there, for Signed-By, and the suite's index.
KEYRING_PACKAGE = "random-walk-1d-archive-keyring"
KEYRING = f"{KEYRING_PACKAGE}.gpg"
SUITE = os.path.join("dists", "stable")


def published_folder():
    """Where the release is published, a copy of its files made a signed
    apt repository: out/published/ in its checkout."""
    return os.path.join(release_checkout(), "out", "published")


def published_site():
    """The published copy of the release files, as a host serves it."""
    site = published_folder()
    if not os.path.isdir(site):
        raise Unavailable(f"nothing is published at {site}: the case or "
                          f"the job that publishes it skipped, or did not "
                          f"run")
    return site


def publish_with(folder, key):
    """packaging/publish.sh on folder, signing with key; what it printed,
    which must be a success."""
    need("gpg", "debsign", "apt-ftparchive")
    result = publish(folder, key.signing_env)
    if result.returncode != 0:
        raise AssertionError(f"publish.sh ({result.returncode}): "
                             f"{result.stdout[-3000:]}"
                             f"{result.stderr[-3000:]}")
    return result.stdout


def index_entries(path):
    """The paragraphs of the Packages or Sources index at path."""
    with open(path) as index:
        return list(deb822.Deb822.iter_paragraphs(index))


def gpgv(keyring, *files):
    """gpgv's status on files with keyring alone, and what it said."""
    need("gpgv")
    result = subprocess.run(["gpgv", "--keyring", keyring, *files],
                            capture_output=True, text=True)
    return result.returncode, result.stderr


@after(MAKE)
class Publish(unittest.TestCase):
    """The release files, published as a signed apt repository."""

    @sets_up
    @makes_the_release
    def test_publishes_the_release(self):
        """publish.sh, signing with the checks' key, on a copy of the
        release folder, as tests/checked_release.py sign runs it."""
        site = published_folder()
        shutil.rmtree(site, ignore_errors=True)
        shutil.copytree(ReleaseFiles().dist, site)
        with checks_key(os.path.dirname(site)) as key:
            print(publish_with(site, key))

    @after(PUBLISH)
    @release_only
    def test_is_a_signed_apt_repository(self):
        """publish.sh made the copy of the release folder an apt repository
        in Debian's layout, signed with the checks' key: InRelease,
        Release and Release.gpg, whose Packages of each architecture name
        its .deb where the release put it, and whose Sources name the
        source package; the release files stay as they were, but the
        .dsc, which is signed."""
        release = ReleaseFiles()
        site = published_site()
        keyring = os.path.join(site, KEYRING)
        for name in ("InRelease", "Release", "Release.gpg"):
            self.assertTrue(os.path.isfile(os.path.join(site, SUITE, name)),
                            f"no {SUITE}/{name}")
        status, said = gpgv(keyring, os.path.join(site, SUITE, "InRelease"))
        self.assertTrue(status == 0, f"InRelease: {said}")
        for arch, deb in release.debs.items():
            listed = index_entries(os.path.join(
                site, SUITE, "main", f"binary-{arch}", "Packages"))
            entries = [entry for entry in listed
                       if entry["Package"] == DEBIAN_PACKAGE]
            self.assertTrue([os.path.basename(entry["Filename"])
                             for entry in entries] == [deb],
                            f"binary-{arch}/Packages lists {listed}")
            self.assertEqual(sorted(entry["Package"] for entry in listed),
                             [DEBIAN_PACKAGE, KEYRING_PACKAGE])
            with open(os.path.join(site, entries[0]["Filename"]),
                      "rb") as package:
                self.assertTrue(hashlib.sha256(package.read()).hexdigest() ==
                                entries[0]["SHA256"],
                                f"{deb}'s SHA256 in the index is not its own")
        sources = index_entries(os.path.join(site, SUITE, "main", "source",
                                             "Sources"))
        self.assertTrue(len(sources) == 1 and all(
            name in sources[0].get("Checksums-Sha256", "")
            for name in (release.orig, release.debian_tarball, release.dsc)),
            f"Sources lists {sources}")
        for name in release.files:
            with open(os.path.join(site, name), "rb") as published, \
                    open(release.path(name), "rb") as made:
                same = published.read() == made.read()
            self.assertTrue(same == (name != release.dsc),
                            f"{name} is {'' if same else 'not '}as the "
                            f"release made it")
        # The .dsc signed as debsign signs it: clearsigned, over the
        # release's own.
        with tempfile.TemporaryDirectory() as scratch:
            body = os.path.join(scratch, "body")
            need("gpgv")
            run("gpgv", "--keyring", keyring, "--output", body,
                os.path.join(site, release.dsc))
            with open(body) as signed, open(release.path(release.dsc)) as dsc:
                self.assertEqual(signed.read().strip(), dsc.read().strip())

    @after(PUBLISH)
    @release_only
    def test_signatures_hold(self):
        """gpgv, with the key's file alone, accepts SHA256SUMS.asc, and the
        signature of every release file, and refuses SHA256SUMS.asc once
        SHA256SUMS has changed; sha256sum -c accepts the files."""
        release = ReleaseFiles()
        site = published_site()
        keyring = os.path.join(site, KEYRING)
        for name in [*release.files, "SHA256SUMS"]:
            status, said = gpgv(keyring, os.path.join(site, name + ".asc"),
                                os.path.join(site, name))
            self.assertTrue(status == 0, f"{name}.asc: {said}")
        run("sha256sum", "--check", "--strict", "SHA256SUMS", cwd=site)
        with tempfile.TemporaryDirectory() as scratch:
            changed = os.path.join(scratch, "SHA256SUMS")
            with open(os.path.join(site, "SHA256SUMS")) as sums:
                text = sums.read()
            with open(changed, "w") as sums:
                sums.write(text.replace(text[0], "0" if text[0] != "0"
                                        else "1", 1))
            status, said = gpgv(keyring, os.path.join(site,
                                                      "SHA256SUMS.asc"),
                                changed)
            self.assertTrue(status != 0, f"gpgv accepts a changed "
                            f"SHA256SUMS: {said}")
            self.assertIn("BAD signature", said)


@after(PUBLISH)
class Repository(unittest.TestCase):
    """apt, in a fresh root of Debian 12 or 13 of this machine's
    architecture with none of Debian's sources and the README's stanza,
    and the published repository, served over HTTP. Debian 13's apt checks
    signatures with sqv, Debian 12's with gpgv."""

    def native_root(self, namespace, debian=OLDEST):
        return cached_root(namespace, roots_folder(), debian_architecture(),
                           ROOT_PACKAGES, debian)

    @release_only
    def test_gives_the_source_package(self):
        """apt-get source --download-only gives the release's three source
        files, as the repository holds them."""
        need("chroot")
        release = ReleaseFiles()
        site = published_site()
        names = {release.orig, release.debian_tarball, release.dsc}
        with served(site) as url, Namespace() as namespace, \
                self.native_root(namespace) as root:
            use_repository(root, url, os.path.join(site, KEYRING))
            root.run("apt-get", "update")
            root.run("sh", "-c", "mkdir /root/source && cd /root/source && "
                     "apt-get source --download-only random-walk-1d")
            folder = os.path.join(root.path, "root", "source")
            self.assertEqual(set(os.listdir(folder)), names)
            for name in names:
                with open(os.path.join(folder, name), "rb") as fetched, \
                        open(os.path.join(site, name), "rb") as held:
                    self.assertTrue(fetched.read() == held.read(),
                                    f"apt-get source gave another {name}")

    def check_refuses(self, case):
        """apt, in a root of the Debian release debian, installs nothing
        from the repository with fault: "changed", a copy whose package for
        this machine has one byte changed; "another_key", the repository
        trusted with another key; and "unsigned", a copy without InRelease
        and Release.gpg."""
        fault, debian = case
        need("chroot")
        release = ReleaseFiles()
        deb = release.debs[debian_architecture()]
        with tempfile.TemporaryDirectory() as scratch, \
                Namespace() as namespace, \
                self.native_root(namespace, debian) as root:
            site = os.path.join(scratch, "site")
            shutil.copytree(published_site(), site)
            keyring = os.path.join(site, KEYRING)
            if fault == "changed":
                with open(os.path.join(site, deb), "r+b") as package:
                    package.seek(-100, os.SEEK_END)
                    byte = package.read(1)
                    package.seek(-1, os.SEEK_CUR)
                    package.write(bytes([byte[0] ^ 0x01]))
            elif fault == "another_key":
                with SigningKey(scratch) as other:
                    keyring = other.export(os.path.join(scratch, "other.gpg"))
            else:
                for name in ("InRelease", "Release.gpg"):
                    os.remove(os.path.join(site, SUITE, name))
            with served(site) as url:
                use_repository(root, url, keyring)
                _, updated = attempt(root, "apt-get", "update")
                status, said = attempt(root, "apt-get", "install", "-y",
                                       DEBIAN_PACKAGE)
            self.assertTrue(status != 0, f"apt-get install passed: "
                            f"{updated}{said}")
            self.assertTrue(installed_version(root) is None,
                            f"apt installed {DEBIAN_PACKAGE}")
        expected = {"changed": r"Hash Sum mismatch",
                    "another_key": r"NO_PUBKEY|not signed",
                    "unsigned": r"not signed|does not have a Release file"}
        self.assertRegex(updated + said, expected[fault])
        print(f"{fault}: {said.strip().splitlines()[-1]}")

    @release_only
    def test_upgrade_brings_a_new_revision(self):
        """A second release, of the same commit with a new Debian revision,
        made for this machine's target alone into the published folder and
        published there, reaches a root of Debian 12 and one of Debian 13
        that have the first through apt-get upgrade; the repository then
        holds the new release alone: no index lists the first, and an
        architecture with no package of the second has no index. (apt's
        upgrade is the same on every architecture.)"""
        need("chroot")
        need_release_tools()
        release = ReleaseFiles()
        top = os.path.join(build().build_dir, "release", "upgrade")
        shutil.rmtree(top, ignore_errors=True)
        site = os.path.join(top, "site")
        shutil.copytree(release.dist, site)
        checkout = os.path.join(top, "src")
        with checks_key(top) as key, served(site) as url, \
                Namespace() as namespace, \
                contextlib.ExitStack() as roots:
            # The oldest Debian release and the newest.
            oldstable, stable = (roots.enter_context(
                self.native_root(namespace, debian))
                for debian in (OLDEST, list(RELEASES)[-1]))
            clone(checkout, keys=[key])
            revision = revised_changelog(checkout)
            publish_with(site, key)
            for root in (oldstable, stable):
                use_repository(root, url, os.path.join(site, KEYRING))
                root.run("apt-get", "update")
                root.run("apt-get", "install", "-y", DEBIAN_PACKAGE)
                self.assertEqual(installed_version(root),
                                 release.debian_version)
            native = next(target["name"] for target in targets()
                          if target["deb"] == debian_architecture())
            # Its package is never compared: it runs no tests (nocheck).
            release_into(checkout, site, options=["--target", native],
                         environment={"DEB_BUILD_OPTIONS": "nocheck"})
            publish_with(site, key)
            for root in (oldstable, stable):
                root.run("apt-get", "update")
                root.run("apt-get", "upgrade", "-y")
                self.assertEqual(installed_version(root), revision)
                expect_first_frames(root.command("random_walk_1d"))
        left = sorted(name for name in os.listdir(site)
                      if release.debian_version in name)
        self.assertTrue(not left, f"the first release left {left}")
        for arch in DEBS:
            index = os.path.join(site, SUITE, "main", f"binary-{arch}")
            if arch != debian_architecture():
                self.assertFalse(os.path.exists(index), f"{index} is left")
                continue
            versions = [entry["Version"] for entry in index_entries(
                os.path.join(index, "Packages"))
                if entry["Package"] == DEBIAN_PACKAGE]
            self.assertEqual(versions, [revision])
        versions = [entry["Version"] for entry in index_entries(
            os.path.join(site, SUITE, "main", "source", "Sources"))]
        self.assertEqual(versions, [revision])
        print(f"apt-get upgrade: {release.debian_version} to {revision}")


class Rotation(unittest.TestCase):
    """A rotation of the repository's key, as the release checklist has it
    made."""

    @release_only
    def test_a_key_rotation_reaches_users(self):
        """Three releases, each from a fresh clone of the commit into a
        folder of its own, for this machine's target alone: the first's
        keyring holds key A, the second's A and B, the third's B alone;
        each is published there with its keyring's keys, and uploaded to
        the site in place of the last. A root of Debian 12 and one of 13
        that installed the keyring package from the first upgrade it to
        the second's, and then update from the third; a root that took
        the first's key file alone, A's, fails that update."""
        need("chroot")
        need_release_tools()
        top = os.path.join(build().build_dir, "release", "rotation")
        shutil.rmtree(top, ignore_errors=True)
        site = os.path.join(top, "site")
        os.makedirs(site)
        native = next(target["name"] for target in targets()
                      if target["deb"] == debian_architecture())
        with SigningKey(top) as a, SigningKey(top) as b, \
                served(site) as url, Namespace() as namespace, \
                contextlib.ExitStack() as roots:
            def root(debian):
                return roots.enter_context(cached_root(
                    namespace, roots_folder(), debian_architecture(),
                    release=debian))

            packaged = [root(debian) for debian in RELEASES]
            by_hand = [root(debian) for debian in RELEASES]
            steps = [(a,), (a, b), (b,)]
            versions = []
            for step, keys in enumerate(steps):
                checkout = os.path.join(top, f"src-{step}")
                clone(checkout, keys=keys)
                for _ in range(step + 1):
                    version = revised_changelog(checkout)
                versions.append(version)

            def make(step):
                # Its packages are never compared: they run no tests.
                release_into(os.path.join(top, f"src-{step}"),
                             os.path.join(top, f"dist-{step}"),
                             options=["--target", native],
                             environment={"DEB_BUILD_OPTIONS": "nocheck"})

            # Made side by side, and published one after the other.
            with concurrent.futures.ThreadPoolExecutor(len(steps)) as pool:
                list(pool.map(make, range(len(steps))))
            for step, (keys, version) in enumerate(zip(steps, versions)):
                dist = os.path.join(top, f"dist-{step}")
                with Signers(top, *keys) as signers:
                    result = publish(dist, signers.signing_env)
                self.assertEqual(result.returncode, 0, result.stderr)
                upload(dist, site)
                if step == 0:
                    for each in packaged + by_hand:
                        use_repository(each, url, os.path.join(site, KEYRING))
                    for each in packaged:
                        each.run("apt-get", "update")
                        each.run("apt-get", "install", "-y", KEYRING_PACKAGE,
                                 DEBIAN_PACKAGE)
                for each in packaged:
                    each.run("apt-get", "update")
                    each.run("apt-get", "upgrade", "-y")
                    self.assertEqual(installed_version(each, KEYRING_PACKAGE),
                                     version)
            self.assertEqual(len(set(versions)), 3, versions)
            for each in by_hand:
                update_refused_for_want_of(each, b.fingerprint)
        print(f"the keyring package went {' to '.join(versions)}")


def revised_changelog(checkout):
    """A new Debian revision of the top version in checkout's
    debian/changelog, by dch, by the top entry's maintainer, for its
    distribution, and the README's file names for it, committed, as the
    release checklist has it; its version."""
    need("dch", "dpkg-parsechangelog")

    def top(field):
        return run("dpkg-parsechangelog", "-l", path, "-S",
                   field).stdout.decode().strip()

    path = os.path.join(checkout, "debian", "changelog")
    first = top("Version")
    name, _, email = top("Maintainer").rpartition(" <")
    run("dch", "--changelog", path, "--increment", "--distribution",
        top("Distribution"), "--urgency", top("Urgency"),
        "Rebuilt, with nothing changed.", cwd=checkout,
        env=dict(os.environ, DEBFULLNAME=name, DEBEMAIL=email.rstrip(">")))
    version = top("Version")
    readme = os.path.join(checkout, "README.md")
    with open(readme) as file:
        text = file.read()
    with open(readme, "w") as file:
        file.write(re.sub(rf"({DEBIAN_PACKAGE}(-archive-keyring)?_)"
                          rf"{re.escape(first)}_", rf"\g<1>{version}_",
                          text))
    run("git", "-C", checkout, "-c", "user.name=check", "-c",
        "user.email=check@example.invalid", "commit", "--quiet", "-am",
        f"Debian revision {version}")
    return version


add_cases(Repository, "check_refuses", {
    f"refuses_{fault}_in_debian_{RELEASES[debian].split()[-1]}": (
        (fault, debian), f"apt installs nothing from {what}, in a fresh "
        f"{RELEASES[debian]} root of this machine's.")
    for debian in RELEASES
    for fault, what in [
        ("changed", "a copy of the repository whose package for this "
                    "machine has one byte changed"),
        ("another_key", "the repository trusted with another key"),
        ("unsigned", "a copy of the repository without InRelease and "
                     "Release.gpg")]})


@after(MAKE, PUBLISH)
class Installs(unittest.TestCase):
    """Each Debian package, installed with apt as its users install it,
    from the published repository, served over HTTP, in a fresh root of
    each Debian release that it is tested on, of its own architecture,
    with none of Debian's sources and the README's stanza."""

    def check_installs(self, tested_on):
        debian, arch = tested_on
        need("chroot", "dpkg-deb")
        release = ReleaseFiles()
        deb = release.debs[arch]
        folder = roots_folder()
        emulator = DEBS[arch]["emulator"]
        site = published_site()
        with served(site) as url, \
                Namespace({arch: emulator}) as namespace, \
                cached_root(namespace, folder, arch, ROOT_PACKAGES,
                            debian) as root:
            use_repository(root, url, os.path.join(site, KEYRING))
            before = root.files()
            root.run("apt-get", "update")
            root.run("apt-get", "install", "-y", DEBIAN_PACKAGE)
            status = root.run("dpkg-query", "-W",
                              "-f=${Architecture} ${db:Status-Abbrev} "
                              "${Version}", "random-walk-1d").stdout.decode()
            self.assertTrue(status.split() == [arch, "ii",
                                               release.debian_version],
                            f"after apt install: {status!r}")
            expect_first_frames(root.command("random_walk_1d"))
            # On QEMU's models of the oldest CPUs it is for, in the root,
            # with its libraries: QEMU's static build runs there.
            qemu = shutil.which(DEBS[arch]["emulator"] + "-static")
            self.assertTrue(qemu, f"no {DEBS[arch]['emulator']}-static")
            shutil.copy(qemu, os.path.join(root.path, "tmp", "qemu"))
            for cpu in cpus(DEBS[arch]):
                with self.subTest(cpu=cpu):
                    expect_first_frames(root.command(
                        "/tmp/qemu", "-cpu", cpu, "/usr/bin/random_walk_1d"))
            page = root.run("MANWIDTH=80", "man", "random_walk_1d")
            text = page.stdout.decode(errors="replace")
            self.assertTrue(re.search(r"^NAME\n\s+random_walk_1d +- +\w",
                                      text, re.MULTILINE),
                            f"man random_walk_1d shows {text[:300]!r}")
            root.run("apt", "remove", "-y", "random-walk-1d")
            left = subprocess.run(root.command(
                "dpkg-query", "-W", "-f=${db:Status-Abbrev}",
                "random-walk-1d"), capture_output=True, text=True)
            self.assertTrue(left.returncode != 0 or
                            left.stdout.startswith("un"),
                            f"after apt remove: {left.stdout!r}")
            added = sorted(root.files() - before)
            self.assertTrue(not added, f"apt remove left {added}")
        print(f"{deb}: installed in {RELEASES[debian]}, drew the walk, on "
              f"{cpus(DEBS[arch])} too, showed its manual page, and went "
              f"without a trace")


add_cases(Installs, "check_installs", {
    tested_on_name(debian, arch): (
        (debian, arch), f"The {arch} package installs with apt from the "
        f"published repository in a {RELEASES[debian]} {arch} root, with "
        f"the README's stanza and none of Debian's sources, draws the walk "
        f"there and on QEMU's model of the oldest CPU it is for, shows its "
        f"manual page, and apt remove leaves nothing of it.")
    for debian, arch in TESTED_ON},
    needs=lambda name: [f"release.Roots.{name}"])


if __name__ == "__main__":
    unittest.main()
