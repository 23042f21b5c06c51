"""Checks of packaging/publish.sh on what it must refuse: a key it cannot
sign with, a folder that is not a release as its SHA256SUMS gives it,
and a step that fails half way. Each leaves the folder as it was. The
published repository itself is checked on the release's own files, in
release_test.py.
"""

import fcntl
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from apt_repository import (installed_version, served,
                            update_refused_for_want_of, upload,
                            use_repository)
from harness import (PythonDebian, add_cases, house_tool, path_with_fake,
                     source_file, tree_digests)
from walk_support.checks import need, run
from signing import Signers, SigningKey, public_keyring, publish
from walk_support.debian_root import RELEASES, cached_root, debian_architecture
from walk_support.namespaces import Namespace
from walk_support.processes import end, start

deb822 = PythonDebian("debian.deb822")

KEYRING_PACKAGE = "random-walk-1d-archive-keyring"
KEYRING = f"{KEYRING_PACKAGE}.gpg"

# Seconds that publishing a small folder may take.
PUBLISH_TIMEOUT = 120


def build_package(tree, dist, control, files=()):
    """A package that dpkg-deb builds in dist from tree, of the control
    fields control and files, each a path in it to its bytes; its name."""
    os.makedirs(os.path.join(tree, "DEBIAN"))
    with open(os.path.join(tree, "DEBIAN", "control"), "w") as fields:
        fields.write("".join(f"{name}: {value}\n"
                             for name, value in control.items()))
    for path, data in files:
        os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
        with open(os.path.join(tree, path), "wb") as file:
            file.write(data)
    name = (f"{control['Package']}_{control['Version']}_"
            f"{control['Architecture']}.deb")
    run("dpkg-deb", "--root-owner-group", "--build", tree,
        os.path.join(dist, name))
    return name


def small_release(folder, keys=(), version="1.0.0-1"):
    """A release folder in little, of the Debian version version: a
    package that dpkg-deb builds, the keyring package, holding keys (each
    a SigningKey), a source package's description, and SHA256SUMS for
    them."""
    dist = os.path.join(folder, "dist")
    os.makedirs(dist)
    common = {"Version": version,
              "Maintainer": "check <check@example.invalid>"}
    build_package(os.path.join(folder, "package"), dist, {
        "Package": "random-walk-1d", **common, "Architecture": "amd64",
        "Description": "check"})
    keyring = public_keyring(*keys)
    build_package(os.path.join(folder, "keyring"), dist, {
        "Package": KEYRING_PACKAGE, **common, "Architecture": "all",
        "Description": "check"}, [(f"usr/share/keyrings/{KEYRING}",
                                   keyring)])
    upstream = version.rpartition("-")[0]
    orig = f"random-walk-1d_{upstream}.orig.tar.gz"
    data = b"the source, in little\n"
    with open(os.path.join(dist, orig), "wb") as tarball:
        tarball.write(data)
    with open(os.path.join(dist, f"random-walk-1d_{version}.dsc"),
              "w") as dsc:
        dsc.write("Format: 3.0 (quilt)\nSource: random-walk-1d\n"
                  f"Binary: random-walk-1d, {KEYRING_PACKAGE}\n"
                  f"Architecture: any all\nVersion: {version}\n"
                  "Maintainer: check "
                  "<check@example.invalid>\nChecksums-Sha256:\n"
                  f" {hashlib.sha256(data).hexdigest()} {len(data)} {orig}\n"
                  f"Files:\n {hashlib.md5(data).hexdigest()} {len(data)} "
                  f"{orig}\n")
    run("sh", "-c", 'cd "$1" && sha256sum * >SHA256SUMS', "sums", dist)
    return dist


