"""Checks of the installed program: the install tree, the manual page and
the Debian package that debhelper builds.
"""

import os
import re
import shutil
import tempfile
import unittest

from harness import (FIRST_POSITIONS, Program, build, expect_frames,
                     expect_package_documents, host_only, source_file)
from walk_support.checks import need, run
from walk_support.debian_root import debian_architecture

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
    """The Debian package that debhelper builds from the source."""

    @HOST
    def test_debian_package_installs_and_runs(self):
        """dpkg-buildpackage builds one package from a copy of the source,
        and no debug symbols package, whose fields are filled in and
        whose contents run: the program, the manual page compressed, the
        copyright file in Debian's format, CHANGELOG.md as the upstream
        changelog and debian/changelog as Debian's."""
        need("dpkg-buildpackage", "dh", "dpkg-deb")
        with tempfile.TemporaryDirectory() as scratch:
            tree = os.path.join(scratch, "source")
            # What builds leave in the checkout is no part of the source,
            # nor is this build's folder, wherever it is.
            shutil.copytree(build().source_dir, tree, ignore=lambda folder,
                            names: [name for name in names
                                    if os.path.join(folder, name) ==
                                    build().build_dir or
                                    folder == build().source_dir and
                                    (name in ("out", "dist", ".git") or
                                     name.startswith("build"))])
            # The suite that runs this case runs no second time in it.
            run("dpkg-buildpackage", "-B", "-us", "-uc", cwd=tree,
                env=dict(os.environ, DEB_BUILD_OPTIONS="noddebs nocheck"))
            packages = [name for name in os.listdir(scratch)
                        if name.endswith(".deb")]
            self.assertTrue(len(packages) == 1 and "dbgsym" not in
                            packages[0], f"packages made: {packages}")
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
            self.assertTrue(fields["Architecture"].strip() ==
                            debian_architecture(),
                            f"architecture {fields['Architecture']!r}")
            summary, _, long_text = fields["Description"].partition("\n")
            self.assertTrue(summary.strip() and long_text.strip(),
                            "the description lacks a summary or a long text")
            self.assertTrue("libc6" in fields["Depends"],
                            f"Depends lacks libc6: {fields['Depends']!r}")
            root = os.path.join(scratch, "root")
            run("dpkg-deb", "-x", package, root)
            expect_runs(os.path.join(root, "usr", "bin", "random_walk_1d"))
            expect_package_documents(root, fields["Version"].strip())


if __name__ == "__main__":
    unittest.main()
