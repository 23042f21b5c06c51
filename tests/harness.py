"""What the Python tests share: what CMake says of the build under test and
which cases apply to it, the program's frame format, and the program
started as a child process.

The tests are unittest cases. ctest runs each one on its own and names,
in RANDOM_WALK_BUILD, the file in which CMake wrote what the tests know of
the build (tests/CMakeLists.txt). The helpers here report a fault as
unittest does, by raising AssertionError, and a missing tool as the
support code does, by raising walk_support.checks.Unavailable, which
the runner takes as a skip.
"""

import functools
import gzip
import hashlib
import importlib
import json
import os
import re
import select
import subprocess
import tempfile
import time
import unittest

from walk_support.checks import Unavailable
from walk_support.debian_root import RELEASES
from walk_support.closing import Closing
from walk_support.processes import end, start, unwind_on_signals

# The walker's columns for the first 30 frames of the walk.
FIRST_POSITIONS = [1, 0, 1, 2, 3, 4, 5, 4, 3, 2, 3, 2, 3, 4, 5,
                   6, 7, 8, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18]

WIPE_WIDTH = 41
FRAME_PAUSE = 0.1
# Generous: a cross build's emulator may take a while to start.
READ_TIMEOUT = 90.0


class Build:
    """The build under test, as CMake describes it."""

    def __init__(self, facts):
        # Not known yet when CMake lists the cases.
        self.program = facts.get("program")
        # What runs a program of the build here: a cross build's emulator,
        # or nothing.
        self.emulator = facts["emulator"]
        self.windows = facts["system"] == "Windows"
        self.cross = facts["cross"]
        self.build_dir = facts["build_dir"]
        self.source_dir = facts["source_dir"]
        self.version = facts["version"]
        self.release_tests = facts["release_tests"]
        self.cmake = facts["cmake"]
        # The checkouts that a release was made in, and made again in,
        # elsewhere, as the build was given them (RANDOM_WALK_RELEASE and
        # RANDOM_WALK_RELEASE_AGAIN), or None.
        self.release = facts.get("release") or None
        self.release_again = facts.get("release_again") or None

    @property
    def command(self):
        """The command that starts the program."""
        return [*self.emulator, self.program]

    @property
    def emulated(self):
        return bool(self.emulator)


def source_file(*parts):
    """A file of the checkout under test."""
    return os.path.join(build().source_dir, *parts)


# The table's reader, beside it: known before the build is, so that the
# cases can be made from the table when they are listed.
TARGETS_READER = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                              "..", "cmake", "targets.sh")


@functools.cache
def targets():
    """The rows of the table of machine targets, each a dict by column,
    as its reader gives them; a failure with the reader's message, which
    names the row, where it refuses the table."""
    result = subprocess.run(["bash", TARGETS_READER], capture_output=True,
                            text=True)
    if result.returncode != 0:
        raise AssertionError(result.stderr.strip())
    header, *rows = (line.split("\t") for line in result.stdout.splitlines())
    return [dict(zip(header, row)) for row in rows]


def field_items(field):
    """The items of a field that lists several, separated by ", ": a
    target's cpus, or its abi."""
    return [] if field == "-" else field.split(", ")


def tested_on():
    """Each Debian release that a Debian package is tested on, by
    codename, with the package's architecture, in the table's order: its
    row's debian column, of which the first release is the one it is
    built in."""
    return [(release, target["deb"]) for target in targets()
            if target["deb"] != "-"
            for release in field_items(target["debian"])]


def build_release(target):
    """The Debian release, by codename, whose build root builds target's
    package, the first of its debian column; None where it ships none."""
    return None if target["deb"] == "-" else field_items(target["debian"])[0]


def tested_on_name(debian, arch):
    """The name of a case, or of a CI job's row, for a package tested on
    a Debian release: debian_12_arm64."""
    return f"debian_{RELEASES[debian].split()[-1]}_{arch}"


def under_umask(umask):
    """A preexec_fn that gives the child process umask, or None."""
    return None if umask is None else functools.partial(os.umask, umask)


def tree_digests(folder):
    """Every path below folder, hidden ones too, to what is there:
    "folder", "-> TARGET" for a link, or for a file whether it may be
    run and the SHA-256 of its bytes."""
    found = {}
    for top, folders, names in os.walk(folder):
        for name in folders + names:
            path = os.path.join(top, name)
            if os.path.islink(path):
                what = f"-> {os.readlink(path)}"
            elif os.path.isdir(path):
                what = "folder"
            else:
                with open(path, "rb") as file:
                    what = (os.access(path, os.X_OK),
                            hashlib.sha256(file.read()).hexdigest())
            found[os.path.relpath(path, folder)] = what
    return found


