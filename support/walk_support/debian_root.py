"""Debian roots, of Debian 12 or 13 and any architecture, made and used in
namespaces of their own (walk_support.namespaces.Namespace), with no
right that their maker lacks.

A Root is a fresh copy of a minimal Debian root, unpacked in a
Namespace from a tarball that mmdebstrap made once, with the machine's
/dev and /proc bound into it; it is removed, in the namespace, when it is
closed.
"""

import contextlib
import glob
import inspect
import json
import os
import re
import subprocess
import sys
import tempfile
import urllib.request

from walk_support import roots_cache
from walk_support.checks import Failed, Unavailable, need, run
from walk_support.closing import Closing
from walk_support.namespaces import COMMAND_TIMEOUT, Namespace

# Seconds that making a root's tarball may take.
ROOT_TIMEOUT = 1200
ENVIRONMENT = ["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:"
               "/sbin:/bin", "HOME=/root", "LANG=C.UTF-8",
               "DEBIAN_FRONTEND=noninteractive"]
# What the package system keeps of its own in a root.
PACKAGE_RECORDS = ("var/lib/dpkg", "var/lib/apt", "var/cache", "var/log",
                   "proc", "dev", "tmp")


# mmdebstrap's hook that makes /usr merged as debootstrap, and so Debian's
# installer and its container images, make it: with directory symlinks and
# usr-is-merged, not the usrmerge package, which would bring all of Perl
# into the root and run a conversion there, under QEMU where the
# architecture is foreign.
MERGED_USR_HOOK = "/usr/share/mmdebstrap/hooks/merged-usr"


# make_tarball's glibc for the newest that every architecture has.
COMMON_GLIBC = "common"


def common_glibc(namespace, architectures, release, mirror=()):
    """The newest version of libc6 that the archive of release, a Debian
    release's codename, has for every one of architectures, as apt sees it
    in a root of them all, which mmdebstrap makes in the namespace for this
    alone; remembered while the archive's indexes are the same
    (from_archive)."""
    return from_archive(newest_common_glibc, namespace, release,
                        list(architectures), mirror=mirror)


def newest_common_glibc(namespace, release, architectures, mirror):
    """common_glibc's version, learnt in a root."""
    need("mmdebstrap", "dpkg")
    with tempfile.TemporaryDirectory() as folder:
        listing = os.path.join(folder, "madison")
        namespace.run("mmdebstrap", "--quiet", "--variant=custom",
                      f"--architectures={','.join(architectures)}",
                      "--skip=chroot/mount/proc,chroot/mount/sys",
                      '--customize-hook=APT_CONFIG="$MMDEBSTRAP_APT_CONFIG" '
                      "apt-cache madison " +
                      " ".join(f"libc6:{arch}" for arch in architectures) +
                      f' >"{listing}"', "--format=null", release,
                      "/dev/null", *mirror, timeout=ROOT_TIMEOUT)
        with open(listing) as madison:
            # "libc6:ARCH | VERSION | MIRROR SUITE/main ARCH Packages"
            rows = [[field.strip() for field in line.split("|")]
                    for line in madison if line.count("|") == 2]
    common = None
    for arch in architectures:
        versions = {version for _, version, source in rows
                    if source.split()[-2:-1] == [arch]}
        if not versions:
            raise Failed(f"{release}'s archive has no libc6 for {arch}")
        common = versions if common is None else common & versions
    if not common:
        raise Failed(f"{release}'s archive has no version of libc6 for "
                     f"every one of {', '.join(architectures)}")
    newest = None
    for version in common:
        if newest is None or subprocess.run(
                ["dpkg", "--compare-versions", version, "gt",
                 newest]).returncode == 0:
            newest = version
    return newest


# The Debian releases of the roots, by codename: Debian 12 and 13.
RELEASES = {"bookworm": "Debian 12", "trixie": "Debian 13"}
OLDEST = "bookworm"
# Where the suites that mmdebstrap's roots of a release use have their
# InRelease, as mmdebstrap takes them where it is given no mirror: the
# release's own, its -updates and its -security.
MIRRORS = {"": "http://deb.debian.org/debian",
           "-updates": "http://deb.debian.org/debian",
           "-security": "http://security.debian.org/debian-security"}
# Seconds that fetching an InRelease may take.
FETCH_TIMEOUT = 60