@house_tool
class Refuses(unittest.TestCase):
    """publish.sh refuses what it cannot publish, says why, and leaves
    the folder as it was, byte for byte."""

    def setUp(self):
        need("gpg", "gpgconf", "debsign", "dpkg-deb", "sha256sum")
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name
        # The key that the keyring package holds.
        self.held = self.key()
        self.dist = small_release(self.scratch, [self.held])

    def key(self, **options):
        key = SigningKey(self.scratch, **options)
        self.addCleanup(key.close)
        return key

    def check_refuses(self, case):
        """The case: what it does to the key or the folder, and what the
        refusal must say."""
        env, said = getattr(self, f"with_{case}")()
        before = tree_digests(self.dist)
        result = publish(self.dist, env, PUBLISH_TIMEOUT)
        self.assertTrue(result.returncode != 0, f"publish.sh passed: "
                        f"{result.stdout}{result.stderr}")
        self.assertIn(said, result.stderr)
        self.assertTrue(result.stderr.strip().splitlines()[-1].startswith(
            "publish.sh: "), f"the last line is no refusal: {result.stderr}")
        after = tree_digests(self.dist)
        self.assertTrue(after == before, f"the folder changed: "
                        f"{sorted(set(after.items()) ^ set(before.items()))}")

    def with_no_key(self):
        env = self.key().env
        env.pop("RANDOM_WALK_SIGNING_KEY", None)
        return env, "set RANDOM_WALK_SIGNING_KEY"

    def with_a_key_not_in_the_keyring(self):
        elsewhere = self.key()
        env = self.key().env
        env["RANDOM_WALK_SIGNING_KEY"] = elsewhere.fingerprint
        return env, f"holds no secret key {elsewhere.fingerprint}"

    def with_an_expired_key(self):
        key = self.key(created="20200101T000000", expire="1d")
        return key.signing_env, "has expired"

    def with_a_key_that_cannot_sign(self):
        key = self.key(usage="cert")
        return key.signing_env, "has no part that can sign"

    def with_no_checksums(self):
        os.remove(os.path.join(self.dist, "SHA256SUMS"))
        return self.held.signing_env, "it is no release folder"

    def with_no_source_package(self):
        run("sh", "-c", 'cd "$1" && rm *.dsc && sha256sum *.deb >SHA256SUMS',
            "sums", self.dist)
        return self.held.signing_env, "0 .dsc files"

    def with_a_changed_file(self):
        with open(os.path.join(self.dist, "random-walk-1d_1.0.0-1.dsc"),
                  "a") as dsc:
            dsc.write("Changed: yes\n")
        return self.held.signing_env, "do not match its SHA256SUMS"

    def with_a_lock_that_stays_held(self):
        # Another publishing, which holds the folder past the wait.
        holder = os.open(self.dist, os.O_RDONLY)
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX)
        return (dict(self.held.signing_env, RANDOM_WALK_LOCK_WAIT="1"),
                "stayed held by another publishing or release")

    def with_a_step_failing_half_way(self):
        # The indexes, made after the signatures.
        fakes = os.path.join(self.scratch, "bin")
        env = dict(self.held.signing_env, PATH=path_with_fake(
            fakes, "apt-ftparchive", 'echo "$0: out of order" >&2\nexit 1'))
        return env, "was left as it was"

    def with_a_key_that_the_keyring_package_does_not_hold(self):
        key = self.key()
        signers = Signers(self.scratch, self.held, key)
        self.addCleanup(signers.close)
        return (signers.signing_env,
                f"{KEYRING_PACKAGE}_1.0.0-1_all.deb does not hold "
                f"{key.fingerprint}")

