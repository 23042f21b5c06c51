#!/usr/bin/env python3
"""Checks of the release files that packaging/release.sh makes.

usage: release_test.py CASE BUILD_DIR SOURCE_DIR VERSION

Make and MakeAgain each copy the checkout's tracked files to a folder of
their own under BUILD_DIR/release and run the release script there, at
different times and different paths; the other cases check what the first
made, and Reproducible compares the two. Versions checks the checkout
alone. Exits 0 on success, 1 on failure and 77 when a tool the case needs
is missing.
"""

import csv
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile

from harness import (FIRST_POSITIONS, Failure, Program, Skip, expect,
                     expect_frames, need, run, run_case)

TARGETS_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                            "..", "cmake", "targets.tsv")


def targets():
    """The rows of the table of targets, each a dict by column."""
    with open(TARGETS_FILE, newline="") as table:
        return list(csv.DictReader(table, delimiter="\t"))


# What the release ships: each target with an archive name.
SHIPPED = [target for target in targets() if target["archive"] != "-"]
# The static Linux executables, by archive name: the ELF class and the
# machine as readelf names them, and the emulator each runs under here
# (the x86 ones run natively).
LINUX = {target["archive"]: tuple(target["machine"].split(" ", 1))
         for target in SHIPPED if target["archive"].startswith("linux-")}
QEMU = {target["archive"]: target["emulator"] for target in SHIPPED
        if target["emulator"].startswith("qemu-")}
# The Windows executables, by archive name: objdump's name for the file
# format, and Wine's loader for it.
WINDOWS = {target["archive"]: (target["machine"], target["emulator"])
           for target in SHIPPED if target["archive"].startswith("windows-")}
WINE_ARCH = {"pei-x86-64": "win64", "pei-i386": "win32"}
WINE_SERVER = "/usr/lib/wine/wineserver"
# DLLs that every Windows has.
WINDOWS_DLLS = {"kernel32.dll", "msvcrt.dll"}
# The compiler packages of the targets the release ships.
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


class Release:
    """The names of one version's release files, and where they are."""

    def __init__(self, build_dir, version, copy="a"):
        self.dist = os.path.join(build_dir, "release", copy, "dist")
        self.deb = f"random-walk-1d_{version}_amd64.deb"
        self.linux = {archive: f"random_walk_1d-{version}-{archive}"
                      for archive in LINUX}
        self.windows = {archive: f"random_walk_1d-{version}-{archive}"
                        for archive in WINDOWS}
        self.buildinfo = f"random_walk_1d-{version}.buildinfo"
        self.files = [self.deb,
                      *(top + ".tar.gz" for top in self.linux.values()),
                      *(top + ".zip" for top in self.windows.values()),
                      self.buildinfo]

    def path(self, name):
        path = os.path.join(self.dist, name)
        if not os.path.exists(path):
            raise Failure(f"no {name} in {self.dist}: did release.Make run?")
        return path


def clone(source_dir, checkout):
    """A clone of the checkout's last commit."""
    need("git")
    shutil.rmtree(checkout, ignore_errors=True)
    os.makedirs(os.path.dirname(checkout), exist_ok=True)
    run("git", "clone", "--quiet", "--no-hardlinks", source_dir, checkout)


def make_release(build_dir, source_dir, copy, folder):
    """Clones the checkout to a folder of its own and runs the release
    script there."""
    need("cmake", "cpack", "dpkg-buildflags", "zip", "dpkg-query")
    need(*compilers())
    top = os.path.join(build_dir, "release", copy)
    checkout = os.path.join(top, *folder)
    clone(source_dir, checkout)
    result = run("bash", os.path.join(checkout, "packaging", "release.sh"),
                 os.path.join(top, "dist"))
    print(result.stdout.decode(errors="replace"))


def check_Make(build_dir, source_dir, version):
    """The release script makes every release file."""
    make_release(build_dir, source_dir, "a", ["src"])
    release = Release(build_dir, version)
    for name in release.files + ["SHA256SUMS"]:
        release.path(name)


def check_MakeAgain(build_dir, source_dir, version):
    """The same, a second time, from a copy at another path."""
    make_release(build_dir, source_dir, "b", ["another", "place"])


def check_Reproducible(build_dir, source_dir, version):
    """Both makes gave the same files, bit for bit."""
    first, second = (Release(build_dir, version, copy) for copy in "ab")
    names = sorted(os.listdir(first.dist))
    expect(names == sorted(os.listdir(second.dist)),
           f"different files: {names} and {sorted(os.listdir(second.dist))}")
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
                 second.path(name)], capture_output=True, text=True).stdout
            print(f"diffoscope on {name}:\n" +
                  "\n".join(report.splitlines()[:300]))
    expect(not differing, f"not reproducible: {differing}")
    print(f"{len(names)} files, the same in both: {names}")


