#!/usr/bin/env python3
"""Checks of the installed program: the install tree, the manual page and
the Debian package.

usage: install_test.py CASE BUILD_DIR SOURCE_DIR

CASE is one of the check_* functions below, without its prefix. Exits 0 on
success, 1 on failure and 77 when a tool the case needs is missing.
"""

import gzip
import os
import re
import subprocess
import sys
import tarfile
import tempfile

from harness import (FIRST_POSITIONS, Program, expect, expect_frames, need,
                     run, run_case)

MAN_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OUTPUT", "EXIT STATUS",
                "ENVIRONMENT", "FILES", "EXAMPLES"]


def expect_runs(binary):
    """The installed binary starts and draws the walk's first frames."""
    expect(os.access(binary, os.X_OK), f"{binary} is not executable")
    with Program([binary]) as program:
        positions = FIRST_POSITIONS[:5]
        expect_frames(positions, program.read_frames(positions))


def check_Prefix(build_dir, source_dir):
    """cmake --install puts the program and its page under the prefix."""
    with tempfile.TemporaryDirectory() as prefix:
        run(os.environ.get("CMAKE", "cmake"), "--install", build_dir,
            "--prefix", prefix)
        expect_runs(os.path.join(prefix, "bin", "random_walk_1d"))
        page = os.path.join(prefix, "share", "man", "man1",
                            "random_walk_1d.1")
        expect(os.path.isfile(page), f"no manual page at {page}")
        with open(os.path.join(source_dir, "doc", "random_walk_1d.1"),
                  "rb") as source, open(page, "rb") as installed:
            expect(source.read() == installed.read(),
                   "the installed page differs from doc/random_walk_1d.1")


def check_ManPage(build_dir, source_dir):
    """The page renders without a warning and has every section."""
    need("man")
    page = os.path.join(source_dir, "doc", "random_walk_1d.1")
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
    result = run("man", "--warnings", "-E", "UTF-8", "-l", page, env=env)
    warnings = result.stderr.decode(errors="replace")
    expect(warnings == "", f"man warns: {warnings}")
    text = result.stdout.decode(errors="replace")
    headings = [line for line in text.splitlines()
                if line and not line[0].isspace()]
    for section in MAN_SECTIONS:
        expect(section in headings, f"no {section} section; headings: "
               f"{headings}")
    expect(re.search(r"^\s+random_walk_1d \S+ \w", text, re.MULTILINE),
           "NAME does not give the command and what it does")


def cpack(build_dir, config, scratch, *tools):
    """The command that packs with the build's CPack configuration CONFIG
    into scratch; skips unless cpack and the tools are installed."""
    command = os.environ.get("CPACK", "cpack")
    need(command, *tools)
    return [command, "-B", scratch, "--config",
            os.path.join(build_dir, config)]


def check_DebianPackage(build_dir, source_dir):
    """cpack makes one package, a Debian one, whose contents install and
    run."""
    with tempfile.TemporaryDirectory() as scratch:
        run(*cpack(build_dir, "CPackConfig.cmake", scratch, "dpkg-deb",
                   "dpkg-shlibdeps"))
        packages = [name for name in os.listdir(scratch)
                    if name != "_CPack_Packages"]
        expect(len(packages) == 1 and packages[0].endswith(".deb"),
               f"packages made: {packages}")
        package = os.path.join(scratch, packages[0])
        fields = {}
        for field in ("Package", "Version", "Architecture", "Maintainer",
                      "Depends", "Description"):
            value = run("dpkg-deb", "-f", package, field).stdout.decode()
            expect(value.strip(), f"the package has no {field} field")
            fields[field] = value
        expect(fields["Package"].strip() == "random-walk-1d",
               f"package name {fields['Package']!r}")
        summary, _, long_text = fields["Description"].partition("\n")
        expect(summary.strip() and long_text.strip(),
               "the description lacks a summary or a long text")
        expect("libc6" in fields["Depends"],
               f"Depends lacks libc6: {fields['Depends']!r}")
        root = os.path.join(scratch, "root")
        run("dpkg-deb", "-x", package, root)
        expect_runs(os.path.join(root, "usr", "bin", "random_walk_1d"))
        page = os.path.join(root, "usr", "share", "man", "man1",
                            "random_walk_1d.1.gz")
        expect(os.path.isfile(page), "the package holds no compressed "
               "manual page")
        with gzip.open(page) as packaged, open(os.path.join(
                source_dir, "doc", "random_walk_1d.1"), "rb") as source:
            expect(packaged.read() == source.read(),
                   "the packaged page differs from doc/random_walk_1d.1")
        docs = os.path.join(root, "usr", "share", "doc", "random-walk-1d")
        with open(os.path.join(docs, "copyright")) as copyright_file:
            copyright_text = copyright_file.read()
        expect(copyright_text.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/"
            "copyright-format/1.0/\n") and "\nLicense: Expat\n" in
            copyright_text, "the copyright file is not in Debian's format")
        with gzip.open(os.path.join(docs, "changelog.gz"), "rt") as log:
            top = log.readline()
        expect(top.startswith(f"random-walk-1d ({fields['Version'].strip()})"
                              " unstable;"),
               f"the changelog's top line is {top!r}")


def check_SourcePackage(build_dir, source_dir):
    """The source package holds the checkout's files and none of what
    builds and releases leave in it."""
    with tempfile.TemporaryDirectory() as scratch:
        run(*cpack(build_dir, "CPackSourceConfig.cmake", scratch))
        tarballs = [name for name in os.listdir(scratch)
                    if name.endswith(".tar.gz")]
        expect(len(tarballs) == 1, f"source packages made: {tarballs}")
        with tarfile.open(os.path.join(scratch, tarballs[0])) as tarball:
            names = tarball.getnames()
    top = {name.split("/")[1] for name in names if "/" in name}
    expect({"CMakeLists.txt", "src", "tests", "README.md"} <= top,
           f"the source package's top folder holds {sorted(top)}")
    stray = sorted({part for name in names for part in name.split("/")[1:2]
                    if part in ("build", "out", "dist", ".git") or
                    part.startswith("build-")})
    expect(not stray, f"the source package holds {stray}")
    expect(not any(name.endswith(".deb") or "__pycache__" in name
                   for name in names), "the source package holds packages "
           "or Python caches")


def check_CrossBuildMakesNoPackage(build_dir, source_dir):
    """A cross build makes no Debian package, and cpack says why."""
    with tempfile.TemporaryDirectory() as scratch:
        result = subprocess.run(
            cpack(build_dir, "CPackConfig.cmake", scratch),
            capture_output=True, text=True)
        made = [name for name in os.listdir(scratch)
                if name.endswith(".deb")]
    expect(result.returncode != 0 and not made,
           f"cpack made {made} (status {result.returncode})")
    expect("No Debian package: this is a cross build" in result.stderr +
           result.stdout, f"cpack does not say why: {result.stderr[-1000:]}")


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    case, build_dir, source_dir = argv
    return run_case(globals(), case, os.path.abspath(build_dir),
                    os.path.abspath(source_dir))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
