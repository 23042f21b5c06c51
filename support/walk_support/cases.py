"""The Python cases as ctest runs them, each on its own.

usage: python3 -m walk_support.cases list DIR FACTS
       python3 -m walk_support.cases run SKIPS CASE
       python3 -m walk_support.cases skipped SKIPS [clear]

list prints, one case a line, the ctest name (MODULE.CLASS.CASE) and the
unittest id (MODULE_test.CLASS.test_CASE) of every case that unittest's
loader finds in DIR/*_test.py and that applies to the build FACTS
describes, a JSON object: a case's method may say which builds it applies
to, as a function applies_to(facts). It fails if a file does not load.
run runs one case, by its unittest id, as `python3 -m unittest -v` does:
its status is 0 if it passes, SKIPPED if it skips, with the reason kept
in the folder SKIPS, and 1 if it fails. A case that meets what it needs
missing, walk_support.checks.Unavailable, skips with its reason. A case that runs after others,
the setups of its fixtures, which RANDOM_WALK_AFTER names (separated by
":"), skips without running if one of them skipped, naming it and its
reason. skipped prints the reasons kept there, or with clear forgets
them.
"""

import contextlib
import json
import os
import re
import shutil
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
    method = getattr(test, test._testMethodName, None)
    applies_to = getattr(method, "applies_to", None)
    return applies_to is None or applies_to(facts)


def list_cases(folder, facts):
    loader = unittest.TestLoader()
    found = list(cases(loader.discover(folder, pattern="*_test.py")))
    if loader.errors:
        sys.exit("".join(loader.errors))
    for test in found:
        name = ctest_name(test.id())
        if name and applies(test, facts):
            print(name, test.id())
    return 0


def skipped_before(skips):
    """The reasons of the cases that this one runs after that skipped."""
    reasons = []
    for name in filter(None, os.environ.get("RANDOM_WALK_AFTER",
                                            "").split(":")):
        with contextlib.suppress(FileNotFoundError), \
                open(os.path.join(skips, name)) as kept:
            reasons.append(f"{name} skipped: {kept.read().strip()}")
    return reasons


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


def run_case(skips, case_id):
    kept = os.path.join(skips, ctest_name(case_id) or case_id)
    reasons = skipped_before(skips)
    if reasons:
        print(f"{case_id} ... skipped: {'; '.join(reasons)}")
        result = unittest.TestResult()
    else:
        suite = unittest.defaultTestLoader.loadTestsFromName(case_id)
        result = unittest.TextTestRunner(verbosity=2,
                                         resultclass=Result).run(suite)
        reasons = sorted({reason for _, reason in result.skipped})
    if reasons:
        os.makedirs(skips, exist_ok=True)
        with open(kept, "w") as file:
            file.write("; ".join(reasons) + "\n")
    elif os.path.exists(kept):
        os.remove(kept)
    if not result.wasSuccessful():
        return 1
    return SKIPPED if reasons else 0


def skipped(skips, clear=False):
    if clear:
        shutil.rmtree(skips, ignore_errors=True)
        return 0
    names = sorted(os.listdir(skips)) if os.path.isdir(skips) else []
    if names:
        print(f"{len(names)} Python cases were skipped, each for a reason:")
    for name in names:
        with open(os.path.join(skips, name)) as file:
            print(f"  {name}: {file.read().strip()}")
    return 0


def main(argv):
    if argv[:1] == ["list"] and len(argv) == 3:
        return list_cases(argv[1], json.loads(argv[2]))
    if argv[:1] == ["run"] and len(argv) == 3:
        return run_case(argv[1], argv[2])
    if argv[:1] == ["skipped"] and len(argv) in (2, 3):
        return skipped(argv[1], clear=argv[2:] == ["clear"])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
