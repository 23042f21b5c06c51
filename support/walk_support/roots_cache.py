"""Tarballs of Debian roots, kept between runs by the content of what
makes them, as sbuild's and autopkgtest's users keep theirs in ~/.cache.

An entry is FOLDER/NAME-KEY.tar, where KEY is a digest of every input
that decides its bytes, as its caller gives them. Beside it,
NAME-KEY.tar.inputs holds those inputs, NAME-KEY.tar.record its size and
SHA-256 and when it was made, written once it is whole, and
NAME-KEY.tar.lock, which a run holds
exclusively while it makes or checks the entry, and shared while it uses
it. So two runs at once never use a half-written entry: the one that
makes it holds it, and the other waits. An entry that does not match its
record, one cut short say, is found before use and made anew, saying so.
A run that makes an entry of NAME where one of other inputs was kept
says which inputs differ: where the inputs are a JSON object, each field
that differs, and in a field that lists NAME=VALUE items (packages at
their versions, say), each item that is new, gone or changed. Once a run
has made an entry, the entries of the same NAME that other keys gave,
and that no run holds, go.

Beside the entries, remembered() keeps small results that are costly to
learn and that their inputs decide, such as the packages that a root
would hold, as apt resolves them from indexes of known digests, in
FOLDER/remembered-KEY.json; one unused for REMEMBERED_FOR seconds goes.

FOLDER is ${XDG_CACHE_HOME:-~/.cache}/random_walk_1d. Where
RANDOM_WALK_TAKEN_ROOTS names folders, separated by colons, of other
caches, as CI's jobs take the roots of other jobs, a run takes a whole
entry or a remembered result that FOLDER lacks from there, as it is, and
changes nothing there: what it makes goes in FOLDER. Where
RANDOM_WALK_FRESH_ROOTS holds a moment, in seconds since the epoch
(date +%s), every entry made before it is made anew.
"""

import contextlib
import fcntl
import glob
import hashlib
import json
import os
import secrets
import time

FRESH = "RANDOM_WALK_FRESH_ROOTS"
TAKEN = "RANDOM_WALK_TAKEN_ROOTS"
CHUNK = 1 << 20
# Seconds that a remembered result is kept unused.
REMEMBERED_FOR = 14 * 24 * 3600
# The differences that a run names at most, of the inputs of an entry
# that it made anew.
SAID_AT_MOST = 12


class Entry(str):
    """The path of an entry; taken says whether the run took it from the
    cache, and why, where it was made, what made it so."""

    def __new__(cls, path, taken, why=None):
        entry = super().__new__(cls, path)
        entry.taken, entry.why = taken, why
        return entry


def folder():
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(
        os.path.expanduser("~"), ".cache")
    return os.path.join(cache, "random_walk_1d")


def taken(name):
    """The paths of name in each folder of the caches that a run takes
    from as they are."""
    return [os.path.join(other, name)
            for other in os.environ.get(TAKEN, "").split(os.pathsep) if other]


def key_of(inputs):
    """The key of an entry whose bytes inputs, a text, decides."""
    return hashlib.sha256(inputs.encode()).hexdigest()[:16]


def digest(path):
    """The size and SHA-256 of the file at path."""
    sha256 = hashlib.sha256()
    size = 0
    with open(path, "rb") as file:
        while chunk := file.read(CHUNK):
            sha256.update(chunk)
            size += len(chunk)
    return size, sha256.hexdigest()


def fault(path):
    """What is wrong with the entry at path, or None if it is whole and
    was made after the moment that RANDOM_WALK_FRESH_ROOTS gives."""
    try:
        with open(path + ".record") as record:
            size, sha256, made = record.read().split()
    except (OSError, ValueError):
        return "it has no record"
    fresh = os.environ.get(FRESH, "")
    if fresh and float(made) < float(fresh):
        return f"{FRESH} asks for roots made after {fresh}"
    try:
        if os.path.getsize(path) != int(size):
            return (f"it holds {os.path.getsize(path)} bytes, not the "
                    f"{size} it was made with")
    except OSError as problem:
        return str(problem)
    if digest(path)[1] != sha256:
        return "its SHA-256 is not the one it was made with"
    return None


def items(values):
    """A list of NAME=VALUE texts as a dict, or None where it is not one."""
    if not isinstance(values, list) or not all(
            isinstance(value, str) and "=" in value for value in values):
        return None
    return dict(value.split("=", 1) for value in values)


def differences(earlier, inputs):
    """What differs between two texts of inputs, a line each."""
    try:
        was, now = json.loads(earlier), json.loads(inputs)
    except ValueError:
        was = now = None
    if not (isinstance(was, dict) and isinstance(now, dict)):
        return ["its inputs differ"]
    lines = []
    for field in sorted({*was, *now}):
        if was.get(field) == now.get(field):
            continue
        before, after = items(was.get(field)), items(now.get(field))
        if before is None or after is None:
            lines.append(f"its field {field} differs")
            continue
        for name in sorted({*before, *after}):
            if name not in after:
                lines.append(f"{name} {before[name]} is gone")
            elif name not in before:
                lines.append(f"{name} {after[name]} is new")
            elif before[name] != after[name]:
                lines.append(f"{name} {before[name]} is now {after[name]}")
    return lines


