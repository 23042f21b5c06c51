#!/usr/bin/env python3
"""CI's ordinary user, which runs the jobs that make Debian roots when CI
runs as root (.ci/job.py --user).

make() makes the user, or mends it. Its name is
RANDOM_WALK_CI_USER, or random-walk-ci. It is made with useradd, and so
with subordinate ids, under a lock that every job and run on the machine
takes, and checked whole: its home its own, one range of subordinate
uids and one of gids (walk_support.namespaces.user_faults). A user that
is not whole, as an earlier CI could leave it, is removed with its home
and ids and made anew, unless a process of it runs: then it fails,
naming what is wrong, the processes, and the commands that mend it.
"""

import fcntl
import grp
import os
import pwd
import subprocess
import sys
import time

from walk_support import namespaces

NAME = os.environ.get("RANDOM_WALK_CI_USER", "random-walk-ci")
# Seconds to wait for another job that makes or mends the user.
LOCK_WAIT = 600


class Broken(Exception):
    """The user cannot be made whole now; the text says why and how to
    mend it."""


def processes(name):
    """The processes of the user, and of whatever other uid owns its
    home, with their command lines."""
    uids = set()
    try:
        user = pwd.getpwnam(name)
        uids.add(user.pw_uid)
        uids.add(os.stat(user.pw_dir).st_uid)
    except (KeyError, OSError):
        pass
    uids.discard(0)
    if not uids:
        return ""
    found = subprocess.run(["pgrep", "-a", "-u", ",".join(map(str, uids))],
                           capture_output=True, text=True)
    return found.stdout.strip()


def home_of(name):
    try:
        return pwd.getpwnam(name).pw_dir
    except KeyError:
        return None


def remove(name):
    """Removes the user's account, group, home and subordinate ids, where
    only its leftovers may be: userdel takes the ids with the account, and
    leaves a home that is not its own."""
    if home_of(name) is None:
        subprocess.run(["useradd", "--no-create-home", "--no-user-group",
                        name], check=True)
    home = home_of(name)
    subprocess.run(["userdel", "--remove", name], capture_output=True)
    if home_of(name) is not None:
        raise Broken(f"userdel could not remove {name}")
    try:
        grp.getgrnam(name)
        subprocess.run(["groupdel", name], check=True)
    except KeyError:
        pass
    if home and os.path.basename(home) == name and os.path.lexists(home):
        subprocess.run(["rm", "-rf", "--one-file-system", home], check=True)


def make(name=NAME):
    """The user, whole, made or mended as need be; its passwd entry."""
    # A container may have no /run/lock.
    os.makedirs("/run/lock", exist_ok=True)
    with open(f"/run/lock/{name}.lock", "a") as lock:
        deadline = time.monotonic() + LOCK_WAIT
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise Broken(f"/run/lock/{name}.lock stayed locked for "
                                 f"{LOCK_WAIT} s")
                time.sleep(0.2)
        faults = namespaces.user_faults(name)
        if not faults:
            return pwd.getpwnam(name)
        if faults != [namespaces.ABSENT]:
            running = processes(name)
            listed = "".join(f"\n  {fault}" for fault in faults)
            if running:
                home = home_of(name) or f"/home/{name}"
                shown = "".join(f"\n  {line}" for line in
                                running.splitlines())
                raise Broken(
                    f"CI's user {name} is not whole (HACKING.md#ci-user):"
                    f"{listed}\nand processes of it run, so it is left as "
                    f"it is:{shown}\nOnce they have ended (pkill -u {name} "
                    f"ends them), CI makes the user anew; or mend it by "
                    f"hand, as root:\n  userdel --remove {name}; rm -rf "
                    f"{home}")
            print(f"CI's user {name} is not whole, and is made anew: "
                  f"{'; '.join(faults)}", file=sys.stderr)
            remove(name)
        subprocess.run(["useradd", "--create-home", "--shell", "/bin/bash",
                        "--comment", "random_walk_1d's CI", name],
                       check=True)
        faults = namespaces.user_faults(name)
        if faults:
            raise Broken(f"CI's user {name}, just made, is not whole: "
                         f"{'; '.join(faults)}")
        return pwd.getpwnam(name)
