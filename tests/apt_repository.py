"""A published apt repository as its users meet it: served over HTTP on
this machine, as a host would serve it, and used in a Debian root with the
README's stanza as its only source."""

import contextlib
import functools
import http.server
import os
import re
import shutil
import subprocess
import threading

from harness import DEBIAN_PACKAGE, PythonDebian, source_file
from walk_support.namespaces import COMMAND_TIMEOUT

deb822 = PythonDebian("debian.deb822")


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *_):
        pass

    def send_head(self):
        # A check publishes again within the second of apt's last read,
        # which Last-Modified cannot tell apart: "not modified" would keep
        # apt on the earlier index, so every answer is the file whole.
        del self.headers["If-Modified-Since"]
        return super().send_head()


@contextlib.contextmanager
def served(folder):
    """folder, served over HTTP on this machine as a host would serve it,
    while the block runs: its address."""
    handler = functools.partial(QuietHandler, directory=folder)
    with http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                         handler) as server:
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            yield f"http://127.0.0.1:{server.server_port}/"
        finally:
            server.shutdown()
            thread.join()


def readme_stanza():
    """The README's deb822 stanza for the repository."""
    with open(source_file("README.md")) as readme:
        found = re.search(r"^```text\n(Types: .*?)^```$", readme.read(),
                          re.MULTILINE | re.DOTALL)
    if not found:
        raise AssertionError("the README gives no stanza of Types, URIs, "
                             "... for apt")
    return found[1]


def use_repository(root, url, keyring):
    """The README's stanza, with url for URIs, as the root's only apt
    source, none of Debian's, and keyring where its Signed-By says."""
    stanza = readme_stanza()
    fields = deb822.Deb822(stanza)
    for field in ("Types", "URIs", "Suites", "Components", "Signed-By"):
        if field not in fields:
            raise AssertionError(f"the README's stanza has no {field}")
    apt = os.path.join(root.path, "etc", "apt")
    with contextlib.suppress(FileNotFoundError):
        os.remove(os.path.join(apt, "sources.list"))
    for name in os.listdir(os.path.join(apt, "sources.list.d")):
        os.remove(os.path.join(apt, "sources.list.d", name))
    with open(os.path.join(apt, "sources.list.d", "random-walk-1d.sources"),
              "w") as sources:
        sources.write(re.sub(r"^URIs: .*$", f"URIs: {url}", stanza,
                             flags=re.MULTILINE))
    trusted = root.path + fields["Signed-By"]
    os.makedirs(os.path.dirname(trusted), exist_ok=True)
    shutil.copy(keyring, trusted)
    # Each check reads the repository afresh.
    lists = os.path.join(root.path, "var", "lib", "apt", "lists")
    for name in os.listdir(lists):
        if os.path.isfile(os.path.join(lists, name)):
            os.remove(os.path.join(lists, name))


def installed_version(root, package=DEBIAN_PACKAGE):
    """The version of package that dpkg has installed in root, or None."""
    shown = subprocess.run(root.command(
        "dpkg-query", "-W", "-f=${db:Status-Abbrev} ${Version}", package),
        capture_output=True, text=True)
    status, _, version = shown.stdout.partition(" ")
    return version.strip() if shown.returncode == 0 and \
        status.startswith("ii") else None


def attempt(root, *argv):
    """argv in root, whatever its status: the status, and what it said."""
    result = subprocess.run(root.command(*argv), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True,
                            timeout=COMMAND_TIMEOUT)
    return result.returncode, result.stdout


def upload(dist, site):
    """dist's files, hidden ones aside, in site in place of all it held,
    as a published release folder is uploaded to where the README's
    stanza points."""
    shutil.rmtree(site, ignore_errors=True)
    shutil.copytree(dist, site, ignore=shutil.ignore_patterns(".*"))


def update_refused_for_want_of(root, fingerprint):
    """apt-get update in root, which must fail for want of the key of
    fingerprint, as apt names it; what apt said, or AssertionError."""
    status, said = attempt(root, "apt-get", "--error-on=any", "update")
    # gpgv names the key by its long id, sqv by its fingerprint.
    if status == 0 or not re.search(rf"NO_PUBKEY {fingerprint[-16:]}|"
                                    rf"Missing key {fingerprint}", said):
        raise AssertionError(f"apt-get update, status {status}, did not "
                             f"fail for want of {fingerprint}: {said}")
    return said