# The Debian package's name.
DEBIAN_PACKAGE = "random-walk-1d"


PYTHON_DEBIAN = ("python-debian is not installed (Debian's python3-debian), "
                 "which reads Debian's formats")


class PythonDebian:
    """A module of python-debian, such as debian.deb822, imported where
    it is first used: where python-debian is not installed, that use
    raises Unavailable, naming it, and the case skips. So the cases that
    do not read Debian's formats run without it, and so does the
    package's own test (debian/tests), which imports this module in a
    root without it."""

    def __init__(self, name):
        self.name = name

    def __getattr__(self, attribute):
        try:
            module = importlib.import_module(self.name)
        except ImportError:
            raise Unavailable(PYTHON_DEBIAN) from None
        return getattr(module, attribute)


debian_changelog = PythonDebian("debian.changelog")


def debian_version():
    """The version of debian/changelog's top entry, and its upstream
    part; a failure where the entry is another package's."""
    with open(source_file("debian", "changelog")) as file:
        changelog = debian_changelog.Changelog(file, max_blocks=1)
    if changelog.package != DEBIAN_PACKAGE:
        raise AssertionError(f"debian/changelog's top entry is for "
                             f"{changelog.package}, not {DEBIAN_PACKAGE}")
    return str(changelog.version), changelog.upstream_version


def release_file_names(version, debian):
    """Every file that a release of version ships, with debian the Debian
    package's version, by kind: each target's Debian package and archive,
    as the table of targets has them, the source package and the
    build-info file, and the keyring package; SHA256SUMS lists them
    all."""
    debs = {target["deb"]: f"{DEBIAN_PACKAGE}_{debian}_{target['deb']}.deb"
            for target in targets() if target["deb"] != "-"}
    archives = {}
    for target in targets():
        archive = target["archive"]
        if archive != "-":
            ending = ".zip" if archive.startswith("windows-") else ".tar.gz"
            archives[archive] = f"random_walk_1d-{version}-{archive}{ending}"
    source = [f"{DEBIAN_PACKAGE}_{version}.orig.tar.gz",
              f"{DEBIAN_PACKAGE}_{debian}.debian.tar.xz",
              f"{DEBIAN_PACKAGE}_{debian}.dsc"]
    return {"debs": debs, "archives": archives, "source": source,
            "keyring": f"{DEBIAN_PACKAGE}-archive-keyring_{debian}_all.deb",
            "buildinfo": f"random_walk_1d-{version}.buildinfo"}


@functools.cache
def build():
    path = os.environ.get("RANDOM_WALK_BUILD")
    if not path:
        raise RuntimeError("RANDOM_WALK_BUILD is not set: run the tests with "
                           "ctest, which names the file that describes the "
                           "build")
    with open(path) as facts:
        return Build(json.load(facts))


def applies_when(condition, reason):
    """A case for the builds of which condition(build()) holds: ctest
    registers it for those alone, and run on another it skips, with
    reason."""
    def decorate(test):
        @functools.wraps(test)
        def run(*args, **kwargs):
            if not condition(build()):
                raise unittest.SkipTest(reason)
            return test(*args, **kwargs)
        run.applies_to = lambda facts: condition(Build(facts))
        return run
    return decorate


# Which cases apply to which build, from what CMake says of it.
def native_only(reason):
    """A case for builds whose programs run here without an emulator."""
    return applies_when(lambda build: not build.emulated, reason)


def host_only(reason):
    """A case for builds made for this machine, not cross-built."""
    return applies_when(lambda build: not build.cross, reason)


def cross_only(reason):
    return applies_when(lambda build: build.cross, reason)


def windows_only(reason):
    return applies_when(lambda build: build.windows, reason)


def off_windows(reason):
    return applies_when(lambda build: not build.windows, reason)


def house_tool(cls):
    """A class of checks of the house's own tools and files (publishing,
    the roots' cache, the namespaces, CI, the checkout's documents), which
    hold or fail whatever the program was built with: they apply to builds
    for this machine alone, and carry ctest's label house, which the test
    presets of every build but gcc-release leave out (CMakePresets.json),
    so that a CI run runs them once."""
    cls.applies_to = lambda facts: not Build(facts).cross
    cls.labels = ["house"]
    return cls


def release_only(test):
    """A check of the release files: for the release preset, which asks
    for them (RANDOM_WALK_RELEASE_TESTS), on a build for this machine, and
    which runs the cases of ctest's label release."""
    check = applies_when(
        lambda build: build.release_tests and not build.cross,
        "the release files are checked by the release preset: cmake "
        "--workflow --preset release")(test)
    check.labels = ["release"]
    return check


