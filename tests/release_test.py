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

import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import zipfile

from harness import (FIRST_POSITIONS, Failure, Program, Skip, expect,
                     expect_frames, need, run, run_case)

WINE_LOADER = "/usr/lib/wine/wine64"
WINE_SERVER = "/usr/lib/wine/wineserver"
# DLLs that every 64-bit Windows has.
WINDOWS_DLLS = {"kernel32.dll", "msvcrt.dll"}
ELF_MACHINES = {"x86_64": 62, "aarch64": 183}
PT_INTERP = 3


class Release:
    """The names of one version's release files, and where they are."""

    def __init__(self, build_dir, version, copy="a"):
        self.dist = os.path.join(build_dir, "release", copy, "dist")
        self.deb = f"random-walk-1d_{version}_amd64.deb"
        self.linux = {arch: f"random_walk_1d-{version}-linux-{arch}"
                      for arch in ELF_MACHINES}
        self.windows = f"random_walk_1d-{version}-windows-x86_64"
        self.files = [self.deb, *(top + ".tar.gz"
                                  for top in self.linux.values()),
                      self.windows + ".zip"]

    def path(self, name):
        path = os.path.join(self.dist, name)
        if not os.path.exists(path):
            raise Failure(f"no {name} in {self.dist}: did release.Make run?")
        return path


def make_release(build_dir, source_dir, copy, folder):
    """Copies the checkout's tracked files, as they are in its work tree,
    to a folder of its own and runs the release script there."""
    need("git", "cmake", "cpack", "dpkg-buildflags", "aarch64-linux-gnu-g++",
         "x86_64-w64-mingw32-g++-posix", "zip")
    top = os.path.join(build_dir, "release", copy)
    shutil.rmtree(top, ignore_errors=True)
    checkout = os.path.join(top, *folder)
    tracked = run("git", "-C", source_dir, "ls-files", "-z").stdout
    for name in tracked.decode().split("\0"):
        if name and os.path.isfile(os.path.join(source_dir, name)):
            os.makedirs(os.path.dirname(os.path.join(checkout, name)),
                        exist_ok=True)
            shutil.copy2(os.path.join(source_dir, name),
                         os.path.join(checkout, name))
    # The copy has no history: the date the release stores is the
    # checkout's last commit's, as the script takes it in a checkout.
    epoch = run("git", "-C", source_dir, "log", "-1",
                "--format=%ct").stdout.decode().strip()
    env = dict(os.environ, SOURCE_DATE_EPOCH=epoch)
    result = run("bash", os.path.join(checkout, "packaging", "release.sh"),
                 os.path.join(top, "dist"), env=env)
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


def check_Checksums(build_dir, source_dir, version):
    """SHA256SUMS covers the four release files, and sha256sum -c agrees."""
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
    README.md and LICENSE as they are in the source."""
    release = Release(build_dir, version)
    for arch, top in release.linux.items():
        with tarfile.open(release.path(top + ".tar.gz")) as archive:
            members = {member.name: member for member in archive}
            expected = {top: 0o755, f"{top}/random_walk_1d": 0o755,
                        f"{top}/random_walk_1d.1": 0o644,
                        f"{top}/README.md": 0o644, f"{top}/LICENSE": 0o644}
            expect(sorted(members) == sorted(expected),
                   f"{top}.tar.gz holds {sorted(members)}")
            for name, mode in expected.items():
                member = members[name]
                expect((member.mode, member.uid, member.gid) == (mode, 0, 0),
                       f"{name}: mode {member.mode:o}, owner "
                       f"{member.uid}:{member.gid}")
            for name, source in (("README.md", "README.md"),
                                 ("LICENSE", "LICENSE"),
                                 ("random_walk_1d.1", "doc/random_walk_1d.1")):
                expect_same_as_source(
                    archive.extractfile(f"{top}/{name}").read(), source_dir,
                    source, f"{top}/{name}")
    top = release.windows
    with zipfile.ZipFile(release.path(top + ".zip")) as archive:
        names = sorted(archive.namelist())
        expected = sorted([f"{top}/", f"{top}/random_walk_1d.exe",
                           f"{top}/README.md", f"{top}/LICENSE"])
        expect(names == expected, f"{top}.zip holds {names}")
        for name in ("README.md", "LICENSE"):
            expect_same_as_source(archive.read(f"{top}/{name}"), source_dir,
                                  name, f"{top}/{name}")
        expect(archive.read(f"{top}/random_walk_1d.exe")[:2] == b"MZ",
               "random_walk_1d.exe is no Windows program")


def extract_from_tar(archive_path, member, directory):
    with tarfile.open(archive_path) as archive:
        data = archive.extractfile(member).read()
    path = os.path.join(directory, os.path.basename(member))
    with open(path, "wb") as out:
        out.write(data)
    os.chmod(path, 0o755)
    return path


def elf_interpreter_and_machine(path):
    """Whether an ELF file names a program interpreter, and its machine."""
    with open(path, "rb") as elf:
        header = elf.read(64)
        expect(header[:4] == b"\x7fELF" and header[4] == 2,
               f"{path} is no 64-bit ELF file")
        machine = struct.unpack_from("<H", header, 18)[0]
        phoff = struct.unpack_from("<Q", header, 32)[0]
        phentsize, phnum = struct.unpack_from("<HH", header, 54)
        elf.seek(phoff)
        table = elf.read(phentsize * phnum)
    kinds = [struct.unpack_from("<I", table, i * phentsize)[0]
             for i in range(phnum)]
    return PT_INTERP in kinds, machine


def static_executable(build_dir, version, arch, directory):
    """The arch archive's executable, taken out into directory; it must be
    built for arch and name no program interpreter."""
    release = Release(build_dir, version)
    top = release.linux[arch]
    path = extract_from_tar(release.path(top + ".tar.gz"),
                            f"{top}/random_walk_1d", directory)
    has_interpreter, machine = elf_interpreter_and_machine(path)
    expect(machine == ELF_MACHINES[arch],
           f"built for ELF machine {machine}, not {arch}")
    expect(not has_interpreter, "it names a program interpreter")
    return path


def expect_first_frames(command, env=None):
    with Program(command, env=env) as program:
        expect_frames(FIRST_POSITIONS, program.read_frames(FIRST_POSITIONS))


def check_StaticAlone(build_dir, source_dir, version):
    """The x86-64 executable has no program interpreter, and alone in an
    empty root it draws the walk's first 30 frames."""
    if os.geteuid() != 0:
        raise Skip("chroot needs root")
    with tempfile.TemporaryDirectory() as root:
        static_executable(build_dir, version, "x86_64", root)
        expect(os.listdir(root) == ["random_walk_1d"], "the root holds more")
        expect_first_frames(["chroot", root, "/random_walk_1d"])


