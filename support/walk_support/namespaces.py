"""The house's one way into namespaces of its own, and the ids that its
user namespaces map, with the tables they come from.

unshare_command gives a command namespaces of its own, through
unshare(1): a mount namespace whose mounts are private to it, and where
asked, a PID namespace of which it is the first process (a CI job), and a
user namespace. enter_mount_namespace moves this process itself into a
mount namespace of its own, for a check that must see what it mounts.

A Namespace is a user namespace and a mount namespace, made for one use,
and held open by a process of its own, in which commands run as its
root. Its root is whoever made it, and uids and gids 1 to 65535 are ids
that its maker may give, so that its root can unpack a Debian root as it
is: its maker's own range of subordinate ids, which newuidmap and
newgidmap map, or, for a maker that is root in its user namespace and
has none, as the machine's root on a fresh Debian, those of its own ids
below 65536, which it maps itself. Whatever the namespace mounts is its
own and goes with it.

Where this machine does not run an architecture's programs, QEMU's
user-mode emulator (qemu-user-static) runs them in a Namespace,
registered with a binfmt_misc of the namespace's own, which Linux gives a
user namespace since 6.7: no other program on the machine sees the
handler, and it goes with the namespace, however that ends. An older
kernel gives none; then the handlers that the machine has already, as
qemu-user-static registers them, run them, if there are any, and nothing
is registered here.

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
import ctypes
import grp
import os
import pwd
import subprocess
import sys
import time

from walk_support.checks import Failed, Unavailable, need, run
from walk_support.closing import Closing
from walk_support.processes import end, start

ID_COUNT = 65536
TABLES = "/etc"
KINDS = ("uid", "gid")
# Where a range for a user is suggested if the tables give none yet:
# useradd's first.
FIRST_SUGGESTED = 100000
BINFMT = "/proc/sys/fs/binfmt_misc"
# The handlers QEMU's package describes, one file for each emulator.
BINFMT_CONFS = "/usr/lib/binfmt.d"
# Seconds that each command in a Namespace may take.
COMMAND_TIMEOUT = 300
# unshare(2)'s flag for a new mount namespace.
CLONE_NEWNS = 0x20000


class NoRange(Unavailable):
    """The tables give the user no range enough for a namespace: what a
    check needs, and skips without."""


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
        for _, begins, count in subordinate_ranges(kind):
            first = max(first, begins + count)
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
            f"every new user one; HACKING.md#namespaces); as root: "
            f"{mend(user)}")


def map_options():
    """unshare's options that map this user to root, and ids 1 to
    ID_COUNT - 1 to its own range of each kind."""
    first = {kind: own_range(kind) for kind in KINDS}
    if None in first.values():
        raise NoRange(missing())
    return ["--map-root-user",
            f"--map-users={first['uid']},1,{ID_COUNT - 1}",
            f"--map-groups={first['gid']},1,{ID_COUNT - 1}"]


def unshare_command(*command, pid=False, user=False, maps_itself=None):
    """unshare's command line that runs command in a mount namespace of
    its own, whose mounts are private to it; with pid, in a PID namespace
    too, as its first process, so that whatever it starts ends with it;
    with user, in a user namespace too, in which this user is root and
    ids 1 to ID_COUNT - 1 are its own range of subordinate ids, which
    unshare maps, unless its maker maps them itself once unshare has made
    the namespace (maps_itself, maps_own_ids() unless given: Namespace
    does); NoRange where unshare must map a range that the tables do not
    give this user."""
    options = ["--mount", "--propagation", "private"]
    if pid:
        options += ["--pid", "--fork", "--kill-child", "--mount-proc"]
    if user:
        if maps_itself is None:
            maps_itself = maps_own_ids()
        options += ["--user", *([] if maps_itself else map_options())]
    return ["unshare", *options, *command]


def enter_mount_namespace():
    """This process, and all that it starts from now on, in a mount
    namespace of its own, whose mounts are private to it, as
    unshare_command gives a command one (os.unshare is Python 3.12's)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare: " +
                      os.strerror(ctypes.get_errno()))
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)


