#!/usr/bin/env python3
"""Names the cases that a job's ctest runs skipped, and fails the job for
any that it does not expect.

usage: skipped.py SUMMARY JUNIT [EXPECTED...]

JUNIT is ctest's JUnit file of the job's run (--output-junit), EXPECTED
the ctest names of the cases that the job may skip, each a shell-style
pattern. Every skipped case is printed with its reason, and SUMMARY
gets one line for CI's table: the skipped cases' names, or "none". The
status is 1 if a case skipped that no EXPECTED names, or if JUNIT is
missing; 0 otherwise.
"""

import fnmatch
import sys
import xml.etree.ElementTree as ElementTree

from walk_support import skips


def reason(case):
    """Why the case skipped: what its output says, or else ctest's own
    word."""
    return (skips.reason(case.findtext("system-out") or "") or
            case.find("skipped").get("message", "no reason given"))


def check(junit, expected):
    """Names each case that JUNIT says skipped, with its reason, marking
    those that no pattern of expected names; the skipped cases' names, or
    None where JUNIT cannot be read, and whether any was unexpected."""
    try:
        cases = ElementTree.parse(junit).getroot().iter("testcase")
        skipped = [(case.get("name"), reason(case)) for case in cases
                   if case.find("skipped") is not None]
    except (OSError, ElementTree.ParseError) as problem:
        print(f"skipped.py: no results of ctest to read in {junit}: "
              f"{problem}", file=sys.stderr)
        return None, True
    unexpected = [(name, why) for name, why in skipped
                  if not any(fnmatch.fnmatchcase(name, pattern)
                             for pattern in expected)]
    for name, why in skipped:
        mark = "UNEXPECTED " if (name, why) in unexpected else ""
        print(f"skipped.py: {mark}skipped {name}: {why}")
    if unexpected:
        print(f"skipped.py: {len(unexpected)} cases skipped that this job "
              f"runs: {', '.join(name for name, _ in unexpected)}; each "
              f"job's EXPECTED_SKIPS in .gitlab-ci.yml names the skips it "
              f"expects (HACKING.md#skips)",
              file=sys.stderr)
    return [name for name, _ in skipped], bool(unexpected)


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    summary, junit, *expected = argv
    names, unexpected = check(junit, expected)
    with open(summary, "w") as line:
        line.write(("-" if names is None else ", ".join(names) or "none") +
                   "\n")
    return 1 if unexpected else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