CASES = {
    "no_key": "no key named",
    "a_key_not_in_the_keyring": "a key that gpg's keyring does not hold",
    "an_expired_key": "a key that has expired",
    "a_key_that_cannot_sign": "a key with no part that can sign",
    "no_checksums": "a folder without SHA256SUMS, which is no release",
    "no_source_package": "a folder whose SHA256SUMS lists no .dsc",
    "a_changed_file": "a folder with a file that its SHA256SUMS does not "
                      "give",
    "a_step_failing_half_way": "apt-ftparchive failing, after every "
                               "signature is made",
    "a_lock_that_stays_held": "the folder held by another publishing for "
                              "longer than it waits",
    "a_key_that_the_keyring_package_does_not_hold": (
        "a key beside the held one that the release's keyring package does "
        "not hold, which its users' apt would not trust"),
}
for _case, _what in CASES.items():
    def _test(self, case=_case):
        self.check_refuses(case)
    _test.__doc__ = (f"With {_what}, publish.sh fails, says why, and leaves "
                     f"the folder as it was.")
    setattr(Refuses, f"test_with_{_case}", _test)


# Stands for mv: the move that the counter in $COUNT reaches at $FAIL_AT
# fails, as on a full disk; every other moves.
FAILING_MV = f"""\
count=$(($(cat "$COUNT") + 1))
echo "$count" >"$COUNT"
if [ "$count" -eq "$FAIL_AT" ]; then
  echo "mv: cannot move: No space left on device" >&2
  exit 1
fi
exec {shutil.which("mv")} "$@"
"""


