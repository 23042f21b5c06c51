"""Checks of the installed program: the install tree, the manual page and
the Debian package that cpack makes.
"""

import gzip
import os
import re
import subprocess
import tarfile
import tempfile
import unittest

from harness import (FIRST_POSITIONS, Program, build, cross_only,
                     debian_architecture, expect_frames, host_only, need, run,
                     source_file)

MAN_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OUTPUT", "EXIT STATUS",
                "ENVIRONMENT", "FILES", "EXAMPLES"]

# What is installed and packed is checked in a build for this machine.
HOST = host_only("installed and packed in a build for this machine")


def expect_runs(binary):
    """The installed binary starts and draws the walk's first frames."""
    if not os.access(binary, os.X_OK):
        raise AssertionError(f"{binary} is not executable")
    with Program([binary]) as program:
        positions = FIRST_POSITIONS[:5]
        expect_frames(positions, program.read_frames(positions))


def cpack(config, scratch, *tools):
    """The command that packs with the build's CPack configuration CONFIG
    into scratch; skips unless cpack and the tools are installed."""
    need(build().cpack, *tools)
    return [build().cpack, "-B", scratch, "--config",
            os.path.join(build().build_dir, config)]


class Install(unittest.TestCase):
    """The program installed under a prefix, and its manual page."""

    @HOST
    def test_prefix_holds_the_program_and_its_page(self):
        """cmake --install puts the program and its page under the
        prefix."""
        with tempfile.TemporaryDirectory() as prefix:
            run(build().cmake, "--install", build().build_dir, "--prefix",
                prefix)
            expect_runs(os.path.join(prefix, "bin", "random_walk_1d"))
            page = os.path.join(prefix, "share", "man", "man1",
                                "random_walk_1d.1")
            self.assertTrue(os.path.isfile(page), f"no manual page at {page}")
            with open(source_file("doc", "random_walk_1d.1"),
                      "rb") as source, open(page, "rb") as installed:
                self.assertTrue(source.read() == installed.read(),
                                "the installed page differs from "
                                "doc/random_walk_1d.1")

    @HOST
    def test_manual_page_renders(self):
        """The page renders without a warning and has every section."""
        need("man")
        page = source_file("doc", "random_walk_1d.1")
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
        result = run("man", "--warnings", "-E", "UTF-8", "-l", page, env=env)
        warnings = result.stderr.decode(errors="replace")
        self.assertTrue(warnings == "", f"man warns: {warnings}")
        text = result.stdout.decode(errors="replace")
        headings = [line for line in text.splitlines()
                    if line and not line[0].isspace()]
        for section in MAN_SECTIONS:
            self.assertTrue(section in headings, f"no {section} section; "
                            f"headings: {headings}")
        self.assertTrue(re.search(r"^\s+random_walk_1d \S+ \w", text,
                                  re.MULTILINE),
                        "NAME does not give the command and what it does")