def archive_state(release, architectures):
    """The state of release's archive for architectures, as the InRelease
    of each suite of it gives it: the digests of their Packages indexes,
    which fetching them learns without the machine's apt."""
    lines = []
    for part, mirror in MIRRORS.items():
        suite = release + part
        url = f"{mirror}/dists/{suite}/InRelease"
        try:
            with urllib.request.urlopen(url, timeout=FETCH_TIMEOUT) as answer:
                text = answer.read().decode()
        except OSError as problem:
            raise Failed(f"could not fetch {url}: {problem}")
        for line in text.splitlines():
            if any(line.endswith(f" main/binary-{arch}/Packages")
                   for arch in architectures):
                lines.append(f"{suite} {line.strip()}")
    return "\n".join(sorted(set(lines)))


def from_archive(learn, namespace, release, architectures, *arguments,
                 mirror=()):
    """learn(namespace, release, architectures, *arguments, mirror): what
    it learns of release's archive, which its code and arguments decide
    with the archive's indexes; remembered for as long as the indexes of
    architectures are the same (roots_cache.remembered), which costs a
    fetch of three InRelease files. From another mirror it is learnt each
    time."""
    def learnt():
        return learn(namespace, release, architectures, *arguments, mirror)

    if mirror:
        return learnt()
    return roots_cache.remembered(json.dumps({
        "code": inspect.getsource(learn),
        "arguments": [release, architectures, *arguments],
        "archive": archive_state(release, architectures)}), learnt)


# A package that the merged-usr hook installs, beyond the variant's and
# the caller's.
MERGED_USR_PACKAGE = "usr-is-merged"
# apt's plan of one package, as mmdebstrap's simulation shows it:
# "Inst NAME[:ARCH] (VERSION SUITE [ARCH])".
PLANNED = re.compile(r"^Inst ([^\s:]+)(?::\S+)? \((\S+) .*\[([^\]]+)\]\)",
                     re.MULTILINE)


def glibc_pin(version):
    """apt's preferences that hold glibc's packages at version on every
    architecture, a line each."""
    return ["Package: src:glibc:any", f"Pin: version {version}",
            "Pin-Priority: 1001"]


def resolved(namespace, release, architectures, include, variant, glibc,
             mirror):
    """The packages that a root of release would hold, each as
    NAME:ARCH=VERSION: those that mmdebstrap would install of its variant
    for architectures, the first native, with the packages of include
    and the merged-usr hook's, and glibc's held at glibc where given, as
    apt resolves them from the archive's indexes now, or mirror's where
    given; mmdebstrap's own simulation, which reads the indexes and
    downloads no package. Remembered while the archive's indexes are the
    same (from_archive)."""
    return from_archive(simulated, namespace, release, list(architectures),
                        list(include), variant, glibc, mirror=mirror)


def simulated(namespace, release, architectures, include, variant, glibc,
              mirror):
    """resolved's packages, from mmdebstrap's simulation."""
    need("mmdebstrap")
    with tempfile.TemporaryDirectory() as folder:
        pin = []
        if glibc:
            preferences = os.path.join(folder, "preferences")
            with open(preferences, "w") as lines:
                lines.write("\n".join(glibc_pin(glibc)) + "\n")
            pin = [f'--aptopt=Dir::Etc::Preferences "{preferences}"']
        said = namespace.run(
            "mmdebstrap", "--verbose", "--simulate", f"--variant={variant}",
            f"--architectures={','.join(architectures)}", *pin,
            *(f"--include={package}"
              for package in [*include, MERGED_USR_PACKAGE]),
            # Nothing of the root runs: it needs no emulator.
            "--skip=check/qemu,chroot/mount/proc,chroot/mount/sys", release,
            "/dev/null", *mirror,
            timeout=ROOT_TIMEOUT).stderr.decode(errors="replace")
    planned = sorted({f"{name}:{arch}={version}"
                      for name, version, arch in PLANNED.findall(said)})
    if not planned:
        raise Failed(f"mmdebstrap's simulation of a {release} root planned "
                     f"no package: {said[-2000:]}")
    return planned


def installed_version(package):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                            capture_output=True, text=True)
    return result.stdout if result.returncode == 0 else "none"


def debian_architecture():
    """This machine's Debian architecture, as dpkg names it."""
    need("dpkg")
    return run("dpkg", "--print-architecture").stdout.decode().strip()