def handler_line(emulator):
    """QEMU's description of its handler for emulator."""
    conf = os.path.join(BINFMT_CONFS, f"{emulator}.conf")
    if not os.path.exists(conf):
        raise Unavailable(f"there is no {conf}: is qemu-user-static "
                          f"installed?")
    with open(conf) as description:
        return description.read().strip()


def own_ids(kind):
    """The ids of kind, uid or gid, below ID_COUNT that this process's user
    namespace maps, each run of them as it stands for itself in a map of a
    namespace below: "FIRST FIRST COUNT" lines. A run never spans two of
    the lines of this namespace's own map, which the kernel refuses."""
    lines = []
    with open(f"/proc/self/{kind}_map") as own:
        for line in own:
            first, _, count = map(int, line.split())
            count = min(count, ID_COUNT - first)
            if count > 0:
                lines.append(f"{first} {first} {count}\n")
    return "".join(lines)


def need_subordinate_ids():
    """Unavailable unless this user has subordinate ids enough."""
    problem = missing()
    if problem:
        raise Unavailable(problem)


def maps_own_ids():
    """Whether a Namespace maps its ids itself, at once: as root with no
    subordinate ids. Wherever the user has them, root in a CI job among
    them, newuidmap and newgidmap map them, one after the other."""
    return os.geteuid() == 0 and missing() is not None


def mapped(pid):
    """Whether the user namespace of process pid is whole: its uids and
    its gids both mapped. newuidmap and newgidmap write them one after
    the other, and a process that enters before the gids are mapped may
    not set its groups."""
    for kind in KINDS:
        with open(f"/proc/{pid}/{kind}_map") as ids:
            if not ids.read():
                return False
    return True


# The first Linux that gives a user namespace a binfmt_misc of its own.
OWN_BINFMT_SINCE = (6, 7)
# A Linux release to take this machine's for, as "6.1": CI sets it to
# behave as its runners' older kernels do.
LINUX = "RANDOM_WALK_LINUX"


def kernel_release():
    return os.environ.get(LINUX) or os.uname().release


def kernel_version():
    """This machine's Linux, as a tuple of its first two numbers."""
    return tuple(int(part) for part in
                 kernel_release().split("-")[0].split(".")[:2])


def own_binfmt():
    """Whether this Linux gives a user namespace a binfmt_misc of its
    own."""
    return kernel_version() >= OWN_BINFMT_SINCE


