#!/usr/bin/env python3
"""What a CI run leaves behind: processes still running and /tmp entries.

usage: leftovers.py run COMMAND...
       leftovers.py check

run lists /tmp, then runs COMMAND as a child reaper (PR_SET_CHILD_SUBREAPER):
every process that COMMAND starts and that outlives its parent, daemons
included, becomes this process's child. Its exit status is COMMAND's, or 1
if anything of the run is left once COMMAND ends.

check, run from inside COMMAND (after each leg), fails if any process of
the run other than its own ancestors still runs, once its stragglers have
had a few seconds to end, or if /tmp holds an entry it did not hold before
the run. What it finds it names and ends, so that the next check starts
clean.
"""

import ctypes
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "tests"))

from harness import process_stat  # noqa: E402

PR_SET_CHILD_SUBREAPER = 36
REAPER = "RANDOM_WALK_CI_REAPER"
TMP_BEFORE = "RANDOM_WALK_CI_TMP_BEFORE"
GRACE = 10.0


def tmp_entries():
    return set(os.listdir("/tmp"))


def stat(pid):
    """The state and parent of a process, or None once it is gone."""
    try:
        fields = process_stat(pid)
    except (FileNotFoundError, ProcessLookupError):
        return None
    return fields[0], int(fields[1])


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as file:
            return file.read().replace(b"\0", b" ").decode(errors="replace")
    except (FileNotFoundError, ProcessLookupError):
        return "?"


def ancestors():
    pids = set()
    pid = os.getpid()
    while pid > 1 and (info := stat(pid)):
        pids.add(pid)
        pid = info[1]
    return pids


def stray_processes(reaper):
    """The reaper's children, and theirs, that still run, other than this
    process's ancestors."""
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit() and (info := stat(int(name))):
            if info[0] != "Z":
                children.setdefault(info[1], []).append(int(name))
    mine = ancestors()
    found = []
    todo = [pid for pid in children.get(reaper, []) if pid not in mine]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return sorted(found)


def report(reaper, tmp_before):
    """Names what is left of the run, ends it and says whether it was
    clean."""
    deadline = time.monotonic() + GRACE
    while (strays := stray_processes(reaper)) and time.monotonic() < deadline:
        time.sleep(0.1)
    clean = True
    for pid in strays:
        print(f"left running: {pid} {command_line(pid)}", file=sys.stderr)
        clean = False
    for pid in strays:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for name in sorted(tmp_entries() - tmp_before):
        print(f"left in /tmp: {name}", file=sys.stderr)
        clean = False
    return clean


def run(command):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit(f"prctl: {os.strerror(ctypes.get_errno())}")
    before = tmp_entries()
    env = dict(os.environ, **{REAPER: str(os.getpid()),
                              TMP_BEFORE: json.dumps(sorted(before))})
    main = subprocess.Popen(command, env=env)
    # Reaps every child as it ends, the orphans it inherits among them,
    # until the command itself ends.
    while True:
        pid, status = os.wait()
        if pid == main.pid:
            code = os.waitstatus_to_exitcode(status)
            break
    if not report(os.getpid(), before):
        print("the run left the above behind", file=sys.stderr)
        return code or 1
    return code


def check():
    reaper = int(os.environ[REAPER])
    before = set(json.loads(os.environ[TMP_BEFORE]))
    return 0 if report(reaper, before) else 1


def main(argv):
    if argv[:1] == ["run"] and len(argv) > 1:
        return run(argv[1:])
    if argv == ["check"]:
        return check()
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
