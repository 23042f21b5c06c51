#!/usr/bin/env python3
"""End-to-end checks of the built random_walk_1d program.

usage: e2e_test.py [--emulated] CASE -- COMMAND...

COMMAND starts the program (for a cross build, the emulator and then the
binary). CASE is one of the check_* functions below, without its prefix.
Exits 0 on success, 1 on failure and 77 when the case cannot run here.
Every process a case starts is ended before the case returns.
"""

import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import walk_reference

SKIP = 77

# The walker's columns for the first 30 frames of the walk.
FIRST_POSITIONS = [1, 0, 1, 2, 3, 4, 5, 4, 3, 2, 3, 2, 3, 4, 5,
                   6, 7, 8, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18]

WIPE_WIDTH = 41
# Generous: a cross build's emulator may take a while to start.
READ_TIMEOUT = 90.0


def frame(position):
    return b"\r" + b" " * WIPE_WIDTH + b"\r" + b" " * position + b"."


def frames(positions):
    return b"".join(frame(p) for p in positions)


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


def describe(data):
    """A short, readable form of a byte stream for failure messages."""
    text = repr(data)
    return text if len(text) < 400 else text[:200] + " ... " + text[-200:]


class Program:
    """The program, started with stdout on a pipe unless told otherwise."""

    def __init__(self, command, args=(), env=None, stdout=subprocess.PIPE,
                 stdin=subprocess.DEVNULL, preexec_fn=None):
        self.stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            list(command) + list(args), stdin=stdin,
            stdout=stdout, stderr=self.stderr, env=env,
            preexec_fn=preexec_fn, start_new_session=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.end()
        return False

    def end(self):
        """Kills the program's whole process group and reaps it."""
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.process.wait()
        if self.process.stdout and not self.process.stdout.closed:
            self.process.stdout.close()

    def read(self, size, timeout=READ_TIMEOUT):
        """Reads exactly size bytes of the program's stdout."""
        fd = self.process.stdout.fileno()
        data = bytearray()
        deadline = time.monotonic() + timeout
        while len(data) < size:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([fd], [], [], max(left, 0))
            if not ready:
                raise Failure(f"timed out after {len(data)} of {size} bytes: "
                              f"{describe(bytes(data))}")
            chunk = os.read(fd, size - len(data))
            if not chunk:
                raise Failure(f"stdout closed after {len(data)} of {size} "
                              f"bytes: {describe(bytes(data))}")
            data += chunk
        return bytes(data)

    def read_frames(self, positions):
        return self.read(len(frames(positions)))

    def stderr_text(self):
        self.stderr.seek(0)
        return self.stderr.read()

    def alive(self):
        return self.process.poll() is None


def expect_frames(expected_positions, actual):
    expected = frames(expected_positions)
    if actual == expected:
        return
    for index, position in enumerate(expected_positions):
        start = len(frames(expected_positions[:index]))
        got = actual[start:start + len(frame(position))]
        if got != frame(position):
            raise Failure(f"frame {index + 1} (column {position}) differs: "
                          f"got {describe(got)}")
    raise Failure("stream differs")


def expect_quiet_stderr(program, emulated):
    # An emulator may speak on stderr on its own account; only a native
    # program's stderr says anything about the program.
    if not emulated:
        expect(program.stderr_text() == b"",
               f"wrote to stderr: {describe(program.stderr_text())}")


def check_Stream(command, emulated):
    """The first 30 frames, byte for byte, and nothing on stderr."""
    with Program(command) as program:
        expect_frames(FIRST_POSITIONS, program.read_frames(FIRST_POSITIONS))
        expect(program.alive(), "the program ended by itself")
        expect_quiet_stderr(program, emulated)


def check_LongStream(command, emulated):
    """130 frames, past the first visits to column 40, match the model."""
    positions = walk_reference.positions(130)
    with Program(command) as program:
        expect_frames(positions, program.read_frames(positions))


def check_Arguments(command, emulated):
    """Arguments, whatever they are, change nothing."""
    # A Windows command line holds at most 32,767 characters in all.
    long_size = 30_000 if emulated else 100_000
    argument_sets = {
        "--help": ["--help"],
        "an empty argument": [""],
        f"a {long_size}-byte argument": ["x" * long_size],
        "invalid UTF-8": [b"\xff\xfe\xc0\x80"],
        "many arguments": ["-v", "--width=80", "7", "/dev/null"] * 50,
    }
    programs = {name: Program(command, args)
                for name, args in argument_sets.items()}
    try:
        for name, program in programs.items():
            try:
                expect_frames(FIRST_POSITIONS,
                              program.read_frames(FIRST_POSITIONS))
                expect_quiet_stderr(program, emulated)
            except Failure as failure:
                raise Failure(f"with {name}: {failure}") from None
    finally:
        for program in programs.values():
            program.end()