def root_inputs(namespace, release, arch, include, variant, foreign, glibc,
                mirror):
    """What decides the bytes of a root: mmdebstrap's options, the code
    and hooks that make it, mmdebstrap's version, QEMU's where the root
    holds an architecture other than the machine's, whose maintainer
    scripts it runs, and the packages that it holds, each at its version,
    as the archive has them now (resolved). So a root of the machine's
    own is one whether or not the machine has QEMU."""
    hooks = []
    for hook in sorted(glob.glob(os.path.join(MERGED_USR_HOOK, "*"))):
        with open(hook) as text:
            hooks.append(text.read())
    tools = ["mmdebstrap"]
    if {arch, *foreign} != {debian_architecture()}:
        tools.append("qemu-user-static")
    return json.dumps({
        "release": release, "variant": variant,
        "architectures": [arch, *foreign], "include": list(include),
        "glibc": glibc, "mirror": list(mirror),
        "code": [inspect.getsource(function)
                 for function in (make, glibc_pin)],
        "hooks": hooks,
        "tools": [f"{package}={installed_version(package)}"
                  for package in tools],
        "packages": resolved(namespace, release, [arch, *foreign], include,
                             variant, glibc, mirror),
    }, indent=1)


@contextlib.contextmanager
def make_tarball(namespace, name, arch, include=(), variant="apt",
                 foreign=(), glibc=None, release=OLDEST, mirror=()):
    """The path of the tarball of a root of release, a codename of
    RELEASES, of mmdebstrap's variant for arch, with the architectures of foreign added through multiarch
    and the packages of include installed, PACKAGE:ARCH for ARCH's, named
    name in the roots' cache, which holds it while the block runs: taken
    from there, or made in the namespace and kept there. With glibc,
    glibc's packages are held at that version on every architecture, or
    with COMMON_GLIBC at the newest that all of them have: multiarch
    needs libc6 at one version on all of them, which the archive may give
    some of them before others. With mirror, mmdebstrap's MIRROR
    arguments, the root's packages come from there, not Debian's own
    archive. The tarball is a roots_cache.Entry, which says whether it was
    taken from the cache, or why it was made."""
    pin = glibc
    if glibc == COMMON_GLIBC:
        pin = common_glibc(namespace, [arch, *foreign], release, mirror)
        namespace.say(f"glibc {pin}, the newest that every architecture "
                      f"has")

    def made(tarball):
        make(namespace, tarball, release, arch, include, variant, foreign,
             pin, mirror)

    inputs = root_inputs(namespace, release, arch, include, variant, foreign,
                         pin, mirror)
    with roots_cache.entry(name, inputs, made,
                           say=namespace.say) as tarball:
        yield tarball


def make(namespace, tarball, release, arch, include, variant, foreign,
         glibc, mirror=()):
    """make_tarball's tarball, made."""
    pin = []
    if glibc:
        preferences = "$1/etc/apt/preferences.d"
        lines = " ".join(f"'{line}'" for line in glibc_pin(glibc))
        pin = [f"--setup-hook=mkdir -p \"{preferences}\" && printf '%s\\n' "
               f"{lines} >\"{preferences}/glibc\""]
    need("mmdebstrap")
    # The namespace may not mount a /proc or /sys of its own, and apt needs
    # neither.
    namespace.run("mmdebstrap", "--quiet", f"--variant={variant}",
                  f"--architectures={','.join([arch, *foreign])}",
                  f"--hook-dir={MERGED_USR_HOOK}", *pin,
                  *(f"--include={package}" for package in include),
                  "--skip=chroot/mount/proc,chroot/mount/sys",
                  "--format=tar", release, tarball, *mirror,
                  timeout=ROOT_TIMEOUT)


def root_tarball(namespace, arch, include=(), release=OLDEST):
    """The tarball of a minimal root of release for arch, with the
    packages of include, from the roots' cache, held while the block
    runs."""
    return make_tarball(namespace, "-".join([release, arch, *include]),
                        arch, include, release=release)


def cached_root(namespace, folder, arch, include=(), release=OLDEST):
    """A fresh copy, under folder, of the minimal root of release for arch
    with the packages of include, from the roots' cache."""
    with root_tarball(namespace, arch, include, release) as tarball:
        return Root(namespace, tarball, folder)


def unpack(namespace, tarball, path):
    """The root in tarball, unpacked in the namespace into path."""
    os.makedirs(path, exist_ok=True)
    # The namespace cannot make device nodes: the machine's /dev stands
    # for the root's.
    namespace.run("tar", "--numeric-owner", "--exclude=./dev/*", "-xf",
                  tarball, "-C", path, timeout=ROOT_TIMEOUT)