def check_RefusesChanges(build_dir, source_dir, version):
    """A checkout with a change to a tracked file makes no release: the
    script says so, and writes nothing."""
    top = os.path.join(build_dir, "release", "changed")
    checkout = os.path.join(top, "src")
    clone(source_dir, checkout)
    with open(os.path.join(checkout, "src", "walker.cpp"), "a") as source:
        source.write("// a change\n")
    dist = os.path.join(top, "dist")
    result = subprocess.run(
        ["bash", os.path.join(checkout, "packaging", "release.sh"), dist],
        capture_output=True, text=True)
    try:
        expect(result.returncode != 0, "the script made a release: "
               f"{result.stdout[-2000:]}")
        expect("src/walker.cpp" in result.stderr and "commit" in
               result.stderr, f"the script does not say why: "
               f"{result.stderr!r}")
        expect(not os.path.exists(dist) and
               not os.path.exists(os.path.join(checkout, "out")),
               "the script wrote files")
    finally:
        shutil.rmtree(top, ignore_errors=True)


def check_BuildInfo(build_dir, source_dir, version):
    """The .buildinfo names the commit, the time stored in the files and
    the installed version of every package that made them."""
    need("dpkg-query")
    release = Release(build_dir, version)
    with open(release.path(release.buildinfo)) as info:
        text = info.read()
    fields = dict(re.findall(r"^([\w-]+): ?(.*)$", text, re.MULTILINE))
    commit = run("git", "-C", source_dir, "rev-parse",
                 "HEAD").stdout.decode().strip()
    expect(fields.get("Commit") == commit,
           f"Commit: {fields.get('Commit')}, not {commit}")
    epoch = run("git", "-C", source_dir, "log", "-1",
                "--format=%ct").stdout.decode().strip()
    expect(fields.get("Source-Date-Epoch") == epoch,
           f"Source-Date-Epoch: {fields.get('Source-Date-Epoch')}, not "
           f"{epoch}")
    expect(fields.get("Version") == version, f"Version: {fields.get('Version')}")
    listed = dict(re.findall(r"^ (\S+) \(= (\S+)\),?$", text, re.MULTILINE))
    # The package of each compiler, linker and C library the builds used,
    # and the tools that packed the files.
    needed = {"cmake", "dpkg-dev", "zip", "gzip", "tar", "make"}
    cross_compilers = [compiler for compiler in compilers()
                       if compiler != "g++"]
    triplets = [compiler.split("-g++")[0] for compiler in cross_compilers]
    paths = [os.path.realpath(shutil.which(tool) or tool) for tool in
             ["g++", "ld", *cross_compilers,
              *(triplet + "-ld" for triplet in triplets)]]
    paths += ["/usr/include/stdio.h",
              *(f"/usr/{triplet}/include/stdio.h" for triplet in triplets)]
    for path in paths:
        owner = run("dpkg-query", "-S", path).stdout.decode()
        needed.add(owner.split(": ")[0])
    missing = sorted(needed - set(listed))
    expect(not missing, f"the .buildinfo leaves out {missing}")
    for package, listed_version in listed.items():
        installed = run("dpkg-query", "-W", "-f=${Version}",
                        package).stdout.decode()
        expect(installed == listed_version, f"{package} is {installed}, "
               f"the .buildinfo says {listed_version}")
    print(f"{len(listed)} packages, each as installed")


def check_Checksums(build_dir, source_dir, version):
    """SHA256SUMS covers every release file, and sha256sum -c agrees."""
    need("sha256sum")
    release = Release(build_dir, version)
    with open(release.path("SHA256SUMS")) as sums:
        lines = sums.read().splitlines()
    listed = [line.split("  ", 1)[1] for line in lines]
    expect(listed == release.files, f"SHA256SUMS lists {listed}")
    for line in lines:
        digest, name = line.split("  ", 1)
        with open(release.path(name), "rb") as data:
            expect(hashlib.sha256(data.read()).hexdigest() == digest,
                   f"wrong checksum for {name}")
    run("sha256sum", "--strict", "-c", "SHA256SUMS", cwd=release.dist)


def expect_same_as_source(data, source_dir, name, what):
    with open(os.path.join(source_dir, name), "rb") as source:
        expect(data == source.read(), f"{what} differs from {name}")