def check_Environment(command, emulated):
    """An empty environment changes nothing."""
    with Program(command, env={}) as program:
        expect_frames(FIRST_POSITIONS, program.read_frames(FIRST_POSITIONS))
        expect_quiet_stderr(program, emulated)


def traced_command(command, emulated, calls, log):
    """The command run under strace, logging the given system calls to log;
    skips where there is no native program or no strace."""
    if emulated:
        raise Skip("system calls are traced on native builds only")
    strace = shutil.which("strace")
    if not strace:
        raise Skip("strace is not installed")
    return [strace, "-f", "-qq", "-e", "signal=none", "-e", "trace=" + calls,
            "-s", "0", "-o", log, "--"] + list(command)


def check_FailedOutput(command, emulated):
    """Output that fails is dropped without a word; the program goes on."""
    def close_stdout():
        os.close(1)

    with open("/dev/full", "wb") as full:
        cases = {"stdout on /dev/full": dict(stdout=full),
                 "stdout closed": dict(stdout=None, preexec_fn=close_stdout)}
        for name, options in cases.items():
            with Program(command, **options) as program:
                time.sleep(2.0)
                expect(program.alive(), f"with {name}: the program ended, "
                       f"status {program.process.returncode}")
                expect_quiet_stderr(program, emulated)


def check_FailedOutputKeepsPace(command, emulated):
    """With every write failing, frames still come at most one a pause."""
    with tempfile.TemporaryDirectory() as scratch, \
            open("/dev/full", "wb") as full:
        log = os.path.join(scratch, "trace")
        traced = traced_command(command, emulated,
                                "nanosleep,clock_nanosleep", log)
        started = time.monotonic()
        with Program(traced, stdout=full) as program:
            time.sleep(2.0)
            expect(program.alive(), "the program ended")
        elapsed = time.monotonic() - started
        with open(log) as trace:
            pauses = sum(1 for line in trace if "nanosleep(" in line)
    expect(pauses >= 2, f"{pauses} pauses in {elapsed:.2f} s: the loop no "
           "longer pauses")
    most = int(elapsed / 0.1) + 1
    expect(pauses <= most, f"{pauses} pauses in {elapsed:.2f} s: "
           "frames came faster than one a pause")


