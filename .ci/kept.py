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

For a failed job that ran no ctest, .ci/job.py keeps the same of the last
of the job's own output (keep_job).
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
    it is no checkout, or the job has no git."""
    try:
        listing = subprocess.run(["git", "-c", "safe.directory=*", "-C",
                                  checkout, "ls-files", "-z"],
                                 capture_output=True)
    except FileNotFoundError:
        return set()
    if listing.returncode != 0:
        return set()
    return {os.fsdecode(name) for name in listing.stdout.split(b"\0")
            if name}


def keep(folder, name, output, checkout, tracked):
    """Keeps output as folder/NAME.log, and below folder/files/ a copy of
    each file of checkout that it names, but those of tracked; the number
    of files copied, and the paths of those too large to keep."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"{name}.log"), "w") as log:
        log.write(output)
    copied, too_large = 0, []
    for path in named_files(output, checkout, tracked):
        if os.path.getsize(path) > LARGEST:
            too_large.append(path)
            continue
        copy = os.path.join(folder, "files", os.path.relpath(path, checkout))
        if not os.path.exists(copy):
            os.makedirs(os.path.dirname(copy), exist_ok=True)
            shutil.copyfile(path, copy)
            copied += 1
    return copied, too_large


def say_kept(what, too_large, folder):
    print(f"kept.py: {what}, are in {folder}" +
          (f"; too large to keep: {', '.join(too_large)}" if too_large
           else ""))


def keep_job(folder, name, output, checkout):
    """Keeps output, the last of a failed job's, as folder/NAME.log, with
    the files of checkout that it names, and says so."""
    checkout = os.path.realpath(checkout)
    copied, too_large = keep(folder, name, output, checkout,
                             tracked_files(checkout))
    say_kept(f"the last of the failed job's output, and {copied} files that "
             "it names", too_large, folder)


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
    for case in failed:
        more, large = keep(folder, case.get("name"),
                           case.findtext("system-out") or "", checkout,
                           tracked)
        copied, too_large = copied + more, too_large + large
    say_kept(f"the output of {len(failed)} failed cases, and {copied} files "
             "that they name", too_large, folder)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
