"""Checks of the checkout itself: the version that its documents name,
the files that the README offers, the Debian package's copyright file,
the table of targets, cmake/targets.tsv, and the presets against it.
"""

import functools
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import (TARGETS_READER, PythonDebian, build, debian_version,
                     field_items, house_tool, release_file_names, source_file,
                     targets)
from walk_support.debian_root import RELEASES

debian_copyright = PythonDebian("debian.copyright")


@house_tool
class Versions(unittest.TestCase):
    """Every document that names a version names project(VERSION)'s."""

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

    def test_debian_changelog(self):
        """The top entry of debian/changelog is for project(VERSION)'s
        version, as CHANGELOG.md's is."""
        debian, upstream = debian_version()
        self.assertTrue(upstream == build().version,
                        f"debian/changelog's top entry is {debian}, for "
                        f"{upstream}, but project(VERSION) is "
                        f"{build().version}")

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


@house_tool
class Readme(unittest.TestCase):
    """What the README tells its users."""

    def test_download_tables_name_every_release_file(self):
        """Every file that a release ships is named in the README's
        download section, and the section names no other release file."""
        with open(source_file("README.md")) as readme:
            text = readme.read()
        section = re.search(r"^## Download\n(.*?)^## ", text,
                            re.MULTILINE | re.DOTALL)
        self.assertTrue(section, "README.md has no Download section")
        named = set(re.findall(r"(?<![\w.+~-])([\w+~-][\w.+~-]*\.(?:deb|"
                               r"tar\.gz|zip|tar\.xz|dsc|buildinfo))"
                               r"(?![\w.+~-])", section[1]))
        files = release_file_names(build().version, debian_version()[0])
        shipped = {*files["debs"].values(), *files["archives"].values(),
                   *files["source"], files["keyring"], files["buildinfo"]}
        missing = sorted(shipped - named)
        self.assertTrue(not missing, f"README.md's Download section does "
                        f"not name {', '.join(missing)}")
        strays = sorted(named - shipped)
        self.assertTrue(not strays, f"README.md's Download section names "
                        f"{', '.join(strays)}, which no release ships")

    def test_each_package_row_names_the_releases_it_is_tested_on(self):
        """Each Debian package's row of the README says which Debian
        releases it is tested on: those of its target's debian column,
        which the release checks install it in, and no other."""
        with open(source_file("README.md")) as readme:
            rows = [line.split(" | ") for line in readme
                    if re.search(r"_[a-z0-9]+\.deb` \|$", line)]
        tested = {re.search(r"_([a-z0-9]+)\.deb`", row[-1])[1]:
                  set(re.findall(r"\d+", row[-2])) for row in rows}
        expected = {target["deb"]: {RELEASES[debian].split()[-1]
                                    for debian in field_items(
                                        target["debian"])}
                    for target in targets() if target["deb"] != "-"}
        self.assertEqual(tested, expected)


# The folders of the checkout that hold its code and its documents.
CHECKOUT_FOLDERS = (".ci", "bench", "cmake", "debian", "doc", "packaging",
                    "src", "support", "tests")
# A link to a section of a document: the document's name, # and the
# anchor; or, within the document itself, a Markdown link to # and the
# anchor.
SECTION_LINK = re.compile(r"\b([A-Z]+\.md)#([\w-]+)|\]\(#([\w-]+)\)")


@functools.cache
def anchors(name):
    """The anchors of the document name: its <a id> tags, which stay as
    its headings change."""
    with open(source_file(name)) as document:
        return set(re.findall(r'<a id="([\w-]+)"></a>', document.read()))


@house_tool
class Documents(unittest.TestCase):
    """Comments, messages and documents link to the documents' sections
    by anchors that are there."""

    def test_each_link_to_a_section_names_an_anchor_of_it(self):
        paths = [name for name in os.listdir(source_file())
                 if name.endswith(".md")]
        for folder in CHECKOUT_FOLDERS:
            for top, folders, names in os.walk(source_file(folder)):
                # npm's packages for CI are not the checkout's.
                folders[:] = [name for name in folders
                              if name != "node_modules"]
                paths += [os.path.relpath(os.path.join(top, name),
                                          source_file()) for name in names]
        broken, linked = [], 0
        for path in paths:
            with open(source_file(path), errors="replace") as file:
                text = file.read()
            for document, anchor, own in SECTION_LINK.findall(text):
                document = document or path
                anchor = anchor or own
                linked += 1
                if not os.path.isfile(source_file(document)) or \
                        anchor not in anchors(document):
                    broken.append(f"{path}: {document}#{anchor}")
        self.assertTrue(linked, "nothing links to a section")
        self.assertEqual(broken, [], "links to no anchor")


