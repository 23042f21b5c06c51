"""Checks of the checkout itself: the version that its documents name,
and its presets against the table of targets, cmake/targets.tsv.
"""

import csv
import json
import os
import re
import unittest

from harness import build, host_only


def source_file(*parts):
    return os.path.join(build().source_dir, *parts)


class Versions(unittest.TestCase):
    """Every document that names a version names project(VERSION)'s."""

    @host_only("the documents are checked by a build for this machine")
    def test_manual_page_and_changelog(self):
        """The manual page's header and the top entry of CHANGELOG.md name
        the version that the build names."""
        version = build().version
        with open(source_file("doc", "random_walk_1d.1")) as page:
            header = next(line for line in page if line.startswith(".TH "))
        self.assertTrue(f'"random_walk_1d {version}"' in header,
                        f"the manual page's header is {header.strip()!r}")
        with open(source_file("CHANGELOG.md")) as changelog:
            entry = next(line for line in changelog
                         if line.startswith("## "))
        self.assertTrue(re.fullmatch(rf"## {re.escape(version)} - "
                                     rf"\d{{4}}-\d\d-\d\d\n", entry),
                        f"CHANGELOG.md's top entry is {entry.strip()!r}")

    @host_only("the documents are checked by a build for this machine")
    def test_readme(self):
        """Every version that README.md names, in the release files' and
        the packages' names, is the build's."""
        with open(source_file("README.md")) as readme:
            # Within a word too: random-walk-1d_1.0.0_amd64.deb.
            named = re.findall(r"(?<![\d.])\d+\.\d+\.\d+(?![\d.])",
                               readme.read())
        self.assertTrue(named, "README.md names no version: is the pattern "
                        "wrong?")
        wrong = sorted(set(named) - {build().version})
        self.assertTrue(not wrong, f"README.md names {wrong}, not "
                        f"{build().version}")


class Presets(unittest.TestCase):
    """CMakePresets.json has a preset for each target of the table, and
    the table a row for each preset that names a toolchain file."""

    @host_only("the checkout is checked by a build for this machine")
    def test_match_the_table_of_targets(self):
        """Each target's configure, build, test and workflow presets bear
        its name, and its configure preset names its toolchain file;
        every configure preset with a toolchain file is a target's."""
        with open(source_file("cmake", "targets.tsv"), newline="") as table:
            rows = {row["name"]: row["toolchain"] for row in
                    csv.DictReader(table, delimiter="\t")}
        with open(source_file("CMakePresets.json")) as file:
            presets = json.load(file)
        configure = {preset["name"]: preset.get("toolchainFile")
                     for preset in presets["configurePresets"]}
        for name, toolchain in rows.items():
            with self.subTest(target=name):
                expected = (None if toolchain == "-" else
                            "${sourceDir}/" + toolchain)
                self.assertTrue(name in configure, f"no preset {name}")
                self.assertTrue(configure[name] == expected,
                                f"preset {name} names {configure[name]}, "
                                f"its row {toolchain}")
                for kind in ("buildPresets", "testPresets",
                             "workflowPresets"):
                    self.assertTrue(any(preset["name"] == name
                                        for preset in presets[kind]),
                                    f"no {kind} entry {name}")
        strays = sorted(name for name, toolchain in configure.items()
                        if toolchain and name not in rows)
        self.assertTrue(not strays, f"presets with a toolchain file but no "
                        f"row in cmake/targets.tsv: {strays}")


if __name__ == "__main__":
    unittest.main()
