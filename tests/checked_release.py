"""The release as its checks make it: the maintainer's own commands, with
the checks' key, and for the second make, elsewhere. CI's release jobs run
these, and so do the release checks where no release is given them.

usage: python3 tests/checked_release.py hold-key
       python3 tests/checked_release.py sign COMMAND...
       python3 tests/checked_release.py elsewhere PLACE COMMAND...

hold-key commits the checks' key (signing.CHECKS_KEY) as the keyring
package's keys, in the checkout here, as signing.hold_keys does: every
checkout of one commit that holds it so has the same commit, and makes the
same release. A checkout that holds it already is left as it is.

sign runs COMMAND, packaging/publish.sh FOLDER, signing with the checks'
key, in a keyring of its own that goes after it.

elsewhere makes the release again, as the proof that it is reproducible:
it clones the checkout here to PLACE, which must not be there, under
another umask than a maintainer's, 002, holds the checks' key there, and
runs COMMAND, whose first word is a path in the clone, with the second
make's environment (second_make). Its status is COMMAND's.
"""

import os
import shutil
import subprocess
import sys
import tempfile

from harness import path_with_fake, under_umask
from signing import checks_key, hold_keys
from walk_support import unpacking

# The umask of the second make: a shared group's.
UMASK_AGAIN = 0o002
# The cross builds of the second make that run sbuild with its own
# defaults for apt's lists, which it updates in the root, beside the
# native build: one of each kind, a cross build in Debian 12's root and
# one in Debian 13's.
UPDATING = ("arm64", "riscv64")


def hold_key(checkout):
    """The checks' key, committed as the keyring package's keys in
    checkout, unless they are so already."""
    with tempfile.TemporaryDirectory() as scratch, checks_key(scratch) as key:
        hold_keys(checkout, key)


# The machine's apt, out of order, and its dpkg, knowing no foreign
# architecture, for the second make: scripts for path_with_fake. apt with
# a configuration of its own, as mmdebstrap runs it for a root, works, and
# so does asking its version, as mmdebstrap does to find it.
def no_apt(tool):
    return (f'[ -z "$APT_CONFIG" ] && [ "$*" != --version ] || '
            f'exec {shutil.which(tool)} "$@"\n'
            'echo "$0: out of order" >&2\nexit 100')


def no_foreign_architecture():
    return ('[ "$1" != --print-foreign-architectures ] || exit 0\n'
            f'exec {shutil.which("dpkg")} "$@"')


# tar as root runs it, for the second make: it keeps an archive's modes
# where it is not told not to, instead of taking the umask.
def tar_as_root():
    return f'exec {shutil.which("tar")} --same-permissions "$@"'


# sbuild as the release runs it, but updating apt's lists in the native
# build, which names no host, and in UPDATING's, for the second make.
def sbuild_updating():
    hosts = " ".join(f'"--host={arch}"' for arch in UPDATING)
    return ('host=\nfor argument do\n'
            '  case $argument in --host=*) host=$argument ;; esac\ndone\n'
            f'for updating in "" {hosts}; do\n'
            '  [ "$host" = "$updating" ] || continue\n'
            '  for argument do\n    shift\n'
            '    [ "$argument" = --no-apt-update ] || '
            'set -- "$@" "$argument"\n  done\ndone\n'
            f'exec {shutil.which("sbuild")} "$@"')


def second_make(fakes):
    """The changes of environment that the second make runs with, its
    fakes made in the folder fakes: nothing of the machine's apt, which
    the release needs none of (apt-cache and apt-get fail with the
    machine's own configuration, and dpkg knows no foreign architecture),
    git's own configuration telling git archive to take the umask, a tar
    that keeps an archive's modes, as root's does, sbuild with its own
    defaults for apt's lists in the native build and UPDATING's (it
    updates them in the root, and upgrades nothing), every root unpacked
    on disk, where a root whose lists are updated has room, and native
    packages built without their tests (nocheck), which the first make's
    build runs: Debian expects nocheck to change no package's bytes, and
    the files are compared."""
    path_with_fake(fakes, "apt-cache", no_apt("apt-cache"))
    path_with_fake(fakes, "apt-get", no_apt("apt-get"))
    path_with_fake(fakes, "dpkg", no_foreign_architecture())
    path_with_fake(fakes, "tar", tar_as_root())
    path = path_with_fake(fakes, "sbuild", sbuild_updating())
    git_config = os.path.join(fakes, "gitconfig")
    with open(git_config, "w") as config:
        config.write("[tar]\n\tumask = user\n")
    return {"PATH": path, "GIT_CONFIG_GLOBAL": git_config,
            "DEB_BUILD_OPTIONS": "nocheck", unpacking.MEMORY: None}


def elsewhere(place, command):
    """command, its first word a path in place, run in a clone of the
    checkout here made at place, under UMASK_AGAIN, with the checks' key
    and second_make's environment; its status."""
    place = os.path.abspath(place)
    here = subprocess.run(["git", "rev-parse", "--show-toplevel"],
                          check=True, capture_output=True,
                          text=True).stdout.strip()
    os.makedirs(os.path.dirname(place), exist_ok=True)
    subprocess.run(["git", "clone", "--quiet", "--no-hardlinks", here, place],
                   check=True, preexec_fn=under_umask(UMASK_AGAIN))
    hold_key(place)
    changes = second_make(place + "-fakes")
    env = {name: value for name, value in {**os.environ, **changes}.items()
           if value is not None}
    return subprocess.run([os.path.join(place, command[0]), *command[1:]],
                          cwd=place, env=env,
                          preexec_fn=under_umask(UMASK_AGAIN)).returncode


def sign(command):
    """command, run signing with the checks' key; its status."""
    with tempfile.TemporaryDirectory() as scratch, checks_key(scratch) as key:
        return subprocess.run(command, env=key.signing_env).returncode


def main(arguments):
    if arguments == ["hold-key"]:
        hold_key(os.getcwd())
        return 0
    if len(arguments) >= 2 and arguments[0] == "sign":
        return sign(arguments[1:])
    if len(arguments) >= 3 and arguments[0] == "elsewhere":
        return elsewhere(arguments[1], arguments[2:])
    sys.exit(__doc__.split("\n\n")[1])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