@house_tool
class DebianCopyright(unittest.TestCase):
    """debian/copyright is in Debian's machine-readable format, and agrees
    with LICENSE."""

    def test_agrees_with_license(self):
        """Its one license is Expat, LICENSE's terms word for word, and its
        copyright is LICENSE's holder's."""
        with open(source_file("LICENSE")) as license_file:
            license_text = license_file.read()
        with open(source_file("debian", "copyright")) as copyright_file:
            try:
                copyright = debian_copyright.Copyright(copyright_file)
            except debian_copyright.NotMachineReadableError as error:
                self.fail(f"debian/copyright is not in Debian's "
                          f"machine-readable format: {error}")
        # python-debian reads a Format it does not know, with a warning.
        self.assertEqual(copyright.header.format,
                         "https://www.debian.org/doc/packaging-manuals/"
                         "copyright-format/1.0/", "debian/copyright is not in "
                         "Debian's machine-readable format")
        holder = re.search(r"^Copyright \(c\) (\d{4}) (.+)$", license_text,
                           re.MULTILINE)
        self.assertTrue(holder, "LICENSE names no copyright holder")
        holders = [paragraph.copyright
                   for paragraph in copyright.all_files_paragraphs()]
        self.assertTrue(f"{holder[1]} {holder[2]}" in holders,
                        f"debian/copyright does not name {holder[1]} "
                        f"{holder[2]}, but {holders}")
        terms = license_text[license_text.index("Permission is hereby"):]
        written = next((paragraph.license.text for paragraph
                        in copyright.all_license_paragraphs()
                        if paragraph.license.synopsis == "Expat"), None)
        self.assertTrue(written, "debian/copyright has no Expat text")
        self.assertTrue(written.split() == terms.split(), "debian/copyright's "
                        "Expat text differs from LICENSE's terms")


@house_tool
class Presets(unittest.TestCase):
    """CMakePresets.json has a preset for each target of the table, and
    the table a row for each preset that names a toolchain file."""

    def test_match_the_table_of_targets(self):
        """Each target's configure, build, test and workflow presets bear
        its name, and its configure preset names its toolchain file;
        every configure preset with a toolchain file is a target's."""
        rows = {row["name"]: row["toolchain"] for row in targets()}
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


@house_tool
class Table(unittest.TestCase):
    """The table's reader refuses a malformed table, naming the file and
    the row, and gives nothing of it."""

    HEADER = "name\ttoolchain\tcpus\n"
    GOOD = "linux-first\tcmake/first.cmake\tfirst-cpu, older cpu\n"
    # Each, the row after a good one: what is wrong with it, and the row.
    MALFORMED = {
        "two columns run together": "linux-bad\tcmake/bad.cmake old-cpu\n",
        "a tab too many": "linux-bad\tcmake/bad.cmake\told-cpu\t\n",
        "an empty field": "linux-bad\t\told-cpu\n",
        "a field that ends with a blank": "linux-bad\t- \told-cpu\n",
    }

    def test_reader_names_a_malformed_row(self):
        """For each fault, the reader fails, names the file and line 3
        with its target, and prints no row; a well-formed table it gives
        whole, fields with blanks included."""
        with tempfile.TemporaryDirectory() as folder:
            reader = os.path.join(folder, "targets.sh")
            shutil.copy(TARGETS_READER, reader)
            table = os.path.join(folder, "targets.tsv")
            for fault, row in self.MALFORMED.items():
                with self.subTest(fault):
                    with open(table, "w") as file:
                        file.write(self.HEADER + self.GOOD + row)
                    result = subprocess.run(["bash", reader, "name"],
                                            capture_output=True, text=True)
                    self.assertTrue(result.returncode != 0 and
                                    result.stdout == "",
                                    f"the reader gave {result.stdout!r} "
                                    f"(status {result.returncode})")
                    self.assertTrue(f"{table}: line 3 (linux-bad)" in
                                    result.stderr, "the reader does not "
                                    f"name the row: {result.stderr!r}")
            with open(table, "w") as file:
                file.write(self.HEADER + self.GOOD)
            result = subprocess.run(["bash", reader, "cpus", "name"],
                                    capture_output=True, text=True)
            self.assertTrue(result.stdout == "first-cpu, older cpu\t"
                            "linux-first\n", f"the reader gave "
                            f"{result.stdout!r}: {result.stderr}")


if __name__ == "__main__":
    unittest.main()
