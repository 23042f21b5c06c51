"""Checks of packaging/publish.sh on what it must refuse: a key it cannot
sign with, a folder that is not a release as its SHA256SUMS gives it,
and a step that fails half way. Each leaves the folder as it was. The
published repository itself is checked on the release's own files, in
release_test.py.
"""

import os
import tempfile
import unittest

from harness import need, path_with_fake, run, tree_digests
from signing import SigningKey, publish

# Seconds that publishing a small folder may take.
PUBLISH_TIMEOUT = 120


def small_release(folder):
    """A release folder in little: a package that dpkg-deb builds, a
    source package's description, and SHA256SUMS for them."""
    package = os.path.join(folder, "package")
    os.makedirs(os.path.join(package, "DEBIAN"))
    with open(os.path.join(package, "DEBIAN", "control"), "w") as control:
        control.write("Package: random-walk-1d\nVersion: 1.0.0-1\n"
                      "Architecture: amd64\nMaintainer: check "
                      "<check@example.invalid>\nDescription: check\n")
    dist = os.path.join(folder, "dist")
    os.makedirs(dist)
    run("dpkg-deb", "--root-owner-group", "--build", package,
        os.path.join(dist, "random-walk-1d_1.0.0-1_amd64.deb"))
    with open(os.path.join(dist, "random-walk-1d_1.0.0-1.dsc"), "w") as dsc:
        dsc.write("Format: 3.0 (quilt)\nSource: random-walk-1d\n"
                  "Version: 1.0.0-1\n")
    run("sh", "-c", 'cd "$1" && sha256sum * >SHA256SUMS', "sums", dist)
    return dist


class Refuses(unittest.TestCase):
    """publish.sh refuses what it cannot publish, says why, and leaves
    the folder as it was, byte for byte."""

    def setUp(self):
        need("gpg", "gpgconf", "debsign", "dpkg-deb", "sha256sum")
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name
        self.dist = small_release(self.scratch)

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
        return self.key().signing_env, "it is no release folder"

    def with_no_source_package(self):
        run("sh", "-c", 'cd "$1" && rm *.dsc && sha256sum *.deb >SHA256SUMS',
            "sums", self.dist)
        return self.key().signing_env, "0 .dsc files"

    def with_a_changed_file(self):
        with open(os.path.join(self.dist, "random-walk-1d_1.0.0-1.dsc"),
                  "a") as dsc:
            dsc.write("Changed: yes\n")
        return self.key().signing_env, "do not match its SHA256SUMS"

    def with_a_step_failing_half_way(self):
        # The indexes, made after the signatures.
        fakes = os.path.join(self.scratch, "bin")
        env = dict(self.key().signing_env, PATH=path_with_fake(
            fakes, "apt-ftparchive", 'echo "$0: out of order" >&2\nexit 1'))
        return env, "was left as it was"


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
}
for _case, _what in CASES.items():
    def _test(self, case=_case):
        self.check_refuses(case)
    _test.__doc__ = (f"With {_what}, publish.sh fails, says why, and leaves "
                     f"the folder as it was.")
    setattr(Refuses, f"test_with_{_case}", _test)


if __name__ == "__main__":
    unittest.main()
