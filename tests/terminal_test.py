#!/usr/bin/env python3
"""The program on a real terminal: tmux runs it in an 80x5 pane, under
the build's emulator where it has one.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import walk_reference
from harness import FRAME_PAUSE, READ_TIMEOUT, Janitor, build, off_windows
from walk_support.checks import need, run
from walk_support.closing import Closing
from walk_support.processes import process_stat, wait_gone

# Seconds after the first frame; the walk first reaches column 40 on frame
# 84, a little after 8.3 s, and steps back from it every other frame.
MOMENTS = [0.5, 2.0, 5.0, 8.9, 9.4, 10.1, 10.6, 11.3, 12.0]
# What a Unix socket's path may hold; a longer TMPDIR gives way to /tmp.
SOCKET_PATH_MAX = 100


class Pane(Closing):
    """A tmux server of our own, without the user's configuration, with
    one 80x5 pane that runs the command. Its socket is in a folder of its
    own, and the server, the socket and the folder are gone once the pane
    is closed, or once this process ends, however it ends."""

    def __init__(self, command, remain_on_exit=False):
        need("tmux", "setsid")
        self.tmux_path = shutil.which("tmux")
        self.folder = tempfile.mkdtemp(prefix="random_walk_1d_tmux_")
        self.socket = os.path.join(self.folder, "socket")
        if len(os.fsencode(self.socket)) > SOCKET_PATH_MAX:
            os.rmdir(self.folder)
            self.folder = tempfile.mkdtemp(prefix="random_walk_1d_tmux_",
                                           dir="/tmp")
            self.socket = os.path.join(self.folder, "socket")
        self.env = dict(os.environ, TERM="xterm")
        self.pids = []
        self.janitor = None
        with self.opening():
            self.janitor = Janitor(self.folder, [self.tmux_path, "-S",
                                                 self.socket, "kill-server"])
            before = time.monotonic()
            # Set before the pane starts, so that no exit can come first.
            self.tmux("-f", os.devnull, "start-server", ";",
                      "set-option", "-g", "remain-on-exit",
                      "on" if remain_on_exit else "off", ";",
                      "new-session", "-d", "-s", "walk", "-x", "80", "-y",
                      "5", *command)
            self.pids = [int(pid) for pid in
                         self.query("#{pid} #{pane_pid}")]
            self.started = self.first_frame(before)

    def close(self):
        """Ends the server and the pane's program and removes the socket."""
        self.tmux("kill-server", check=False)
        wait_gone(self.pids)
        shutil.rmtree(self.folder, ignore_errors=True)
        if self.janitor:
            self.janitor.done()

    def tmux(self, *args, check=True):
        """tmux's output; unless check is false, a failure with tmux's own
        message if it fails."""
        command = [self.tmux_path, "-S", self.socket, *args]
        if check:
            return run(*command, env=self.env).stdout.decode()
        return subprocess.run(command, env=self.env, capture_output=True,
                              text=True).stdout

    def first_frame(self, before):
        """When the first frame showed at the earliest, the pane having
        started after before: moments count from then, so that an
        emulator's start takes nothing from them. That is when the last
        look that found no frame began, for a look at the screen takes a
        while on a busy machine, and counted from its end the walk would
        seem to have gone further than it can in the time."""
        deadline = before + READ_TIMEOUT
        while True:
            looked = time.monotonic()
            if "." in self.lines()[0]:
                return before
            before = looked
            if looked >= deadline:
                raise AssertionError("no frame on the screen after "
                                     f"{READ_TIMEOUT} s")
            time.sleep(0.01)

    def elapsed(self):
        return time.monotonic() - self.started

    def lines(self, history=False):
        """The pane's lines, with the ones scrolled off above it first when
        history is asked for."""
        start = ["-S", "-"] if history else []
        return self.tmux("capture-pane", "-p", *start, "-t",
                         "walk").split("\n")[:-1]

    def screen_and_cursor(self):
        """The pane's lines and its cursor as [x, y], read together: tmux
        runs one command list to its end before it reads the pane's
        program again."""
        *lines, cursor = self.tmux(
            "capture-pane", "-p", "-t", "walk", ";", "display-message", "-p",
            "-t", "walk", "#{cursor_x} #{cursor_y}").split("\n")[:-1]
        return lines, [int(c) for c in cursor.split()]

    def query(self, format_string):
        return self.tmux("display-message", "-p", "-t", "walk",
                         format_string).split()

    def end_status(self, pid):
        """The pane's program's status as waitpid gives it, or None while it
        runs. tmux 3.3 at times leaves a program that ended unreaped and
        reports nothing; the kernel then keeps the status for the reaper."""
        dead_signal = self.query("#{pane_dead_signal}")
        if dead_signal:
            return int(dead_signal[0])
        dead_status = self.query("#{pane_dead_status}")
        if dead_status:
            return int(dead_status[0]) << 8
        try:
            fields = process_stat(pid)
        except FileNotFoundError:
            return None  # just reaped: tmux has the status now
        return int(fields[-1]) if fields[0] == "Z" else None