def others(cache, name, path):
    """The entries of name in cache but the one at path, each NAME-KEY.tar
    for a KEY that key_of gives: not those of a longer name that starts
    with name."""
    for other in glob.glob(os.path.join(glob.escape(cache), f"{name}-*.tar")):
        rest = other[len(os.path.join(cache, name)) + 1:-len(".tar")]
        if other != path and len(rest) == 16 and "-" not in rest:
            yield other


def replaced(cache, name, path, inputs):
    """Why the entry of name at path is made where another of name was
    kept: what differs from the inputs of the newest of them; or that
    none was."""
    kept = [other + ".inputs" for other in others(cache, name, path)
            if os.path.exists(other + ".inputs")]
    if not kept:
        return f"no entry of {name} was kept"
    newest = max(kept, key=os.path.getmtime)
    with open(newest) as file:
        found = differences(file.read(), inputs)
    shown = "; ".join(found[:SAID_AT_MOST])
    if len(found) > SAID_AT_MOST:
        shown += f"; and {len(found) - SAID_AT_MOST} more"
    return (f"its inputs differ from those of "
            f"{os.path.basename(newest)[:-len('.inputs')]}: "
            f"{shown or 'in nothing that can be named'}")


def remembered(inputs, learn, cache=None):
    """The result of learn(), a value that JSON takes, that inputs, a
    text, decides: as it was kept for them, or learnt now and kept."""
    cache = cache or folder()
    os.makedirs(cache, exist_ok=True)
    path = os.path.join(cache, f"remembered-{key_of(inputs)}.json")
    for kept in (path, *taken(os.path.basename(path))):
        try:
            with open(kept) as file:
                result = json.load(file)["result"]
            if kept == path:
                os.utime(path)
            return result
        except (OSError, ValueError, KeyError, TypeError):
            pass
    result = learn()
    # A file of this run's own, whatever its pid: runs in PID namespaces of
    # their own, as CI's jobs, can share the folder and a pid.
    new = f"{path}.{secrets.token_hex(8)}.new"
    kept = open(new, "x")
    try:
        with kept:
            json.dump({"inputs": inputs, "result": result}, kept)
        os.replace(new, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.remove(new)
        raise
    now = time.time()
    for other in glob.glob(os.path.join(glob.escape(cache),
                                        "remembered-*.json")):
        with contextlib.suppress(OSError):
            if now - os.path.getmtime(other) > REMEMBERED_FOR:
                os.remove(other)
    return result


def remove(path):
    for name in (path, path + ".record", path + ".new", path + ".inputs"):
        with contextlib.suppress(FileNotFoundError):
            os.remove(name)


def prune(cache, name, kept):
    """The entries of name but kept that no run holds."""
    for path in others(cache, name, kept):
        with open(path + ".lock", "a") as lock:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                continue
            # The lock file stays: a run of those inputs may wait on it.
            remove(path)


@contextlib.contextmanager
def whole(path):
    """path while the block runs, held shared, if it is a whole entry; or
    else None. A missing lock is not made: nothing made the entry whole,
    and a cache taken as it is stays as it was."""
    try:
        lock = open(path + ".lock")
    except OSError:
        yield None
        return
    with lock:
        fcntl.flock(lock, fcntl.LOCK_SH)
        yield path if os.path.exists(path) and fault(path) is None else None


@contextlib.contextmanager
def entry(name, inputs, make, say=print, cache=None):
    """The path of the entry of name for inputs, held shared while the
    block runs, as an Entry; make(path) makes its tarball at path where no
    whole entry is kept, in cache or in the caches taken as they are. Says
    whether it took the entry or made it, and why."""
    cache = cache or folder()
    os.makedirs(cache, exist_ok=True)
    path = os.path.join(cache, f"{name}-{key_of(inputs)}.tar")
    # Any number take a whole entry at once, each holding it shared; one
    # alone makes it, holding it alone, and then takes it too.
    for kept in (path, *taken(os.path.basename(path))):
        with whole(kept) as found:
            if found:
                say(f"took {found} from the cache")
                yield Entry(found, True)
                return
    with open(path + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        found = os.path.exists(path)
        problem = fault(path) if found else None
        if found and problem is None:
            say(f"took {path} from the cache")
            made = Entry(path, True)
        else:
            if problem:
                why = f"the kept one was no good: {problem}"
                say(f"the cached {path} is no good ({problem}): it is made "
                    f"anew (RELEASING.md#roots-cache)")
            else:
                why = replaced(cache, name, path, inputs)
            remove(path)
            make(path + ".new")
            size, sha256 = digest(path + ".new")
            with open(path + ".inputs", "w") as kept:
                kept.write(inputs)
            os.rename(path + ".new", path)
            with open(path + ".record.new", "w") as record:
                record.write(f"{size} {sha256} {time.time()}\n")
            os.rename(path + ".record.new", path + ".record")
            say(f"made {path}: {why}")
            prune(cache, name, path)
            made = Entry(path, False, why)
        fcntl.flock(lock, fcntl.LOCK_SH)
        yield made
