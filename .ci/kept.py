#!/usr/bin/env python3
"""Keeps what a failed job's failures name, for its artifacts.

usage: kept.py FOLDER JUNIT CHECKOUT

JUNIT is ctest's JUnit file of the job's run. For each case that failed,
FOLDER gets CASE.log, the case's output, and below FOLDER/files/ a copy
of each file of CHECKOUT that the output names by its path: the log of
a release's step, sbuild's log of a package; but not the files that git
tracks there, which the job did not make. A file larger than LARGEST
bytes is named, not copied. It prints one line that says what it kept,
or nothing where no case failed. Its status is 1 where JUNIT cannot be
read, 0 otherwise.
"""

import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

LARGEST = 64 << 20
# A path as a case's output names it: no blanks or quotes in it, and no
# punctuation that ends a sentence after it.
PATH = re.compile(r"/[^\s'\"`,;:()]+[^\s'\"`,;:().]")


def named_files(output, checkout, tracked):
    """The files of checkout that output names, each once, in order, but
    those of tracked, paths relative to checkout."""
    found = []
    for path in PATH.findall(output):
        path = os.path.normpath(path)
        if (os.path.commonpath([path, checkout]) == checkout and
                os.path.relpath(path, checkout) not in tracked and
                os.path.isfile(path) and path not in found):
            found.append(path)
    return found


def tracked_files(checkout):
    """The files that git tracks in checkout, relative to it; none where
    it is no checkout."""
    listing = subprocess.run(["git", "-c", "safe.directory=*", "-C", checkout,
                              "ls-files", "-z"],
                             capture_output=True)
    if listing.returncode != 0:
        return set()
    return {os.fsdecode(name) for name in listing.stdout.split(b"\0")
            if name}


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    folder, junit, checkout = argv
    checkout = os.path.realpath(checkout)
    try:
        cases = list(ElementTree.parse(junit).getroot().iter("testcase"))
    except (OSError, ElementTree.ParseError) as problem:
        print(f"kept.py: no results of ctest to read in {junit}: {problem}",
              file=sys.stderr)
        return 1
    failed = [case for case in cases if case.find("failure") is not None or
              case.get("status") == "fail"]
    if not failed:
        return 0
    copied, too_large = 0, []
    tracked = tracked_files(checkout)
    os.makedirs(folder, exist_ok=True)
    for case in failed:
        output = case.findtext("system-out") or ""
        with open(os.path.join(folder, f"{case.get('name')}.log"),
                  "w") as log:
            log.write(output)
        for path in named_files(output, checkout, tracked):
            if os.path.getsize(path) > LARGEST:
                too_large.append(path)
                continue
            copy = os.path.join(folder, "files",
                                os.path.relpath(path, checkout))
            if not os.path.exists(copy):
                os.makedirs(os.path.dirname(copy), exist_ok=True)
                shutil.copyfile(path, copy)
                copied += 1
    print(f"kept.py: the output of {len(failed)} failed cases, and "
          f"{copied} files that they name, are in {folder}" +
          (f"; too large to keep: {', '.join(too_large)}" if too_large
           else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
