"""Throwaway OpenPGP keys for the checks of the signed release, and
packaging/publish.sh run with them. Each key is in a GNUPGHOME of its
own, which goes with it, its gpg-agent ended first. (gpg
starts the agent as a daemon, which no process group holds; an agent
whose folder is gone ends itself within a minute.)"""

import os
import re
import shutil
import subprocess
import tempfile

from harness import source_file, under_umask
from walk_support.checks import need, run
from walk_support.closing import Closing

# Seconds that gpg may take for one command, and publish.sh for a whole
# release.
GPG_TIMEOUT = 60
PUBLISH_TIMEOUT = 300

# The checks' own key, secret part and all, which nothing but a check
# trusts: the key that the release checks' clones put in the keyring
# package, so that both makes of the release give the same bytes, and the
# checks publish with.
CHECKS_KEY = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                          "checks-key.asc")

# The keyring package's keys, as debian/ has them: gpg's binary keyring.
KEYRING_FILE = os.path.join("debian", "random-walk-1d-archive-keyring.gpg")

# gpg-agent's sockets are in the keyring's folder, and gpg takes no
# socket path longer than 106 bytes (measured with GnuPG 2.2): the longest
# of their names, in the folder that mkdtemp names, in a folder of at most
# this length.
SOCKET_FOLDER_ROOM = 106 - len("/gnupg-XXXXXXXX/S.gpg-agent.browser")


class Home(Closing):
    """A keyring of gpg's own, a GNUPGHOME under folder, which goes with
    its gpg-agent when it is closed."""

    def __init__(self, folder=None):
        need("gpg", "gpgconf")
        folder = os.path.abspath(folder or tempfile.gettempdir())
        if len(folder) > SOCKET_FOLDER_ROOM:
            folder = "/tmp"
        self.home = tempfile.mkdtemp(prefix="gnupg-", dir=folder)
        os.chmod(self.home, 0o700)

    @property
    def env(self):
        """The environment in which gpg reads this keyring."""
        return dict(os.environ, GNUPGHOME=self.home)

    def gpg(self, *arguments, data=None):
        """gpg with this keyring, with data on its input, which must
        succeed; its output, as bytes."""
        return run("gpg", "--batch", "--quiet", *arguments, input=data,
                   env=self.env, timeout=GPG_TIMEOUT).stdout

    def close(self):
        if self.home:
            subprocess.run(["gpgconf", "--kill", "all"], env=self.env,
                           capture_output=True, timeout=GPG_TIMEOUT)
            shutil.rmtree(self.home, ignore_errors=True)
            self.home = None


class SigningKey(Home):
    """A key made for one check, in a keyring of its own under folder:
    usage is what gpg --quick-gen-key takes (sign, or cert for a key that
    cannot sign), and expire its expiry; created, if given, is the moment
    (gpg's ISO form, 20200101T000000) that gpg takes for now as it makes
    it, so that a key made as of long ago has expired. With secret, a
    file of an exported secret key such as CHECKS_KEY, it is that key."""

    def __init__(self, folder=None, usage="sign", expire="1d",
                 created=None, secret=None):
        super().__init__(folder)
        with self.opening():
            when = [f"--faked-system-time={created}!"] if created else []
            if secret:
                self.gpg("--import", secret)
            else:
                self.gpg(*when, "--passphrase", "", "--quick-gen-key",
                         "random_walk_1d check <check@example.invalid>",
                         "ed25519", usage, expire)
            listing = self.gpg("--with-colons",
                               "--list-secret-keys").decode()
            self.fingerprint = re.search(r"^fpr:(?:[^:]*:){8}([0-9A-F]{40}):",
                                         listing, re.MULTILINE)[1]

    @property
    def signing_env(self):
        """The environment in which publish.sh signs with this key."""
        return dict(self.env, RANDOM_WALK_SIGNING_KEY=self.fingerprint)

    def public(self):
        """The public key, as gpg's binary keyring of it."""
        return self.gpg("--export", self.fingerprint)

    def export(self, path):
        """The public key, as a keyring file at path that apt's Signed-By
        and gpgv take."""
        with open(path, "wb") as keyring:
            keyring.write(self.public())
        return path


def checks_key(folder):
    """The checks' own key (CHECKS_KEY), in a keyring of its own under
    folder, which goes when it is closed: the key of the release checks'
    keyring package, and of their publishing."""
    os.makedirs(folder, exist_ok=True)
    return SigningKey(folder, secret=CHECKS_KEY)


def public_keyring(*keys):
    """The public parts of keys, SigningKeys, as one binary keyring."""
    return b"".join(key.public() for key in keys)


class Signers(Home):
    """The secret parts of several SigningKeys in one keyring of its own
    under folder, which goes when it is closed: publish.sh signs with them
    all at once."""

    def __init__(self, folder, *keys):
        super().__init__(folder)
        self.keys = keys
        with self.opening():
            for key in keys:
                self.gpg("--import", data=key.gpg("--export-secret-keys",
                                                  key.fingerprint))

    @property
    def signing_env(self):
        """The environment in which publish.sh signs with every key."""
        return dict(self.env, RANDOM_WALK_SIGNING_KEY=" ".join(
            key.fingerprint for key in self.keys))


# The subject of the commit that hold_keys makes.
KEYS_HELD = "The keyring package holds the checks' keys"


def hold_keys(checkout, *keys):
    """The keyring package's keys in checkout made keys, each a
    SigningKey, and committed, as the release checklist has a new key
    added: by the checks' own author, at the time of the checkout's last
    commit, so that clones of one commit given the same keys make the same
    commit, and the same release. A checkout that holds them already is
    left as it is."""
    held = public_keyring(*keys)
    with open(os.path.join(checkout, KEYRING_FILE), "rb") as keyring:
        if keyring.read() == held:
            return
    with open(os.path.join(checkout, KEYRING_FILE), "wb") as keyring:
        keyring.write(held)
    when = run("git", "-C", checkout, "log", "-1",
               "--format=@%ct +0000").stdout.decode().strip()
    run("git", "-C", checkout, "-c", "user.name=check", "-c",
        "user.email=check@example.invalid", "commit", "--quiet", "-m",
        KEYS_HELD, KEYRING_FILE,
        env=dict(os.environ, GIT_AUTHOR_DATE=when, GIT_COMMITTER_DATE=when))


def publish(folder, env, timeout=PUBLISH_TIMEOUT, umask=None):
    """publish.sh on folder, in env, with no input, under umask if given:
    its status, and its output and errors apart."""
    return subprocess.run(["bash", source_file("packaging", "publish.sh"),
                           folder], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout,
                          preexec_fn=under_umask(umask))