def check_Arm64UnderQemu(build_dir, source_dir, version):
    """The ARM64 executable has no program interpreter and, run under
    qemu-aarch64 with no ARM64 library to find, draws the first 30
    frames."""
    need("qemu-aarch64")
    with tempfile.TemporaryDirectory() as scratch:
        binary = static_executable(build_dir, version, "aarch64", scratch)
        empty = os.path.join(scratch, "empty")
        os.mkdir(empty)
        expect_first_frames(["qemu-aarch64", "-L", empty, binary])


def pe_imports(data):
    """The DLLs a PE32+ program imports, from its import directory."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    expect(data[pe:pe + 4] == b"PE\0\0", "no PE header")
    sections_count = struct.unpack_from("<H", data, pe + 6)[0]
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    expect(struct.unpack_from("<H", data, optional)[0] == 0x20B,
           "not a 64-bit program")
    import_rva = struct.unpack_from("<I", data, optional + 112 + 8)[0]
    sections = []
    for index in range(sections_count):
        at = optional + optional_size + 40 * index
        size, rva, _, raw = struct.unpack_from("<IIII", data, at + 8)
        sections.append((rva, size, raw))

    def offset(address):
        for rva, size, raw in sections:
            if rva <= address < rva + size:
                return address - rva + raw
        raise Failure(f"address {address:#x} is in no section")

    names = []
    entry = offset(import_rva)
    while True:
        name_rva = struct.unpack_from("<I", data, entry + 12)[0]
        if name_rva == 0:
            return names
        start = offset(name_rva)
        names.append(data[start:data.index(b"\0", start)].decode())
        entry += 20


def check_WindowsUnderWine(build_dir, source_dir, version):
    """The .exe taken out of the zip needs only DLLs that ship with Windows
    and, under Wine, draws the first 30 frames."""
    for tool in (WINE_LOADER, WINE_SERVER):
        if not os.access(tool, os.X_OK):
            raise Skip(f"{tool} is not installed")
    release = Release(build_dir, version)
    top = release.windows
    with zipfile.ZipFile(release.path(top + ".zip")) as archive:
        program = archive.read(f"{top}/random_walk_1d.exe")
    imports = {name.lower() for name in pe_imports(program)}
    expect(imports <= WINDOWS_DLLS, f"it needs {sorted(imports)}")
    with tempfile.TemporaryDirectory() as scratch:
        exe = os.path.join(scratch, "random_walk_1d.exe")
        with open(exe, "wb") as out:
            out.write(program)
        env = dict(os.environ, WINEPREFIX=os.path.join(build_dir, "release",
                                                       "wine-prefix"),
                   WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        # One server for the run, apart from the program's output.
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL, env=env)
        os.makedirs(env["WINEPREFIX"], exist_ok=True)
        subprocess.run([WINE_SERVER, "-p"], check=True, **quiet)
        try:
            subprocess.run([WINE_LOADER, "wineboot"], check=True, **quiet)
            expect_first_frames([WINE_LOADER, exe], env=env)
        finally:
            subprocess.run([WINE_SERVER, "-k"], **quiet)
    print(f"imports {sorted(imports)}")


def check_Lintian(build_dir, source_dir, version):
    """Debian's package checker reports no error and no warning."""
    need("lintian")
    release = Release(build_dir, version)
    result = subprocess.run(["lintian", "--fail-on", "error,warning",
                             "--display-info", release.path(release.deb)],
                            capture_output=True, text=True)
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