def makes_the_release(test):
    """A fixture of the release checks that makes what they read: for the
    release preset's build, as release_only, where it is given no release
    (RANDOM_WALK_RELEASE)."""
    check = applies_when(
        lambda build: build.release_tests and not build.cross and
        not build.release,
        "the release checks read the release given them")(test)
    check.labels = ["release"]
    return check


def sets_up(test):
    """Marks a case that makes what others take: a ctest fixture named as
    the case, which ctest runs before the cases that need it."""
    test.fixture = True
    return test


def after(*names):
    """Marks a case, or every case of a class, as one that takes what the
    cases of names (ctest names) make: ctest runs it after them, and not
    where one of them failed. Where one of them skipped, the case finds
    what it makes missing, and skips too."""
    def mark(target):
        target.after = [*target.__dict__.get("after", []), *names]
        return target
    return mark


def add_cases(cls, check, cases, fixture=False, needs=None):
    """Adds to cls a release check test_NAME for each NAME: (ARGUMENT,
    DOC) of cases, which calls cls's method check with ARGUMENT, and whose
    docstring is DOC; each sets up a fixture if fixture says so, and
    needs the fixtures that needs(NAME) gives, if given."""
    for name, (argument, doc) in cases.items():
        def test(self, argument=argument):
            getattr(self, check)(argument)
        test.__doc__ = doc
        test = release_only(test)
        if fixture:
            test = sets_up(test)
        if needs:
            test = after(*needs(name))(test)
        setattr(cls, f"test_{name}", test)


def frame(position):
    return b"\r" + b" " * WIPE_WIDTH + b"\r" + b" " * position + b"."


def frames(positions):
    return b"".join(frame(p) for p in positions)


def describe(data):
    """A short, readable form of a byte stream for failure messages."""
    text = repr(data)
    return text if len(text) < 400 else text[:200] + " ... " + text[-200:]


def read_until(fd, wanted, timeout=READ_TIMEOUT):
    """Reads from fd until wanted(data), the count of bytes still wanted
    after data, is 0, waiting at most timeout seconds in all; never more
    than that count at a time."""
    data = bytearray()
    deadline = time.monotonic() + timeout
    while (count := wanted(data)) > 0:
        left = deadline - time.monotonic()
        ready, _, _ = select.select([fd], [], [], max(left, 0))
        if not ready:
            raise AssertionError(f"timed out after {len(data)} bytes, "
                                 f"{count} more wanted: "
                                 f"{describe(bytes(data))}")
        chunk = os.read(fd, count)
        if not chunk:
            raise AssertionError(f"stdout closed after {len(data)} bytes, "
                                 f"{count} more wanted: "
                                 f"{describe(bytes(data))}")
        data += chunk
    return bytes(data)


def read_exactly(fd, size, timeout=READ_TIMEOUT):
    """Reads exactly size bytes from fd, waiting at most timeout seconds."""
    return read_until(fd, lambda data: size - len(data), timeout)


def read_waiting(fd):
    """Everything that is in fd now, without waiting for more."""
    data = bytearray()
    while select.select([fd], [], [], 0)[0]:
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        data += chunk
    return bytes(data)


def read_to_end(fd, timeout=READ_TIMEOUT):
    """Everything until the writers close fd."""
    data = bytearray()
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if not select.select([fd], [], [], max(left, 0))[0]:
            raise AssertionError(f"stdout still open after {timeout} s")
        chunk = os.read(fd, 65536)
        if not chunk:
            return bytes(data)
        data += chunk


FRAME_START = b"\r" + b" " * WIPE_WIDTH + b"\r"
FRAME_PATTERN = re.compile(re.escape(FRAME_START) + rb"( *)\.")
# What is left of a frame cut short after its first byte or more.
TORN_TAIL = re.compile(rb"\r( {0,%d}| {%d}\r *)\Z" % (WIPE_WIDTH, WIPE_WIDTH))


def columns_of(stream, torn_ends=False):
    """The dot's column in each frame of a stream of whole frames, or a
    failure naming the first bytes that are no frame. With torn_ends, the
    stream may start and end in the middle of a frame, and those pieces
    are left out."""
    at = 0
    if torn_ends:
        at = stream.find(FRAME_START)
        if at < 0:
            return []
    columns = []
    while at < len(stream):
        match = FRAME_PATTERN.match(stream, at)
        if not match:
            if torn_ends and TORN_TAIL.match(stream, at):
                break
            raise AssertionError(f"no whole frame at byte {at}: "
                                 f"{describe(stream[at:at + 100])}")
        columns.append(len(match.group(1)))
        at = match.end()
    return columns


