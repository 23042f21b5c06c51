"""The Python cases as ctest runs them, each on its own.

usage: python3 -m walk_support.cases list DIR FACTS
       python3 -m walk_support.cases run CASE

list prints, one case a line, the ctest name (MODULE.CLASS.CASE), the
unittest id (MODULE_test.CLASS.test_CASE), whether the case sets up a
fixture (1 or 0), the fixtures it needs, separated by ":", or "-", and
its ctest labels, the same way, of every case that unittest's loader
finds in DIR/*_test.py and that applies to the build FACTS describes, a
JSON object. A case's method may say which builds it applies to, as a
function applies_to(facts), which its class may give for all of its
cases; that it sets up a fixture of its own ctest name, as
fixture = True; and the fixtures it needs, as after, a list of ctest
names, of which those that apply to the build are listed, which its
class may give for all of its cases too
(harness.sets_up, harness.after); and its ctest labels, as labels,
which its class may give too (harness.release_only, harness.house_tool).
It fails if a file does not load.

run runs one case, by its unittest id, as `python3 -m unittest -v` does:
its status is 0 if it passes, SKIPPED if it skips, saying why, and 1 if
it fails. A case that meets what it needs missing,
walk_support.checks.Unavailable, skips with its reason; so does one
whose fixture skipped, as it finds what the fixture makes missing.
"""

import json
import re
import sys
import unittest

from walk_support.checks import Unavailable

ID = re.compile(r"([a-z0-9_]+)_test\.([A-Za-z0-9_]+)\.test_([a-z0-9_]+)")
# The status of a case that skips, as ctest's SKIP_RETURN_CODE and
# Automake's tests have it.
SKIPPED = 77


def cases(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from cases(test)
        else:
            yield test


def ctest_name(case_id):
    """e2e.Stream.first_thirty_frames for e2e_test.Stream.test_first_..."""
    match = ID.fullmatch(case_id)
    return ".".join(match.groups()) if match else None


def applies(test, facts):
    """Whether the case applies to the build: as its method says, and as
    its class says for all of its cases."""
    method = getattr(test, test._testMethodName, None)
    for holder in (method, type(test)):
        applies_to = getattr(holder, "applies_to", None)
        if applies_to is not None and not applies_to(facts):
            return False
    return True


def list_cases(folder, facts):
    loader = unittest.TestLoader()
    found = list(cases(loader.discover(folder, pattern="*_test.py")))
    if loader.errors:
        sys.exit("".join(loader.errors))
    named = ((ctest_name(test.id()), test) for test in found)
    listed = {name: test for name, test in named
              if name and applies(test, facts)}
    for name, test in listed.items():
        method = getattr(test, test._testMethodName)
        # A fixture that does not apply to the build is not needed: what
        # it would make is given.
        after = [fixture for fixture in [*getattr(type(test), "after", []),
                                         *getattr(method, "after", [])]
                 if fixture in listed]
        print(name, test.id(), int(getattr(method, "fixture", False)),
              ":".join(after) or "-",
              ":".join([*getattr(type(test), "labels", []),
                        *getattr(method, "labels", [])]) or "-")
    return 0


class Result(unittest.TextTestResult):
    """unittest's result, but a case or a subtest that meets Unavailable
    skips, for its reason."""

    def addError(self, test, err):
        if issubclass(err[0], Unavailable):
            self.addSkip(test, str(err[1]))
        else:
            super().addError(test, err)

    def addSubTest(self, test, subtest, err):
        if err is not None and issubclass(err[0], Unavailable):
            self.addSkip(subtest, str(err[1]))
        else:
            super().addSubTest(test, subtest, err)


def run_case(case_id):
    suite = unittest.defaultTestLoader.loadTestsFromName(case_id)
    result = unittest.TextTestRunner(verbosity=2,
                                     resultclass=Result).run(suite)
    if not result.wasSuccessful():
        return 1
    return SKIPPED if result.skipped else 0


def main(argv):
    if argv[:1] == ["list"] and len(argv) == 3:
        return list_cases(argv[1], json.loads(argv[2]))
    if argv[:1] == ["run"] and len(argv) == 2:
        return run_case(argv[1])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