class Package(unittest.TestCase):
    """The packages that cpack makes."""

    @HOST
    def test_debian_package_installs_and_runs(self):
        """cpack makes one package, a Debian one, whose contents install and
        run."""
        with tempfile.TemporaryDirectory() as scratch:
            # CPack's Debian generator asks file what each packed file is.
            run(*cpack("CPackConfig.cmake", scratch, "dpkg-deb",
                       "dpkg-shlibdeps", "file"))
            packages = [name for name in os.listdir(scratch)
                        if name != "_CPack_Packages"]
            self.assertTrue(len(packages) == 1 and
                            packages[0].endswith(".deb"),
                            f"packages made: {packages}")
            package = os.path.join(scratch, packages[0])
            fields = {}
            for field in ("Package", "Version", "Architecture", "Maintainer",
                          "Depends", "Description"):
                value = run("dpkg-deb", "-f", package, field).stdout.decode()
                self.assertTrue(value.strip(),
                                f"the package has no {field} field")
                fields[field] = value
            self.assertTrue(fields["Package"].strip() == "random-walk-1d",
                            f"package name {fields['Package']!r}")
            summary, _, long_text = fields["Description"].partition("\n")
            self.assertTrue(summary.strip() and long_text.strip(),
                            "the description lacks a summary or a long text")
            self.assertTrue("libc6" in fields["Depends"],
                            f"Depends lacks libc6: {fields['Depends']!r}")
            root = os.path.join(scratch, "root")
            run("dpkg-deb", "-x", package, root)
            expect_runs(os.path.join(root, "usr", "bin", "random_walk_1d"))
            page = os.path.join(root, "usr", "share", "man", "man1",
                                "random_walk_1d.1.gz")
            self.assertTrue(os.path.isfile(page), "the package holds no "
                            "compressed manual page")
            with gzip.open(page) as packaged, open(source_file(
                    "doc", "random_walk_1d.1"), "rb") as source:
                self.assertTrue(packaged.read() == source.read(),
                                "the packaged page differs from "
                                "doc/random_walk_1d.1")
            docs = os.path.join(root, "usr", "share", "doc",
                                "random-walk-1d")
            with open(os.path.join(docs, "copyright")) as copyright_file:
                copyright_text = copyright_file.read()
            self.assertTrue(copyright_text.startswith(
                "Format: https://www.debian.org/doc/packaging-manuals/"
                "copyright-format/1.0/\n") and "\nLicense: Expat\n" in
                copyright_text, "the copyright file is not in Debian's "
                "format")
            with gzip.open(os.path.join(docs, "changelog.gz"), "rt") as log:
                top = log.readline()
            self.assertTrue(top.startswith(
                f"random-walk-1d ({fields['Version'].strip()}) unstable;"),
                f"the changelog's top line is {top!r}")

    @HOST
    def test_source_package_holds_the_checkout_alone(self):
        """The source package holds the checkout's files and none of what
        builds and releases leave in it."""
        with tempfile.TemporaryDirectory() as scratch:
            run(*cpack("CPackSourceConfig.cmake", scratch))
            tarballs = [name for name in os.listdir(scratch)
                        if name.endswith(".tar.gz")]
            self.assertTrue(len(tarballs) == 1,
                            f"source packages made: {tarballs}")
            with tarfile.open(os.path.join(scratch, tarballs[0])) as tarball:
                names = tarball.getnames()
        top = {name.split("/")[1] for name in names if "/" in name}
        self.assertTrue({"CMakeLists.txt", "src", "tests",
                         "README.md"} <= top,
                        f"the source package's top folder holds "
                        f"{sorted(top)}")
        stray = sorted({part for name in names
                        for part in name.split("/")[1:2]
                        if part in ("build", "out", "dist", ".git") or
                        part.startswith("build-")})
        self.assertTrue(not stray, f"the source package holds {stray}")
        self.assertTrue(not any(name.endswith(".deb") or "__pycache__" in name
                                for name in names),
                        "the source package holds packages or Python caches")

    @cross_only("a build for this machine makes its package")
    def test_cross_build_makes_no_package(self):
        """A cross build makes no Debian package, and cpack says why: unless
        DEB_HOST_ARCH names the target's Debian architecture, which this
        machine's is not."""
        native = debian_architecture()
        cases = {"with no DEB_HOST_ARCH": ({}, "this is a cross build"),
                 f"with DEB_HOST_ARCH={native}": ({"DEB_HOST_ARCH": native},
                                                  f"DEB_HOST_ARCH is "
                                                  f"{native}")}
        for name, (env, reason) in cases.items():
            with self.subTest(name), \
                    tempfile.TemporaryDirectory() as scratch:
                result = subprocess.run(
                    cpack("CPackConfig.cmake", scratch),
                    capture_output=True, text=True,
                    env=dict(os.environ, **env))
                made = [name for name in os.listdir(scratch)
                        if name.endswith(".deb")]
                self.assertTrue(result.returncode != 0 and not made,
                                f"cpack made {made} (status "
                                f"{result.returncode})")
                output = " ".join((result.stderr + result.stdout).split())
                self.assertTrue(f"No Debian package: {reason}" in output,
                                f"cpack does not say why: "
                                f"{result.stderr[-1000:]}")


if __name__ == "__main__":
    unittest.main()