def walk_until(elapsed):
    """The columns the walk can have reached after elapsed seconds: frames
    come at most one per pause, and slower machines draw fewer."""
    return walk_reference.positions(int(elapsed / FRAME_PAUSE) + 1)


# tmux has no Windows console to give a Windows build.
TERMINAL = off_windows(
    "the tmux screen tests do not run under Wine: its console starts "
    "slowly there, and Ctrl-C ends the program with a status rather than "
    "SIGINT; a Windows console is checked by the console-write case")


class Terminal(unittest.TestCase):
    """What a terminal shows of the program."""

    def setUp(self):
        self.command = build().command

    def assertDotLine(self, line, elapsed, where, after=""):
        """The line holds one dot alone, in a column the walk has reached,
        and then only what after says; returns the dot's column."""
        column = line.find(".")
        self.assertTrue(column >= 0 and line == " " * column + "." + after,
                        f"the line is not one dot alone"
                        f"{' and ' + after if after else ''} {where}")
        self.assertTrue(column in walk_until(elapsed), f"column {column} is "
                        f"not one the walk reaches in {elapsed:.2f} s "
                        f"{where}")
        return column

    @TERMINAL
    def test_one_dot_on_the_line(self):
        """At moments before and well after the walk first reaches column
        40, the first line holds one dot and nothing else, in a column the
        walk can have reached by then, with the cursor just right of
        it."""
        with Pane(self.command) as pane:
            for moment in MOMENTS:
                time.sleep(max(0.0, pane.started + moment - time.monotonic()))
                lines, cursor = pane.screen_and_cursor()
                elapsed = pane.elapsed()
                where = f"at {elapsed:.2f} s, screen {lines!r}"
                column = self.assertDotLine(lines[0].rstrip(" "), elapsed,
                                            where)
                self.assertTrue(not any(line.strip() for line in lines[1:]),
                                f"text below the first line {where}")
                self.assertTrue(cursor == [column + 1, 0], f"cursor at "
                                f"{cursor}, not just right of the dot "
                                f"{where}")
                print(f"at {elapsed:5.2f} s: dot in column {column}")

    @TERMINAL
    def test_ctrl_c_leaves_the_last_frame(self):
        """Ctrl-C ends the program by SIGINT and leaves the line as the
        last frame drew it: the dot alone, and the cursor just right of it.
        The terminal echoes Ctrl-C as "^C" where the cursor stands, so the
        line reads ".^C"; anything the program wrote on its way out would
        show."""
        with Pane(self.command, remain_on_exit=True) as pane:
            pid = int(pane.query("#{pane_pid}")[0])
            time.sleep(2.0)
            pane.tmux("send-keys", "-t", "walk", "C-c")
            deadline = time.monotonic() + 30
            while (status := pane.end_status(pid)) is None:
                self.assertTrue(time.monotonic() < deadline,
                                "still running after Ctrl-C")
                time.sleep(0.05)
            elapsed = pane.elapsed()
            self.assertTrue(status == signal.SIGINT, f"not ended by SIGINT: "
                            f"waitpid status {status:#x}")
            lines = [line.rstrip(" ") for line in pane.lines(history=True)]
            where = f"after Ctrl-C, lines {lines!r}"
            # Once tmux has the status, it reports the dead pane on a line
            # of its own at the bottom, which scrolls the dot's line up
            # into the pane's history.
            if lines and lines[-1].startswith("Pane is dead"):
                lines.pop()
            column = self.assertDotLine(lines[0], elapsed, where,
                                        after="^C")
            self.assertTrue(not any(lines[1:]), f"text below the dot's line "
                            f"{where}")
            print(f"ended by SIGINT with the dot in column {column}")


if __name__ == "__main__":
    unittest.main()