def digest(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def expect_whole(case, folder, keyring):
    """folder serves one whole repository signed by keyring's key: its
    InRelease holds, every index it names is as it says, by name and by
    its digest, every package and source file that the indexes name is
    as they say, and SHA256SUMS and every signature beside the files
    hold."""
    dists = os.path.join(folder, "dists", "stable")
    gpgv = ["gpgv", "--keyring", keyring]
    run(*gpgv, os.path.join(dists, "InRelease"))
    run(*gpgv, os.path.join(dists, "Release.gpg"),
        os.path.join(dists, "Release"))
    with open(os.path.join(dists, "Release")) as release:
        fields = deb822.Release(release)
    case.assertEqual(fields.get("Acquire-By-Hash"), "yes")
    for entry in fields["SHA256"]:
        sha256, name = entry["sha256"], entry["name"]
        index = os.path.join(dists, name)
        case.assertEqual(digest(index), sha256, name)
        by_hash = os.path.join(os.path.dirname(index), "by-hash", "SHA256",
                               sha256)
        case.assertEqual(digest(by_hash), sha256, by_hash)
        if name.endswith("/Packages"):
            with open(index) as packages:
                for package in deb822.Packages.iter_paragraphs(packages):
                    case.assertEqual(digest(os.path.join(
                        folder, package["Filename"])), package["SHA256"])
        elif name.endswith("/Sources"):
            with open(index) as sources:
                for source in deb822.Sources.iter_paragraphs(sources):
                    for item in source["Checksums-Sha256"]:
                        case.assertEqual(digest(os.path.join(
                            folder, source.get("Directory", "."),
                            item["name"])), item["sha256"], item["name"])
    run("sha256sum", "--check", "--strict", "--quiet", "SHA256SUMS",
        cwd=folder)
    with open(os.path.join(folder, "SHA256SUMS")) as sums:
        names = [line.split()[1] for line in sums]
    for name in [*names, "SHA256SUMS"]:
        path = os.path.join(folder, name)
        run(*gpgv, path + ".asc", path)


def scratch_and_keys(case):
    """A scratch folder and two throwaway keys for case, which go with
    it."""
    scratch = tempfile.TemporaryDirectory()
    case.addCleanup(scratch.cleanup)
    keys = [SigningKey(scratch.name) for _ in range(2)]
    for key in keys:
        case.addCleanup(key.close)
    return scratch.name, keys


@house_tool
class MovesIn(unittest.TestCase):
    """publish.sh moves a publishing into the folder so that whatever step
    fails, the folder serves one whole repository, and says which; and
    one publishing of a folder at a time."""

    def setUp(self):
        need("gpg", "gpgconf", "gpgv", "debsign", "dpkg-deb", "sha256sum",
             "apt-ftparchive", "flock")
        self.scratch, self.keys = scratch_and_keys(self)
        self.keyrings = [key.export(os.path.join(self.scratch,
                                                 f"key-{index}.gpg"))
                         for index, key in enumerate(self.keys)]

    def check_each_move_failing(self, earlier):
        """The move of each step in turn fails, into a release that earlier
        published, or not: each leaves the folder byte for byte as it was,
        and says so; then, with no move failing, the new repository is
        whole."""
        seed = small_release(os.path.join(self.scratch, "seed"), self.keys)
        if earlier:
            result = publish(seed, self.keys[0].signing_env, PUBLISH_TIMEOUT)
            self.assertEqual(result.returncode, 0, result.stderr)
        serves = "the earlier repository" if earlier else "no repository"
        fakes = os.path.join(self.scratch, "bin")
        path = path_with_fake(fakes, "mv", FAILING_MV)
        counter = os.path.join(self.scratch, "count")
        put_back = 0
        for step in range(1, 100):
            trial = os.path.join(self.scratch, "trial")
            shutil.rmtree(trial, ignore_errors=True)
            shutil.copytree(seed, trial)
            before = tree_digests(trial)
            with open(counter, "w") as count:
                count.write("0\n")
            result = publish(trial, dict(self.keys[1].signing_env, PATH=path,
                                         COUNT=counter, FAIL_AT=str(step)),
                             PUBLISH_TIMEOUT)
            if result.returncode == 0:
                break
            with self.subTest(step=step):
                said = result.stderr.strip().splitlines()[-1]
                self.assertRegex(said, r"^publish\.sh: publishing failed.*; "
                                 rf"{re.escape(trial)} was (left as it was|"
                                 rf"put back as it was, and serves "
                                 rf"{serves} as before)\.$")
                put_back += "put back" in said
                after = tree_digests(trial)
                changed = sorted(set(after.items()) ^ set(before.items()))
                self.assertTrue(after == before,
                                f"the folder changed: {changed}")
        # Each file that moves in: a signature, the key, the .dsc and its
        # sums, the indexes by name and by digest, and InRelease.
        self.assertGreater(put_back, 15, "the failing moves were not in "
                           "the move-in")
        expect_whole(self, trial, self.keyrings[1])
        self.assertEqual([name for name in os.listdir(trial)
                          if name.startswith(".")], [])

    def test_serves_all_readers_under_any_umask(self):
        """Published under umask 077, first and again with another key,
        every file and folder of the repository may be read by all, as a
        web server that serves it as another user must."""
        dist = small_release(os.path.join(self.scratch, "release"),
                             self.keys)
        for key in self.keys:
            result = publish(dist, key.signing_env, PUBLISH_TIMEOUT,
                             umask=0o077)
            self.assertEqual(result.returncode, 0, result.stderr)
            private = []
            for top, folders, names in os.walk(dist):
                for name in folders + names:
                    path = os.path.join(top, name)
                    needs = 0o005 if os.path.isdir(path) else 0o004
                    if os.stat(path).st_mode & needs != needs:
                        private.append(os.path.relpath(path, dist))
            self.assertEqual(private, [], "not readable by all")

    def test_each_move_failing_into_a_first_publishing(self):
        self.check_each_move_failing(earlier=False)

    def test_each_move_failing_into_an_earlier_publishing(self):
        self.check_each_move_failing(earlier=True)

    def test_two_publishings_at_once_take_turns(self):
        """Two publishings of one folder, started while a third holds it,
        each wait, say so, and then publish one after the other: the folder
        serves one whole repository, of the last of them, and holds
        nothing of theirs beside it."""
        dist = small_release(os.path.join(self.scratch, "release"),
                             self.keys)
        holder = os.open(dist, os.O_RDONLY)
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX)
        runs = []
        for key in self.keys:
            process = start(["bash", source_file("packaging", "publish.sh"),
                             dist], env=key.signing_env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
            self.addCleanup(end, process)
            runs.append(process)
        # Each waits, and says so, while the folder is held.
        for process in runs:
            self.assertIn("waiting for it to end", process.stderr.readline())
        fcntl.flock(holder, fcntl.LOCK_UN)
        for process in runs:
            _, err = process.communicate(timeout=PUBLISH_TIMEOUT)
            self.assertEqual(process.returncode, 0, err)
        keyring = os.path.join(dist, "random-walk-1d-archive-keyring.gpg")
        expect_whole(self, dist, keyring)
        self.assertEqual(sorted(os.listdir(os.path.join(dist, "dists"))),
                         ["stable"])
        self.assertEqual([name for name in os.listdir(dist)
                          if name.startswith(".")], [])


class Keyring(unittest.TestCase):
    """The keyring package of each release, which carries the keys to
    users, through a rotation from one key to another, as the release
    checklist makes it: each release in a folder of its own, its keyring
    holding the keys that sign it, published there, and uploaded to the
    site in place of the last; in fresh roots of Debian 12 and 13 of this
    machine's, with the README's stanza as their only source."""

    def setUp(self):
        need("gpg", "gpgconf", "debsign", "dpkg-deb", "apt-ftparchive",
             "chroot", "unshare")
        self.scratch, self.keys = scratch_and_keys(self)
        self.site = os.path.join(self.scratch, "site")
        os.makedirs(self.site)

    def release(self, version, *keys):
        """A release of version whose keyring holds keys, published in a
        folder of its own, signed with them, and uploaded to the site in
        place of what it held; the keyring package's version there."""
        dist = small_release(os.path.join(self.scratch, version), keys,
                             version)
        with Signers(self.scratch, *keys) as signers:
            result = publish(dist, signers.signing_env, PUBLISH_TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        upload(dist, self.site)
        debs = [name for name in os.listdir(self.site)
                if name.startswith(KEYRING_PACKAGE + "_") and
                name.endswith(".deb")]
        self.assertEqual(len(debs), 1, debs)
        return debs[0].split("_")[1]

    def check_rotation(self, debian):
        a, b = self.keys
        with Namespace() as namespace, served(self.site) as url, \
                cached_root(namespace, self.scratch, debian_architecture(),
                            release=debian) as packaged, \
                cached_root(namespace, self.scratch, debian_architecture(),
                            release=debian) as by_hand:
            self.assertEqual(self.release("1.0.0-1", a), "1.0.0-1")
            for root in (packaged, by_hand):
                use_repository(root, url, os.path.join(self.site, KEYRING))
                root.run("apt-get", "update")
            packaged.run("apt-get", "install", "-y", KEYRING_PACKAGE)
            self.assertEqual(installed_version(packaged, KEYRING_PACKAGE),
                             "1.0.0-1")
            self.assertEqual(self.release("1.0.0-2", a, b), "1.0.0-2")
            packaged.run("apt-get", "update")
            packaged.run("apt-get", "upgrade", "-y")
            self.assertEqual(installed_version(packaged, KEYRING_PACKAGE),
                             "1.0.0-2")
            self.assertEqual(self.release("1.0.0-3", b), "1.0.0-3")
            packaged.run("apt-get", "update")
            said = update_refused_for_want_of(by_hand, b.fingerprint)
            print(f"{RELEASES[debian]}: {said.strip().splitlines()[-1]}")


add_cases(Keyring, "check_rotation", {
    f"a_rotation_reaches_a_debian_{name.split()[-1]}_root_through_the_package": (
        debian, f"A {name} root that installed the keyring package from a "
        f"publishing signed by key A upgrades it through one signed by A and "
        f"B, and then still updates from one signed by B alone; a root that "
        f"took A's key file alone fails that last update, as apt refuses "
        f"it. Each release's keyring package is of the release's version.")
    for debian, name in RELEASES.items()})

if __name__ == "__main__":
    unittest.main()
