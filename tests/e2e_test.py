"""End-to-end checks of the built random_walk_1d program: its byte stream,
its pace, how it meets output faults and how signals end it.

The program runs as the build runs it here: under the emulator of a cross
build, and under Wine for a Windows build. Every process a case starts is
ended before the case returns.
"""

import fcntl
import os
import re
import resource
import select
import shutil
import signal
import statistics
import struct
import subprocess
import tempfile
import termios
import time
import unittest

import walk_reference
from harness import (FIRST_POSITIONS, FRAME_PAUSE, READ_TIMEOUT, WIPE_WIDTH,
                     Program, build, columns_of, describe, expect_frames,
                     frame, frames, native_only, off_windows, read_exactly,
                     read_to_end, read_waiting, windows_only)
from walk_support.processes import process_stat

# Each ends the program as its default action does.
END_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

# The system calls are traced with strace, which needs a native program.
TRACED = native_only("system calls are traced on native builds only")


def wait_until_stopped(pid, timeout=READ_TIMEOUT):
    """Waits until the kernel reports the process as stopped."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process_stat(pid)[0] in ("T", "t"):
            return
        time.sleep(0.005)
    raise AssertionError("the program did not stop on SIGSTOP")


def traced_command(calls, log):
    """The program run under strace, logging the given system calls to log;
    skips where there is no strace."""
    strace = shutil.which("strace")
    if not strace:
        raise unittest.SkipTest("strace is not installed")
    return [strace, "-f", "-qq", "-e", "signal=none", "-e", "trace=" + calls,
            "-s", "0", "-o", log, "--"] + build().command


def traced_calls(log):
    """The calls in an strace log, in order, as (name, first argument,
    result) triples."""
    calls = []
    with open(log) as trace:
        for line in trace:
            match = re.match(r"\d+\s+(\w+)\(([^,)]*).*\)\s+=\s+(-?\d+)",
                             line)
            if match:
                calls.append((match[1], match[2], int(match[3])))
    return calls


WRITE_CALLS = ("write", "writev", "pwrite64", "pwritev", "pwritev2")
READ_CALLS = ("read", "readv", "pread64", "preadv", "preadv2")
# Every call a program could pause in.
SLEEP_CALLS = ("nanosleep", "clock_nanosleep", "select", "pselect6", "poll",
               "ppoll", "epoll_wait", "epoll_pwait")


class ProgramTestCase(unittest.TestCase):
    """A case that runs the program."""

    def setUp(self):
        self.command = build().command

    def assertQuietStderr(self, program):
        # Wine speaks on stderr on its own account; elsewhere the program's
        # stderr is the program's alone.
        if not build().windows:
            self.assertTrue(program.stderr_text() == b"",
                            f"wrote to stderr: "
                            f"{describe(program.stderr_text())}")

    def assertOneWrite(self, call, position, what):
        name, fd, result = call
        size = len(frame(position))
        self.assertTrue((name, fd, result) == ("write", "1", size),
                        f"{what} left as {name}({fd}, ...) = {result}, not "
                        f"as one write of {size} bytes to stdout")


class Stream(ProgramTestCase):
    """The frames, byte for byte, whatever the program is given."""

    def test_first_thirty_frames(self):
        """The first 30 frames, byte for byte, and nothing on stderr."""
        with Program(self.command) as program:
            expect_frames(FIRST_POSITIONS,
                          program.read_frames(FIRST_POSITIONS))
            self.assertTrue(program.alive(), "the program ended by itself")
            self.assertQuietStderr(program)

    def test_past_the_right_wall(self):
        """130 frames, past the first visits to column 40, match the
        model."""
        positions = walk_reference.positions(130)
        with Program(self.command) as program:
            expect_frames(positions, program.read_frames(positions))

    def test_arguments_change_nothing(self):
        """Arguments, whatever they are, change nothing."""
        # A Windows command line holds at most 32,767 characters in all.
        long_size = 30_000 if build().windows else 100_000
        argument_sets = {
            "--help": ["--help"],
            "an empty argument": [""],
            f"a {long_size}-byte argument": ["x" * long_size],
            "invalid UTF-8": [b"\xff\xfe\xc0\x80"],
            "many arguments": ["-v", "--width=80", "7", "/dev/null"] * 50,
        }
        programs = {}
        try:
            for name, args in argument_sets.items():
                programs[name] = Program(self.command, args)
            for name, program in programs.items():
                with self.subTest(arguments=name):
                    expect_frames(FIRST_POSITIONS,
                                  program.read_frames(FIRST_POSITIONS))
                    self.assertQuietStderr(program)
        finally:
            for program in programs.values():
                program.end()

    def test_empty_environment_changes_nothing(self):
        """An empty environment changes nothing."""
        with Program(self.command, env={}) as program:
            expect_frames(FIRST_POSITIONS,
                          program.read_frames(FIRST_POSITIONS))
            self.assertQuietStderr(program)


def held_in(reader):
    """How many bytes the pipe whose reading end is reader holds."""
    return struct.unpack("i", fcntl.ioctl(reader, termios.FIONREAD,
                                          b"\0\0\0\0"))[0]


class NonBlockingPipe:
    """A pipe whose open file description, and with it O_NONBLOCK, the
    program's stdout shares: full, it refuses writes with EAGAIN. It is
    asked for 4 KiB; the kernel rounds that up to a whole page, 64 KiB on
    some systems, so it is filled here up to room for a few frames, and
    the program fills the rest in a couple of seconds on any page size."""

    name = "a non-blocking pipe"
    room = 20 * len(frame(WIPE_WIDTH))
    ignored = ()

    def __init__(self, scratch):
        self.reader, self.stdout = os.pipe()
        self.size = fcntl.fcntl(self.stdout, fcntl.F_SETPIPE_SZ, 4096)
        self.filler = self.size - self.room
        os.write(self.stdout, b"#" * self.filler)
        fcntl.fcntl(self.stdout, fcntl.F_SETFL,
                    fcntl.fcntl(self.stdout, fcntl.F_GETFL) | os.O_NONBLOCK)

    def preexec(self):
        pass

    def started(self):
        os.close(self.stdout)

    def close(self):
        os.close(self.reader)

    def held(self):
        return held_in(self.reader)

    def full(self):
        return self.held() > self.size - len(frame(WIPE_WIDTH))

    def take_again(self):
        """Drains the pipe; returns what the program wrote to it."""
        held = read_waiting(self.reader)
        if held[:self.filler] != b"#" * self.filler:
            raise AssertionError(f"the pipe lost its filler: "
                                 f"{describe(held[:100])}")
        held, self.filler = held[self.filler:], 0
        return held

    def read(self, size):
        return read_exactly(self.reader, size)


class SizeLimitedFile:
    """A file the program may not make larger than 4 KiB (RLIMIT_FSIZE,
    with SIGXFSZ ignored): at the limit, writes fail with EFBIG. stdout is
    opened for appending, so once the file is emptied it takes writes
    again, from its start."""

    name = "a file at its size limit"
    size = 4096
    ignored = ("XFSZ",)

    def __init__(self, scratch):
        self.path = os.path.join(scratch, "out")
        self.stdout = os.open(self.path, os.O_WRONLY | os.O_CREAT
                              | os.O_APPEND, 0o600)

    def preexec(self):
        # The soft limit, which the program meets; Wine's server, which
        # the first program of a prefix may start, sheds it.
        _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (self.size, hard))

    def started(self):
        os.close(self.stdout)

    def close(self):
        pass

    def full(self):
        return os.path.getsize(self.path) >= self.size

    def take_again(self):
        """Empties the file; returns what it held. Nothing reaches a full
        file, so nothing comes between the read and the truncation."""
        with open(self.path, "rb") as out:
            held = out.read()
        os.truncate(self.path, 0)
        return held

    def read(self, size):
        deadline = time.monotonic() + READ_TIMEOUT
        while os.path.getsize(self.path) < size:
            if time.monotonic() >= deadline:
                raise AssertionError(f"timed out with "
                                     f"{os.path.getsize(self.path)} of "
                                     f"{size} bytes")
            time.sleep(0.05)
        with open(self.path, "rb") as out:
            return out.read(size)


class Output(ProgramTestCase):
    """How frames leave the program, and what it does when they cannot."""

    def test_failed_output_is_dropped(self):
        """Output that fails is dropped without a word; the program goes
        on."""
        def close_stdout():
            os.close(1)

        with open("/dev/full", "wb") as full:
            cases = {"stdout on /dev/full": dict(stdout=full),
                     "stdout closed": dict(stdout=None,
                                           preexec_fn=close_stdout)}
            for name, options in cases.items():
                with self.subTest(output=name), \
                        Program(self.command, **options) as program:
                    time.sleep(2.0)
                    self.assertTrue(program.alive(), f"the program ended, "
                                    f"status {program.process.returncode}")
                    self.assertQuietStderr(program)

    @TRACED
    def test_failed_output_keeps_pace(self):
        """With every write failing, frames still come at most one a
        pause."""
        with tempfile.TemporaryDirectory() as scratch, \
                open("/dev/full", "wb") as full:
            log = os.path.join(scratch, "trace")
            traced = traced_command("nanosleep,clock_nanosleep", log)
            started = time.monotonic()
            with Program(traced, stdout=full) as program:
                time.sleep(2.0)
                self.assertTrue(program.alive(), "the program ended")
            elapsed = time.monotonic() - started
            with open(log) as trace:
                pauses = sum(1 for line in trace if "nanosleep(" in line)
        self.assertTrue(pauses >= 2, f"{pauses} pauses in {elapsed:.2f} s: "
                        "the loop no longer pauses")
        most = int(elapsed / 0.1) + 1
        self.assertTrue(pauses <= most, f"{pauses} pauses in {elapsed:.2f} "
                        "s: frames came faster than one a pause")

    def test_output_comes_back(self):
        """On a device that refuses frames for a while, the frames refused
        are lost, and frames reach it again as soon as it takes them: whole
        frames of the walk at their place in it, not stale ones held back
        and sent late. Under Wine the program waits on a full pipe, as it
        would on a Windows pipe, so there only the file refuses
        anything."""
        positions = walk_reference.positions(600)
        devices = ([SizeLimitedFile] if build().windows
                   else [NonBlockingPipe, SizeLimitedFile])
        for device_type in devices:
            with self.subTest(device=device_type.name), \
                    tempfile.TemporaryDirectory() as scratch:
                device = device_type(scratch)
                try:
                    self.check_frames_come_back(device, positions)
                finally:
                    device.close()

    def check_frames_come_back(self, device, positions):
        with Program(self.command, stdout=device.stdout,
                     preexec_fn=device.preexec,
                     ignore=device.ignored) as program:
            device.started()
            started = time.monotonic()
            # Refusing frames for at least 3 s, and 8 s after the start.
            while not device.full():
                self.assertTrue(time.monotonic() - started < READ_TIMEOUT,
                                "the device never filled")
                time.sleep(0.05)
            time.sleep(max(3.0, started + 8.0 - time.monotonic()))
            kept = columns_of(device.take_again(), torn_ends=True)
            self.assertTrue(kept == positions[:len(kept)],
                            f"the frames before the device filled are not "
                            f"the walk: {kept}")
            count = 20
            after = columns_of(
                device.read(len(frames([WIPE_WIDTH] * count))),
                torn_ends=True)
            self.assertTrue(program.alive(), "the program ended")
        self.assertTrue(len(after) >= count // 2,
                        f"only {len(after)} frames once the device took "
                        f"writes again")
        # The frame right after the kept ones would be one held back
        # instead of lost: frames were refused while the device was full.
        places = [index for index in range(len(kept) + 1, len(positions))
                  if positions[index:index + len(after)] == after]
        self.assertTrue(places, f"the frames once the device took writes "
                        f"again, columns {after}, are no later stretch of "
                        f"the walk than frame {len(kept) + 1}")

    @off_windows("Windows has no SIGPIPE; there the frames are just lost")
    def test_closed_pipe_ends_it_by_sigpipe(self):
        """A pipe whose reader goes away ends the program by SIGPIPE."""
        with Program(self.command) as program:
            program.read_frames(FIRST_POSITIONS[:3])
            program.process.stdout.close()
            try:
                status = program.process.wait(timeout=READ_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.fail("still running with no reader")
            self.assertTrue(status == -signal.SIGPIPE, f"ended with status "
                            f"{status}, not by SIGPIPE")
            self.assertQuietStderr(program)

    @TRACED
    def test_each_frame_is_one_write(self):
        """Each frame leaves the program as one write of the whole
        frame."""
        with tempfile.TemporaryDirectory() as scratch:
            log = os.path.join(scratch, "trace")
            traced = traced_command(",".join(WRITE_CALLS), log)
            # The tracer logs a write's end before the next write can
            # start, so once frame 11 is in, the first ten writes are
            # logged whole.
            positions = FIRST_POSITIONS[:10]
            with Program(traced) as program:
                expect_frames(FIRST_POSITIONS[:11],
                              program.read_frames(FIRST_POSITIONS[:11]))
            calls = traced_calls(log)
        to_stdout = [call for call in calls if call[1] == "1"]
        self.assertTrue(len(to_stdout) >= len(positions),
                        f"{len(to_stdout)} writes to stdout for "
                        f"{len(positions)} frames")
        for index, (call, position) in enumerate(zip(to_stdout, positions)):
            self.assertOneWrite(call, position, f"frame {index + 1}")
        to_stderr = [call for call in calls if call[1] == "2"]
        self.assertTrue(not to_stderr, f"writes to stderr: {to_stderr[:5]}")

    @TRACED
    def test_first_frame_comes_first(self):
        """The first thing on stdout is the whole first frame, and nothing
        is slept, read from stdin or written before it."""
        with tempfile.TemporaryDirectory() as scratch:
            log = os.path.join(scratch, "trace")
            calls = ",".join(WRITE_CALLS + READ_CALLS + SLEEP_CALLS)
            traced = traced_command(calls, log)
            with Program(traced) as program:
                program.read_frames(FIRST_POSITIONS[:2])
            calls = traced_calls(log)
        # Only stdout and stderr are output: a sanitizer's runtime may
        # write to pipes of its own as it starts.
        writes = [index for index, call in enumerate(calls)
                  if call[0] in WRITE_CALLS and call[1] in ("1", "2")]
        self.assertTrue(writes, "no write to stdout was traced")
        first_write = writes[0]
        self.assertOneWrite(calls[first_write], FIRST_POSITIONS[0],
                            "the first output")
        # The loader reads the program's libraries; stdin is the
        # program's.
        stdin_reads = [call for call in calls
                       if call[0] in READ_CALLS and call[1] == "0"]
        self.assertTrue(not stdin_reads, f"read stdin: {stdin_reads}")
        sleeps = [call for call in calls[:first_write]
                  if call[0] in SLEEP_CALLS]
        self.assertTrue(not sleeps, f"paused before the first frame: "
                        f"{sleeps}")

    @windows_only("the console trace is Wine's, for Windows builds only")
    def test_each_frame_is_one_console_write(self):
        """On a Windows console, each frame reaches it as one
        WriteConsoleW."""
        import pty
        # Wine's console channel logs each WriteConsoleW with its length.
        env = dict(os.environ, WINEDEBUG="trace+console")
        master, slave = pty.openpty()
        positions = FIRST_POSITIONS[:10]
        try:
            with Program(self.command, env=env, stdin=slave,
                         stdout=slave) as program:
                os.close(slave)
                writes = []
                deadline = time.monotonic() + READ_TIMEOUT
                while len(writes) <= len(positions):
                    self.assertTrue(time.monotonic() < deadline,
                                    f"timed out with {len(writes)} console "
                                    f"writes")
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
            self.assertTrue("WriteConsoleW (" in writes[index] and
                            f'",{size},' in writes[index],
                            f"frame {index + 1} reached the console as "
                            f"{writes[index].strip()!r}, not as one write "
                            f"of {size} characters")


# The pace's ceiling: the median period of PACE_FRAMES frames. A correct
# program's stays within a few milliseconds of the pause, under ctest -j4
# and under an emulator alike; a pause twice as long cannot get under it.
PACE_FRAMES = 40
PACE_CEILING = 1.5 * FRAME_PAUSE


class Pace(ProgramTestCase):
    """One frame a pause, however the program is stopped and continued."""

    def test_one_frame_a_pause(self):
        """Frames come at least one pause apart, and not much more: twenty
        in a row take at least twenty pauses (less a margin), and the
        median period of forty is under one and a half pauses."""
        positions = walk_reference.positions(PACE_FRAMES + 1)
        with Program(self.command) as program:
            expect_frames(positions[:1], program.read_frames(positions[:1]))
            arrivals = [time.monotonic()]
            for index, position in enumerate(positions[1:], start=2):
                got = program.read_frames([position])
                arrivals.append(time.monotonic())
                self.assertTrue(got == frame(position), f"frame {index} "
                                f"(column {position}) differs: got "
                                f"{describe(got)}")
        # A frame read late makes the span that starts at it look short:
        # the longest of the spans of twenty starts at one read on time.
        twenty = max(arrivals[start + 20] - arrivals[start]
                     for start in range(len(arrivals) - 20))
        self.assertTrue(twenty >= 1.9, f"20 frames took only {twenty:.3f} s")
        periods = [b - a for a, b in zip(arrivals, arrivals[1:])]
        median = statistics.median(periods)
        print(f"median period of {len(periods)} frames: "
              f"{median * 1000:.1f} ms")
        self.assertTrue(median < PACE_CEILING, f"the median period of "
                        f"{len(periods)} frames is {median * 1000:.1f} ms, "
                        f"over {PACE_CEILING * 1000:.0f} ms")

    def test_stop_and_continue(self):
        """Stopped for 1.5 s and continued, the walk goes on frame for
        frame at one frame a pause: the missed time is not made up in a
        burst."""
        positions = walk_reference.positions(40)
        with Program(self.command) as program:
            stream = program.read_frames(positions[:10])
            program.process.send_signal(signal.SIGSTOP)
            wait_until_stopped(program.process.pid)
            time.sleep(1.5)
            # What the program wrote before it stopped.
            stream += read_waiting(program.process.stdout.fileno())
            written = len(columns_of(stream))
            continued = time.monotonic()
            program.process.send_signal(signal.SIGCONT)
            # The first frame may come at once, since the pause it was in
            # has run out; each of the next nine waits for a pause of its
            # own.
            stream += program.read_frames(positions[written:written + 10])
            elapsed = time.monotonic() - continued
            expect_frames(positions[:written + 10], stream)
            self.assertTrue(elapsed >= 9 * FRAME_PAUSE,
                            f"10 frames took only {elapsed:.3f} s after the "
                            f"stop")

    def test_interruptions_cut_no_pause_short(self):
        """Stops and continues in mid-pause cut no pause short."""
        with Program(self.command) as program:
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
                self.assertTrue(time.monotonic() - start < READ_TIMEOUT,
                                "timed out")
            elapsed = time.monotonic() - start
            expect_frames(FIRST_POSITIONS[1:21], stream)
            self.assertTrue(elapsed >= 1.9, f"20 frames took only "
                            f"{elapsed:.3f} s with {count} stops")


class End(ProgramTestCase):
    """How the program ends: only from outside."""

    def test_signals_end_it_after_a_whole_frame(self):
        """SIGINT, SIGTERM and SIGHUP each end the program by that signal,
        with nothing after the last frame: the stream is whole frames of
        the walk, and its last byte is the dot."""
        positions = walk_reference.positions(200)
        for signum in END_SIGNALS:
            with self.subTest(signal=signal.Signals(signum).name), \
                    Program(self.command) as program:
                stream = program.read_frames(positions[:3])
                program.process.send_signal(signum)
                stream += read_to_end(program.process.stdout.fileno())
                status = program.process.wait(timeout=READ_TIMEOUT)
                columns = columns_of(stream)
                self.assertTrue(columns == positions[:len(columns)],
                                f"the stream is not the walk: columns "
                                f"{columns}")
                self.assertTrue(stream.endswith(b"."),
                                f"ends with {describe(stream[-10:])}")
                if build().windows:
                    # Wine turns SIGINT into a console's Ctrl-C, whose
                    # default handler ends the process with a status.
                    self.assertTrue(status is not None, "still running")
                else:
                    self.assertTrue(status == -signum,
                                    f"ended with status {status}")
                self.assertQuietStderr(program)

    # Seconds without a byte more in which the program is taken to wait on
    # a full pipe: ten frames' pauses.
    WAITS_AFTER = 10 * FRAME_PAUSE

    def test_a_ctrl_c_while_a_frame_waits_ends_it_with_nothing_more(self):
        """SIGINT, which Wine turns into a console's Ctrl-C, while the
        program waits to write a frame to a full pipe that nobody reads: the
        program ends at once, and nothing more reaches the pipe, so nothing
        stayed in a buffer for an exit to write again (Windows' C runtime
        flushes stdout as Ctrl-C ends the process). What the pipe holds is
        whole frames of the walk."""
        reader, writer = os.pipe()
        self.addCleanup(os.close, reader)
        size = fcntl.fcntl(writer, fcntl.F_SETPIPE_SZ, 4096)
        # Room for a few frames: the program fills it at once.
        filler = size - 5 * len(frame(WIPE_WIDTH))
        os.write(writer, b"#" * filler)
        with Program(self.command, stdout=writer) as program:
            os.close(writer)
            held, since = -1, time.monotonic()
            while (time.monotonic() - since < self.WAITS_AFTER or
                   size - held >= len(frame(WIPE_WIDTH))):
                now = held_in(reader)
                if now != held:
                    held, since = now, time.monotonic()
                self.assertTrue(program.alive(), "the program ended")
                self.assertLess(time.monotonic() - since, READ_TIMEOUT,
                                "the pipe did not fill")
                time.sleep(0.05)
            program.process.send_signal(signal.SIGINT)
            try:
                program.process.wait(timeout=READ_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.fail(f"still running {READ_TIMEOUT:g} s after SIGINT, "
                          f"with output to write")
            stream = read_to_end(reader)
        self.assertEqual(stream[:filler], b"#" * filler)
        self.assertEqual(len(stream), held,
                         f"more came after SIGINT: "
                         f"{describe(stream[held:])}")
        columns = columns_of(stream[filler:])
        self.assertTrue(columns == walk_reference.positions(len(columns)),
                        f"the stream is not the walk: columns {columns}")


if __name__ == "__main__":
    unittest.main()