def check_Contents(build_dir, source_dir, version):
    """Each archive holds exactly its files under one top folder of its own
    name: the program, plain and executable, the manual page on Linux,
    README.md, LICENSE and the README's picture as they are in the
    source."""
    release = Release(build_dir, version)
    shared = {"README.md": "README.md", "LICENSE": "LICENSE",
              "doc/walk.svg": "doc/walk.svg"}
    for top in release.linux.values():
        with tarfile.open(release.path(top + ".tar.gz")) as archive:
            members = {member.name: member for member in archive}
            expected = {top: 0o755, f"{top}/doc": 0o755,
                        f"{top}/random_walk_1d": 0o755,
                        f"{top}/random_walk_1d.1": 0o644,
                        **{f"{top}/{name}": 0o644 for name in shared}}
            expect(sorted(members) == sorted(expected),
                   f"{top}.tar.gz holds {sorted(members)}")
            for name, mode in expected.items():
                member = members[name]
                expect((member.mode, member.uid, member.gid) == (mode, 0, 0),
                       f"{name}: mode {member.mode:o}, owner "
                       f"{member.uid}:{member.gid}")
            for name, source in {**shared, "random_walk_1d.1":
                                 "doc/random_walk_1d.1"}.items():
                expect_same_as_source(
                    archive.extractfile(f"{top}/{name}").read(), source_dir,
                    source, f"{top}/{name}")
    for top in release.windows.values():
        with zipfile.ZipFile(release.path(top + ".zip")) as archive:
            names = sorted(archive.namelist())
            expected = sorted([f"{top}/", f"{top}/doc/",
                               f"{top}/random_walk_1d.exe",
                               *(f"{top}/{name}" for name in shared)])
            expect(names == expected, f"{top}.zip holds {names}")
            for name, source in shared.items():
                expect_same_as_source(archive.read(f"{top}/{name}"),
                                      source_dir, source, f"{top}/{name}")


def check_ReadmeLinks(build_dir, source_dir, version):
    """Every relative link of the README resolves inside each archive."""
    with open(os.path.join(source_dir, "README.md")) as readme:
        links = re.findall(r"\]\(([^)#\s]+)\)", readme.read())
    local = [link for link in links if not re.match(r"\w+:", link)]
    expect(local, "the README links nothing: is the pattern wrong?")
    for archive, top, names in archive_names(Release(build_dir, version)):
        for link in local:
            expect(f"{top}/{link}" in names, f"{archive}: README.md links "
                   f"{link}, which the archive does not hold")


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


def static_executable(build_dir, version, arch, directory):
    """The arch archive's executable, taken out into directory; readelf
    must find it built for arch, naming no program interpreter and no
    shared library."""
    need("readelf")
    release = Release(build_dir, version)
    top = release.linux[arch]
    path = extract_from_tar(release.path(top + ".tar.gz"),
                            f"{top}/random_walk_1d", directory)
    elf_class, machine = LINUX[arch]
    header = run("readelf", "--file-header", "--program-headers",
                 "--dynamic", "--wide", path).stdout.decode()
    fields = dict(re.findall(r"^\s+(Class|Machine|Flags):\s+(.*)$", header,
                             re.MULTILINE))
    expect((fields.get("Class"), fields.get("Machine")) == (elf_class,
                                                             machine),
           f"built for {fields.get('Class')} {fields.get('Machine')}, not "
           f"{elf_class} {machine}")
    expect("INTERP" not in header, "it names a program interpreter")
    expect("(NEEDED)" not in header, "it needs shared libraries")
    if machine == "ARM":
        # Debian's armhf: ARMv7 with the hard-float calling convention.
        expect("hard-float" in fields.get("Flags", ""),
               f"not hard-float: {fields.get('Flags')}")
        attributes = run("readelf", "--arch-specific",
                         path).stdout.decode()
        expect(re.search(r"Tag_CPU_arch: v7\b", attributes),
               "not built for ARMv7")
    return path


def expect_first_frames(command, env=None):
    with Program(command, env=env) as program:
        expect_frames(FIRST_POSITIONS, program.read_frames(FIRST_POSITIONS))


def check_StaticAlone(build_dir, source_dir, version):
    """Each static executable draws the walk's first 30 frames with no file
    of the system's to load: the x86 ones natively, alone in an empty
    root; the others under QEMU, given an empty folder for libraries."""
    if os.geteuid() != 0:
        raise Skip("chroot needs root")
    need("readelf", *QEMU.values())
    for arch in LINUX:
        with tempfile.TemporaryDirectory() as root:
            binary = static_executable(build_dir, version, arch, root)
            try:
                if arch in QEMU:
                    empty = os.path.join(root, "empty")
                    os.mkdir(empty)
                    expect_first_frames([QEMU[arch], "-L", empty, binary])
                else:
                    expect(os.listdir(root) == ["random_walk_1d"],
                           "the root holds more")
                    expect_first_frames(["chroot", root, "/random_walk_1d"])
            except Failure as failure:
                raise Failure(f"{arch}: {failure}") from None
            print(f"{arch}: the first 30 frames")