class Program(Closing):
    """The program, started with stdout on a pipe unless told otherwise,
    in a session of its own, with the default action for every signal but
    those named in ignore (whatever ran the tests may have ignored one),
    and ended with the case, however the case ends."""

    def __init__(self, command, args=(), env=None, stdout=subprocess.PIPE,
                 stdin=subprocess.DEVNULL, preexec_fn=None, ignore=()):
        self.process = None
        self.stderr = tempfile.TemporaryFile()
        with self.opening():
            self.process = start(list(command) + list(args), stdin=stdin,
                                 stdout=stdout, stderr=self.stderr, env=env,
                                 preexec_fn=preexec_fn, ignore=ignore)

    def close(self):
        """Kills the program's whole process group and reaps it."""
        if self.process:
            end(self.process)
        self.stderr.close()

    end = close

    def read(self, size, timeout=READ_TIMEOUT):
        """Reads exactly size bytes of the program's stdout."""
        return read_exactly(self.process.stdout.fileno(), size, timeout)

    def read_frames(self, positions):
        return self.read(len(frames(positions)))

    def stderr_text(self):
        # pread: the program writes at the file's offset, which it shares
        # with this file object, so a seek here would make it write over
        # what it wrote before.
        fd = self.stderr.fileno()
        return os.pread(fd, os.fstat(fd).st_size, 0)

    def alive(self):
        return self.process.poll() is None


def expect_frames(expected_positions, actual):
    expected = frames(expected_positions)
    if actual == expected:
        return
    for index, position in enumerate(expected_positions):
        start = len(frames(expected_positions[:index]))
        got = actual[start:start + len(frame(position))]
        if got != frame(position):
            raise AssertionError(f"frame {index + 1} (column {position}) "
                                 f"differs: got {describe(got)}")
    raise AssertionError("stream differs")


@functools.cache
def path_with_fake(folder, name, script):
    """PATH as it is, after folder, which is made to hold the program name
    as a shell script of script. The script takes the place of one there
    whole, so that cases side by side that make the same fake while others
    run it never run one half written."""
    os.makedirs(folder, exist_ok=True)
    with tempfile.NamedTemporaryFile("w", dir=folder, prefix=f".{name}.",
                                     delete=False) as fake:
        fake.write(f"#!/bin/sh\n{script}\n")
    os.chmod(fake.name, 0o755)
    os.replace(fake.name, os.path.join(folder, name))
    return f"{folder}:{os.environ['PATH']}"


def expect_package_documents(root, version):
    """The unpacked package in root holds the manual page compressed, the
    copyright file as debian/copyright, CHANGELOG.md as the upstream
    changelog and a Debian changelog whose top entry is version's."""
    for name, source in {
            "man/man1/random_walk_1d.1.gz": "doc/random_walk_1d.1",
            "doc/random-walk-1d/copyright": "debian/copyright",
            "doc/random-walk-1d/changelog.gz": "CHANGELOG.md"}.items():
        path = os.path.join(root, "usr", "share", name)
        if not os.path.isfile(path):
            raise AssertionError(f"the package holds no /usr/share/{name}")
        opener = gzip.open if name.endswith(".gz") else open
        with opener(path, "rb") as packaged, \
                open(source_file(source), "rb") as original:
            if packaged.read() != original.read():
                raise AssertionError(f"the package's /usr/share/{name} "
                                     f"differs from {source}")
    with gzip.open(os.path.join(root, "usr", "share", "doc", "random-walk-1d",
                                "changelog.Debian.gz"), "rt") as log:
        top = debian_changelog.Changelog(log, max_blocks=1)
    if (top.package, str(top.version)) != (DEBIAN_PACKAGE, version):
        raise AssertionError(f"the Debian changelog's top entry is "
                             f"{top.package} {top.version}, not "
                             f"{DEBIAN_PACKAGE} {version}")


class Janitor:
    """Cleans up what a case leaves outside its own process tree, even if
    the case is killed: a helper of its own session (so that nothing that
    ends the case's processes reaches it) waits for this process to say
    it is done. If the pipe closes first, this process died, and the
    helper runs the command and removes the folder itself."""

    SCRIPT = ('read -r word; [ "$word" = done ] && exit; folder=$1; shift; '
              '"$@" </dev/null >/dev/null 2>&1; rm -rf "$folder"')

    def __init__(self, folder, command):
        reader, self.writer = os.pipe()
        try:
            # setsid -f forks, so the helper is no child of this process.
            subprocess.run(["setsid", "-f", "sh", "-c", self.SCRIPT,
                            "janitor", folder, *command], stdin=reader,
                           stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True)
        finally:
            os.close(reader)

    def done(self):
        """Tells the helper that the case has cleaned up after itself."""
        if self.writer is not None:
            os.write(self.writer, b"done\n")
            os.close(self.writer)
            self.writer = None


# SIGTERM and SIGHUP stop a case as Ctrl-C does, so that it unwinds and
# cleans up on its way out.
unwind_on_signals()
