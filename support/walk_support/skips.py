"""Why a case skipped, from its own output, as unittest and GoogleTest
say it; and, as a command, every case that a ctest run skipped, with its
reason, at the end of that run.

usage: python3 -m walk_support.skips TESTING_DIR

ctest runs it after its tests (CTEST_CUSTOM_POST_TEST), while it still
writes its record of the run: TESTING_DIR/Temporary/LastTest.log.tmp,
which becomes LastTest.log once ctest ends, holds each case's output, and
LastTestsDisabled.log names the cases that did not run. ctest writes
that list only where there are some, so the build removes it before each
run (CTEST_CUSTOM_PRE_TEST). It prints a line for each of those, or
nothing where every case ran. Its status is 0
whatever it finds, since ctest reports a failing post-test command as a
failed run.
"""

import os
import re
import sys

# unittest's verbose word of a skipped case or subtest, after its "... ",
# or at the start of a line of its own where the case wrote after that;
# and GoogleTest's line before its message.
UNITTEST = re.compile(r"(?:^|\.\.\. )skipped (['\"])(.*)\1$")
GOOGLETEST = re.compile(r": Skipped$")
# ctest's record of each case: its header, then its output between these.
HEADER = re.compile(r"\d+/\d+ Testing: (.+)")
OUTPUT_START = "Output:\n" + "-" * 58 + "\n"
OUTPUT_END = "<end of output>\n"


def reason(output):
    """Why the case whose output this is skipped: unittest's reasons, each
    once, GoogleTest's message, or else the last line that speaks of a
    skip; None where it says nothing of one."""
    lines = output.splitlines()
    said = []
    for number, line in enumerate(lines):
        found = UNITTEST.search(line)
        if found:
            said.append(found[2])
        elif GOOGLETEST.search(line) and number + 1 < len(lines):
            said.append(lines[number + 1].strip())
    if said:
        return "; ".join(dict.fromkeys(said))
    spoken = [line.strip() for line in lines if "skip" in line.lower()]
    return spoken[-1] if spoken else None


def outputs(log):
    """Each case's output in ctest's record of a run, by name."""
    found = {}
    for block in re.split(r"\n(?=\d+/\d+ Testing: )", log):
        header = HEADER.match(block)
        start = block.find(OUTPUT_START)
        if header and start >= 0:
            output = block[start + len(OUTPUT_START):]
            found[header[1]] = output[:output.find(OUTPUT_END)]
    return found


def read(path):
    try:
        with open(path, errors="replace") as file:
            return file.read()
    except OSError:
        return None


def skipped(testing):
    """(name, reason) of each case that the ctest run recorded in the
    folder testing did not run, in ctest's order; None where ctest
    recorded no run there."""
    temporary = os.path.join(testing, "Temporary")
    log = read(os.path.join(temporary, "LastTest.log.tmp"))
    if log is None:
        log = read(os.path.join(temporary, "LastTest.log"))
    if log is None:
        return None
    names = read(os.path.join(temporary, "LastTestsDisabled.log")) or ""
    cases = outputs(log)
    found = []
    for line in names.splitlines():
        name = line.partition(":")[2]
        if name:
            output = cases.get(name)
            why = reason(output) if output is not None else None
            found.append((name, why or ("ctest did not start it"
                                        if output is None else
                                        "it gave no reason")))
    return found


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    found = skipped(argv[0])
    if found is None:
        print(f"skips: no record of a ctest run in {argv[0]}")
    elif found:
        print(f"The {len(found)} cases that did not run, and why:")
        for name, why in found:
            print(f"  {name}: {why}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