class Namespace(Closing):
    """A user namespace and a mount namespace of our own, in which each
    architecture of emulators, a dict of Debian architecture to QEMU's
    emulator, runs its programs."""

    def __init__(self, emulators=None, say=print):
        self.emulators = dict(emulators or {})
        self.say = say
        self.holder = None

    def __enter__(self):
        need("unshare", "nsenter")
        maps_itself = maps_own_ids()
        if not maps_itself:
            need("newuidmap", "newgidmap")
        # The namespaces live as long as this process, which holds them:
        # it waits for its stdin to close, and dies with this one.
        self.holder = start(unshare_command("cat", user=True,
                                            maps_itself=maps_itself),
                            stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
        with self.opening():
            ours = os.readlink("/proc/self/ns/user")
            pid = self.holder.pid
            self.wait_until(lambda: os.readlink(f"/proc/{pid}/ns/user") !=
                            ours)
            if maps_itself:
                for kind in KINDS:
                    with open(f"/proc/{pid}/{kind}_map", "w") as ids:
                        ids.write(own_ids(kind))
            self.wait_until(lambda: mapped(pid))
            self.emulate()
        return self

    def wait_until(self, made):
        """Waits for unshare until made() holds."""
        deadline = time.monotonic() + COMMAND_TIMEOUT
        while True:
            if self.holder.poll() is not None:
                raise Failed(
                    f"unshare made no user namespace: "
                    f"{self.holder.stderr.read().decode().strip()}")
            with contextlib.suppress(OSError):
                if made():
                    return
            if time.monotonic() > deadline:
                raise Failed(f"unshare made no user namespace in "
                             f"{COMMAND_TIMEOUT} s")
            time.sleep(0.01)

    def command(self, *argv):
        """argv as it runs in the namespaces, as their root."""
        return ["nsenter", f"--target={self.holder.pid}", "--user",
                "--mount", "--", *argv]

    def run(self, *argv, timeout=COMMAND_TIMEOUT):
        return run(*self.command(*argv), timeout=timeout)

    def hold_tables(self, scratch):
        """Gives the namespaces' root, in their /etc/subuid and
        /etc/subgid, the ids that they map above 0, as the machine's give
        this user its own, for a tool run there that reads them, as
        release.sh does. They are made in a tmpfs of the namespaces' own
        on scratch, an empty folder."""
        self.run("mount", "-t", "tmpfs", "tmpfs", scratch)
        self.run(sys.executable, "-c", "import sys\n"
                 "from walk_support.namespaces import hold_tables, "
                 "subordinate_tables\n"
                 "hold_tables(subordinate_tables(), sys.argv[1])", scratch)

    def runs(self, arch):
        """Whether arch's programs run in the namespaces."""
        need("arch-test")
        return subprocess.run(self.command("arch-test", arch),
                              capture_output=True,
                              timeout=COMMAND_TIMEOUT).returncode == 0

    def emulate(self):
        """Mounts the namespace's own binfmt_misc, so that no handler of
        the machine's counts in it, and registers there the emulator of
        each architecture that does not run without one. Where the kernel
        is too old to give the namespace one, the machine's handlers must
        run them, or the check is skipped; on a newer kernel, a mount that
        fails is a fault."""
        if not self.emulators:
            return
        mounted = own_binfmt()
        if mounted:
            mount = subprocess.run(self.command("mount", "-t", "binfmt_misc",
                                                "binfmt_misc", BINFMT),
                                   capture_output=True, text=True,
                                   timeout=COMMAND_TIMEOUT)
            if mount.returncode != 0:
                raise Failed(
                    f"the namespace could not mount a binfmt_misc of its "
                    f"own, which Linux {kernel_release()} gives it: "
                    f"{mount.stderr.strip()}")
        kernel = (f"Linux {kernel_release()} gives a user namespace no "
                  f"binfmt_misc of its own (6.7 and newer do)")
        if not mounted:
            self.say(f"{kernel}: the machine's handlers run what this "
                     f"machine does not")
        for arch, emulator in self.emulators.items():
            if self.runs(arch):
                continue
            if not mounted:
                raise Unavailable(
                    f"{arch} programs do not run here: {kernel}, and the "
                    f"machine's binfmt_misc has no handler that runs them "
                    f"(Debian's qemu-user-static registers one)")
            self.run("sh", "-c", f'printf %s "$1" >{BINFMT}/register',
                     "register", handler_line(emulator))
            if not self.runs(arch):
                raise Failed(f"{arch} programs do not run even with "
                             f"{emulator} registered")

    def close(self):
        if self.holder:
            end(self.holder)
            self.holder = None


def subordinate_tables():
    """In a user namespace of this process's own, the texts of subuid and
    subgid that give its root the ids that the namespace maps above 0, as
    the machine's give the user those ids; None in the machine's own."""
    tables = {}
    for kind in KINDS:
        with open(f"/proc/self/{kind}_map") as own:
            ranges = [tuple(map(int, line.split())) for line in own]
        if ranges == [(0, 0, 2**32 - 1)]:
            return None
        tables[f"sub{kind}"] = "".join(f"root:{first}:{count}\n"
                                       for first, _, count in ranges
                                       if first > 0)
    return tables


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


USAGE = """usage: python3 -m walk_support.namespaces missing
       python3 -m walk_support.namespaces faults NAME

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