def bind_machine(namespace, path, mounted):
    """The machine's /dev and /proc, bound into the root at path, as a
    chroot needs them, each added to mounted once it is; the binds are the
    namespace's."""
    for what in ("dev", "proc"):
        target = os.path.join(path, what)
        namespace.run("mount", "--rbind", f"/{what}", target)
        mounted.append(target)


def in_root(namespace, path, *argv):
    """argv as it runs in the root at path, as root, in an environment as
    bare as a fresh login's."""
    return namespace.command("chroot", path, "/usr/bin/env", "-i",
                             *ENVIRONMENT, *argv)


def remove(namespace, path, mounted=()):
    """The root at path, unmounted first, and removed in the namespace,
    whose ids own its files, without crossing into another file system:
    removing it must never reach the machine's /dev."""
    for target in reversed(mounted):
        namespace.run("umount", "--lazy", target)
    namespace.run("rm", "-rf", "--one-file-system", path)


class Root(Closing):
    """A fresh copy of the root in tarball, in the namespace, under
    folder; removed when it is closed."""

    def __init__(self, namespace, tarball, folder):
        self.namespace = namespace
        self.path = tempfile.mkdtemp(prefix="root-", dir=folder)
        self.mounted = []
        with self.opening():
            unpack(namespace, tarball, self.path)
            bind_machine(namespace, self.path, self.mounted)

    def close(self):
        if self.path:
            remove(self.namespace, self.path, self.mounted)
            self.mounted = []
            self.path = None

    def command(self, *argv):
        """argv as it runs in the root, as root, in an environment as bare
        as a fresh login's."""
        return in_root(self.namespace, self.path, *argv)

    def run(self, *argv, timeout=COMMAND_TIMEOUT):
        """Runs argv in the root to its end, which must be a success."""
        return run(*self.command(*argv), timeout=timeout)

    def files(self):
        """Every path in the root, relative to it, but what is inside the
        package system's own records; listed in the namespace, which may
        read every folder of it."""
        prune = [part for record in PACKAGE_RECORDS
                 for part in ("-o", "-path", f"{self.path}/{record}*")][1:]
        listing = self.namespace.run("find", self.path, "-mindepth", "1",
                                     "-printf", "%P\\n", "(", *prune, ")",
                                     "-prune")
        return set(listing.stdout.decode().splitlines())


USAGE = """usage: python3 -m walk_support.debian_root make RELEASE ARCH[,ARCH...] PACKAGE... [-- RELEASE ...]
       python3 -m walk_support.debian_root remove FOLDER

make: for each RELEASE, bookworm or trixie, a buildd root of it for the
first ARCH, with the others added through multiarch, glibc held on all
of them at the newest version that all have, and PACKAGE... installed
(PACKAGE:ARCH for ARCH's), from the roots' cache, or made in a Namespace
of its own and kept there (walk_support.roots_cache). It prints a line
for each, in order: the tarball's path, a tab, "made" or "taken", a tab,
and why it was made, or "-";
then holds the entries until its standard input ends. The release makes
its build roots so, for sbuild.

remove: FOLDER and all in it, in a Namespace of its own, whose ids own
the files of the roots that sbuild unpacked there."""


def build_roots(argv):
    """make's roots, as (RELEASE, ARCH[,ARCH...], [PACKAGE...]) each; None
    where argv is not make's."""
    roots = []
    while argv:
        cut = argv.index("--") if "--" in argv else len(argv)
        root, argv = argv[:cut], argv[cut + 1:]
        if len(root) < 2 or root[0] not in RELEASES:
            return None
        roots.append((root[0], root[1], root[2:]))
    return roots or None


def main(argv):
    roots = build_roots(argv[1:]) if argv[:1] == ["make"] else None
    if not (argv[:1] == ["remove"] and len(argv) == 2 or roots):
        print(USAGE, file=sys.stderr)
        return 2
    def say(text):
        print(text, file=sys.stderr, flush=True)

    try:
        with Namespace(say=say) as namespace, \
                contextlib.ExitStack() as held:
            if argv[0] == "remove":
                remove(namespace, argv[1])
                return 0
            for release, architectures, include in roots:
                native, *foreign = architectures.split(",")
                name = "-".join([release, "buildd", native, *foreign])
                tarball = held.enter_context(make_tarball(
                    namespace, name, native, include, "buildd", foreign,
                    COMMON_GLIBC, release))
                how = "taken" if tarball.taken else "made"
                print(f"{tarball}\t{how}\t{tarball.why or '-'}", flush=True)
            sys.stdin.read()
    except (Unavailable, Failed, OSError) as problem:
        print(f"debian_root: {problem}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
