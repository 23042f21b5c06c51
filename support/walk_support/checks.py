"""Commands run to their end, and what a job needs of this machine, with
errors of the house's own: Failed where a command fails, Unavailable
where a tool or a facility that the job needs is not here. The test
runner (walk_support.cases) reports a case that meets Unavailable as
skipped, with its reason.
"""

import shutil
import subprocess


class Failed(Exception):
    """A command, or a step of a job, failed."""


class Unavailable(Exception):
    """What a job needs is not here: a tool, ids, a facility of Linux."""


def run(*command, **options):
    """Runs a command to its end; Failed, with the tail of its output,
    unless it succeeds."""
    result = subprocess.run(command, capture_output=True, **options)
    if result.returncode != 0:
        raise Failed(
            f"{' '.join(map(str, command))} failed ({result.returncode}): "
            f"{result.stdout.decode(errors='replace')[-3000:]}"
            f"{result.stderr.decode(errors='replace')[-3000:]}")
    return result


def need(*tools):
    """Unavailable unless every tool is on PATH."""
    for tool in tools:
        if not shutil.which(tool):
            raise Unavailable(f"{tool} is not installed")