def check_WindowsUnderWine(build_dir, source_dir, version):
    """Each .exe taken out of its zip is built for its machine, needs only
    DLLs that ship with Windows and, under Wine, draws the first 30
    frames."""
    release = Release(build_dir, version)
    wine_run = os.path.join(source_dir, "cmake", "wine-run.sh")
    for arch, (file_format, loader) in WINDOWS.items():
        wine_arch = WINE_ARCH[file_format]
        need("objdump")
        for tool in (loader, WINE_SERVER):
            if not os.access(tool, os.X_OK):
                raise Skip(f"{tool} is not installed")
        top = release.windows[arch]
        with zipfile.ZipFile(release.path(top + ".zip")) as archive:
            program = archive.read(f"{top}/random_walk_1d.exe")
        with tempfile.TemporaryDirectory() as scratch:
            exe = os.path.join(scratch, "random_walk_1d.exe")
            with open(exe, "wb") as out:
                out.write(program)
            headers = run("objdump", "--private-headers",
                          exe).stdout.decode()
            expect(f"file format {file_format}" in headers,
                   f"{arch}: not {file_format}")
            imports = {name.lower() for name in
                       re.findall(r"DLL Name: (\S+)", headers)}
            expect(imports and imports <= WINDOWS_DLLS,
                   f"{arch}: it needs {sorted(imports)}")
            wine = os.path.join(build_dir, "release", f"wine-{arch}")
            env = dict(os.environ, WINEPREFIX=os.path.join(wine, "prefix"),
                       TMPDIR=os.path.join(wine, "tmp"), WINEARCH=wine_arch,
                       WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
                       WINESERVER=WINE_SERVER)
            try:
                expect_first_frames(["sh", wine_run, loader, exe], env=env)
            except Failure as failure:
                raise Failure(f"{arch}: {failure}") from None
            finally:
                subprocess.run([WINE_SERVER, "-k"], env=env,
                               capture_output=True)
        print(f"{arch}: imports {sorted(imports)}; the first 30 frames")


def check_Lintian(build_dir, source_dir, version):
    """Debian's package checker reports no error and no warning."""
    need("lintian")
    release = Release(build_dir, version)
    # lintian leaves a file of its own in TMPDIR.
    with tempfile.TemporaryDirectory() as scratch:
        result = subprocess.run(["lintian", "--fail-on", "error,warning",
                                 "--display-info", release.path(release.deb)],
                                capture_output=True, text=True,
                                env=dict(os.environ, TMPDIR=scratch))
    print(result.stdout)
    tags = [line for line in result.stdout.splitlines()
            if re.match(r"[EW]: ", line)]
    expect(result.returncode == 0 and not tags,
           f"lintian ({result.returncode}): {tags or result.stderr}")


def check_Hardening(build_dir, source_dir, version):
    """The packaged program is a position independent executable with
    read-only relocations and immediate binding."""
    need("hardening-check", "dpkg-deb")
    release = Release(build_dir, version)
    with tempfile.TemporaryDirectory() as root:
        run("dpkg-deb", "-x", release.path(release.deb), root)
        result = subprocess.run(
            ["hardening-check", os.path.join(root, "usr/bin/random_walk_1d")],
            capture_output=True, text=True)
    print(result.stdout)
    report = dict(line.strip().split(": ", 1)
                  for line in result.stdout.splitlines()[1:] if ": " in line)
    for feature in ("Position Independent Executable",
                    "Read-only relocations", "Immediate binding"):
        expect(report.get(feature) == "yes",
               f"{feature}: {report.get(feature)}")


def check_Versions(build_dir, source_dir, version):
    """The manual page's header and the top entry of CHANGELOG.md name the
    version that the build names."""
    with open(os.path.join(source_dir, "doc", "random_walk_1d.1")) as page:
        header = next(line for line in page if line.startswith(".TH "))
    expect(f'"random_walk_1d {version}"' in header,
           f"the manual page's header is {header.strip()!r}")
    with open(os.path.join(source_dir, "CHANGELOG.md")) as changelog:
        entry = next(line for line in changelog if line.startswith("## "))
    expect(re.fullmatch(rf"## {re.escape(version)} - \d{{4}}-\d\d-\d\d\n",
                        entry),
           f"CHANGELOG.md's top entry is {entry.strip()!r}")


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    case, build_dir, source_dir, version = argv
    return run_case(globals(), case, os.path.abspath(build_dir),
                    os.path.abspath(source_dir), version)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
