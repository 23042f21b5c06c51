"""How a check reports, as unittest does: a fault by raising
AssertionError, a missing tool by raising unittest.SkipTest.
"""

import shutil
import subprocess
import unittest


def run(*command, **options):
    """Runs a command to its end; a failure, with the tail of its output,
    unless it succeeds."""
    result = subprocess.run(command, capture_output=True, **options)
    if result.returncode != 0:
        raise AssertionError(
            f"{' '.join(map(str, command))} failed ({result.returncode}): "
            f"{result.stdout.decode(errors='replace')[-3000:]}"
            f"{result.stderr.decode(errors='replace')[-3000:]}")
    return result


def need(*tools):
    """Skips the case unless every tool is on PATH."""
    for tool in tools:
        if not shutil.which(tool):
            raise unittest.SkipTest(f"{tool} is not installed")
