"""The ids that this house's user namespaces map, and the tables they come
from.

/etc/subuid and /etc/subgid give each user ranges of subordinate ids,
one "OWNER:FIRST:COUNT" line each, where OWNER is a name or a uid. A
namespace of ours maps its maker to root and ids 1 to ID_COUNT - 1 to
the first range of its maker's own that holds that many, wherever its
lines stand in the tables: unshare's --map-auto, run as root, takes the
first line of the table instead, whoever owns it.

Inside a namespace, Debian's tools that map subordinate ids themselves
(newuidmap for sbuild, autopkgtest and mmdebstrap) read the tables by
path. hold_tables gives the namespace tables of its own there, which a
change of the machine's tables cannot reach: useradd and userdel replace
a table by a rename, which would detach a bind mount on the file itself,
in every namespace, but not an overlay on the folder that holds it.
"""

import contextlib
import grp
import os
import pwd
import subprocess
import sys

ID_COUNT = 65536
TABLES = "/etc"
KINDS = ("uid", "gid")
# Where a range for a user is suggested if the tables give none yet:
# useradd's first.
FIRST_SUGGESTED = 100000


class NoRange(Exception):
    """The tables give the user no range enough for a namespace."""


def subordinate_ranges(kind, user=None, folder=TABLES):
    """The ranges of subordinate ids of kind, uid or gid, that the table
    in folder gives: each as (owner, first, count), where owner is a
    user's name or uid, in the table's order; of user alone, a pwd entry,
    if given."""
    ranges = []
    with contextlib.suppress(FileNotFoundError), \
            open(os.path.join(folder, f"sub{kind}")) as table:
        for line in table:
            fields = line.strip().split(":")
            if len(fields) == 3 and all(field.isdigit()
                                        for field in fields[1:]):
                ranges.append((fields[0], int(fields[1]), int(fields[2])))
    if user:
        ranges = [entry for entry in ranges
                  if entry[0] in (user.pw_name, str(user.pw_uid))]
    return ranges


def this_user():
    return pwd.getpwuid(os.geteuid())


def own_range(kind, user=None):
    """The first id of the user's first range of kind that holds ids 1 to
    ID_COUNT - 1, or None; user is this process's by default."""
    user = user or this_user()
    for _, first, count in subordinate_ranges(kind, user):
        if count >= ID_COUNT - 1:
            return first
    return None


def mend(user):
    """The command that gives user a range of its own, clear of every
    range that the tables give."""
    first = FIRST_SUGGESTED
    for kind in KINDS:
        for _, start, count in subordinate_ranges(kind):
            first = max(first, start + count)
    last = first + ID_COUNT - 1
    return (f"usermod --add-subuids {first}-{last} --add-subgids "
            f"{first}-{last} {user.pw_name}")


def missing(user=None):
    """Why the tables give the user no range enough, with the command
    that mends it; None where they give one of each kind."""
    user = user or this_user()
    lacking = [kind for kind in KINDS if own_range(kind, user) is None]
    if not lacking:
        return None
    tables = " and ".join(f"{TABLES}/sub{kind}" for kind in lacking)
    return (f"{tables} give {user.pw_name} no range of {ID_COUNT} "
            f"subordinate ids, which its user namespaces map (useradd gives "
            f"every new user one); as root: {mend(user)}")


def map_options():
    """unshare's options that map this user to root, and ids 1 to
    ID_COUNT - 1 to its own range of each kind."""
    problem = missing()
    if problem:
        raise NoRange(problem)
    first = {kind: own_range(kind) for kind in KINDS}
    return ["--map-root-user",
            f"--map-users={first['uid']},1,{ID_COUNT - 1}",
            f"--map-groups={first['gid']},1,{ID_COUNT - 1}"]


def hold_tables(tables, scratch, folder=TABLES):
    """In this mount namespace, folder with the files of tables, a dict of
    name to text, in place of its own of those names, and the rest of it
    as it is: an overlay, whose upper layer is made in scratch, a folder
    that nothing else uses, which may be hidden once this returns."""
    upper = os.path.join(scratch, "upper")
    work = os.path.join(scratch, "work")
    os.makedirs(upper)
    os.makedirs(work)
    for name, text in tables.items():
        with open(os.path.join(upper, name), "w") as table:
            table.write(text)
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    f"lowerdir={folder},upperdir={upper},workdir={work}",
                    folder], check=True)


# What user_faults says of a user of whom there is no trace.
ABSENT = "absent"


def user_faults(name):
    """What keeps the user name from being whole, a line each: whole is its
    account, its home its own, and one range of ID_COUNT subordinate uids
    and one of gids, as CI's user must be. None where it is whole, and
    [ABSENT] where there is no trace of it."""
    try:
        user = pwd.getpwnam(name)
    except KeyError:
        defaults = subprocess.run(["useradd", "-D"], capture_output=True,
                                  text=True).stdout.split()
        homes = next((line.removeprefix("HOME=") for line in defaults
                      if line.startswith("HOME=")), "/home")
        with contextlib.suppress(KeyError):
            grp.getgrnam(name)
            return [f"there is no account {name}, but its group is left"]
        if os.path.lexists(os.path.join(homes, name)) or any(
                owner == name for kind in KINDS
                for owner, _, _ in subordinate_ranges(kind)):
            return [f"there is no account {name}, but its home or its "
                    f"subordinate ids are left"]
        return [ABSENT]
    faults = []
    try:
        owner = os.stat(user.pw_dir).st_uid
        if owner != user.pw_uid:
            faults.append(f"its home {user.pw_dir} belongs to uid {owner}, "
                          f"not to its own uid {user.pw_uid}")
    except FileNotFoundError:
        faults.append(f"its home {user.pw_dir} is missing")
    for kind in KINDS:
        counts = [count for _, _, count in subordinate_ranges(kind, user)]
        if not counts:
            faults.append(f"{TABLES}/sub{kind} gives it no range, not one "
                          f"of {ID_COUNT} ids")
        elif counts != [ID_COUNT]:
            faults.append(f"{TABLES}/sub{kind} gives it ranges of "
                          f"{', '.join(map(str, counts))} ids, not one of "
                          f"{ID_COUNT}")
    return faults or None


USAGE = """usage: python3 -m walk_support.userns missing
       python3 -m walk_support.userns faults NAME

missing: says why /etc/subuid and /etc/subgid give this user no range
enough for its user namespaces, and the command that mends it, with
status 1; status 0, saying nothing, where they give one.

faults: what keeps the user NAME from being whole (user_faults), a line
each, with status 1, or "absent" where there is no trace of it; status
0, saying nothing, where it is whole."""


def main(argv):
    if argv == ["missing"]:
        problem = missing()
    elif argv[:1] == ["faults"] and len(argv) == 2:
        faults = user_faults(argv[1])
        problem = faults and "\n".join(faults)
    else:
        print(USAGE, file=sys.stderr)
        return 2
    if problem:
        print(problem)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