def check_ClosedPipe(command, emulated):
    """A pipe whose reader goes away ends the program by SIGPIPE."""
    if emulated:
        raise Skip("Windows has no SIGPIPE; there the frames are just lost")
    with Program(command) as program:
        program.read_frames(FIRST_POSITIONS[:3])
        program.process.stdout.close()
        try:
            status = program.process.wait(timeout=READ_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failure("still running with no reader") from None
        expect(status == -signal.SIGPIPE, f"ended with status {status}, "
               "not by SIGPIPE")
        expect_quiet_stderr(program, emulated)


def check_StopAndContinue(command, emulated):
    """Stopped and continued, the stream goes on frame for frame."""
    with Program(command) as program:
        before = program.read_frames(FIRST_POSITIONS[:10])
        program.process.send_signal(signal.SIGSTOP)
        time.sleep(1.0)
        program.process.send_signal(signal.SIGCONT)
        after = program.read_frames(FIRST_POSITIONS[10:])
        expect_frames(FIRST_POSITIONS, before + after)


def check_Pace(command, emulated):
    """Twenty frames take at least twenty pauses of 100 ms (less a margin)."""
    with Program(command) as program:
        program.read_frames(FIRST_POSITIONS[:1])
        start = time.monotonic()
        program.read_frames(FIRST_POSITIONS[1:21])
        elapsed = time.monotonic() - start
        expect(elapsed >= 1.9, f"20 frames took only {elapsed:.3f} s")


def check_PaceWhenInterrupted(command, emulated):
    """Stops and continues in mid-pause cut no pause short."""
    with Program(command) as program:
        program.read_frames(FIRST_POSITIONS[:1])
        start = time.monotonic()
        count = 0
        stream = b""
        expected = len(frames(FIRST_POSITIONS[1:21]))
        while len(stream) < expected:
            program.process.send_signal(signal.SIGSTOP)
            program.process.send_signal(signal.SIGCONT)
            count += 1
            fd = program.process.stdout.fileno()
            if select.select([fd], [], [], 0.02)[0]:
                stream += os.read(fd, expected - len(stream))
            expect(time.monotonic() - start < READ_TIMEOUT, "timed out")
        elapsed = time.monotonic() - start
        expect_frames(FIRST_POSITIONS[1:21], stream)
        expect(elapsed >= 1.9, f"20 frames took only {elapsed:.3f} s "
               f"with {count} stops")


def check_WritesPerFrame(command, emulated):
    """Each frame leaves the program as one write of the whole frame."""
    with tempfile.TemporaryDirectory() as scratch:
        log = os.path.join(scratch, "trace")
        traced = traced_command(command, emulated,
                                "write,writev,pwrite64,pwritev,pwritev2", log)
        # The tracer logs a write's end before the next write can start,
        # so once frame 11 is in, the first ten writes are logged whole.
        positions = FIRST_POSITIONS[:10]
        with Program(traced) as program:
            expect_frames(FIRST_POSITIONS[:11],
                          program.read_frames(FIRST_POSITIONS[:11]))
        with open(log) as trace:
            calls = [line.split(None, 1)[1] for line in trace
                     if "(" in line and "+++" not in line]
    sizes = [len(frame(p)) for p in positions]
    to_stdout = [call for call in calls if call.split("(", 1)[1][:2] == "1,"]
    expect(len(to_stdout) >= len(positions),
           f"{len(to_stdout)} writes to stdout for {len(positions)} frames")
    for index, (call, size) in enumerate(zip(to_stdout, sizes)):
        expect(call.startswith("write(") and call.rstrip().endswith(
            f"= {size}"), f"frame {index + 1} left as {call.strip()!r}, "
            f"not as one write of {size} bytes")
    to_stderr = [call for call in calls if call.split("(", 1)[1][:2] == "2,"]
    expect(not to_stderr, f"writes to stderr: {to_stderr[:5]}")


def check_ConsoleWrites(command, emulated):
    """On a Windows console, each frame reaches it as one WriteConsoleW."""
    if not emulated:
        raise Skip("the console trace is Wine's, for Windows builds only")
    import pty
    # Wine's console channel logs each WriteConsoleW with its length.
    traced = [arg for arg in command if not arg.startswith("WINEDEBUG=")]
    env = dict(os.environ, WINEDEBUG="trace+console")
    master, slave = pty.openpty()
    positions = FIRST_POSITIONS[:10]
    try:
        with Program(traced, env=env, stdin=slave, stdout=slave) as program:
            os.close(slave)
            writes = []
            deadline = time.monotonic() + READ_TIMEOUT
            while len(writes) <= len(positions):
                expect(time.monotonic() < deadline,
                       f"timed out with {len(writes)} console writes")
                # Keep the console's side of the terminal drained.
                if select.select([master], [], [], 0.1)[0]:
                    try:
                        os.read(master, 65536)
                    except OSError:
                        pass
                # Wine writes its trace on the program's stderr.
                writes = [line for line in program.stderr_text().decode(
                    errors="replace").splitlines()
                    if "trace:console:WriteConsole" in line]
    finally:
        os.close(master)
    for index, position in enumerate(positions):
        size = len(frame(position))
        expect("WriteConsoleW (" in writes[index] and
               f'",{size},' in writes[index],
               f"frame {index + 1} reached the console as "
               f"{writes[index].strip()!r}, not as one write of {size} "
               f"characters")


def run_case(checks, case, *args):
    """Runs checks["check_" + case] and turns its outcome into an exit
    status: 0 passed, 1 failed, SKIP skipped, 2 no such case."""
    check = checks.get("check_" + case)
    if check is None:
        print(f"no such case: {case}", file=sys.stderr)
        return 2
    try:
        check(*args)
    except Skip as skip:
        print(f"{case}: skipped: {skip}")
        return SKIP
    except Failure as failure:
        print(f"{case}: FAILED: {failure}")
        return 1
    print(f"{case}: passed")
    return 0


def main(argv):
    emulated = "--emulated" in argv
    args = [a for a in argv if a != "--emulated"]
    if len(args) < 3 or args[1] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    return run_case(globals(), args[0], args[2:], emulated)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
