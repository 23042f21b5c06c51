#!/usr/bin/env python3
"""What a frame of random_walk_1d costs, next to the least a frame can cost.

usage: PYTHONPATH=support frame_cost.py [--runs N] [--frames N] [--starts N] BUILD_DIR

Runs BUILD_DIR/random_walk_1d, its fully static build
BUILD_DIR/bench/random_walk_1d_static where there is one, and
BUILD_DIR/bench/bare_frame (one write and one 100 ms pause per frame) in
turn, each RUNS times with stdout on a pipe, and prints a table of the
medians over the runs, each build's ratio to the bare frame and its target
for the figures that have one. A start takes a millisecond or two and
varies a lot, so the first frame's delay is the median of STARTS starts of
each, taken in turn. CPU time per frame moves with the machine's noise, so
it is shown with its range over the runs and has no target; the target on
the program's own work is set on a count that does not move: the
user-space instructions per frame, as valgrind's callgrind counts them.
It reports; it never fails on a figure.
"""

import argparse
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from walk_support.processes import end, start

MIB = 1024 * 1024
# The program's own work per frame, in user-space instructions: about 1,300
# when the budget was set.
INSTRUCTION_BUDGET = 1500


def read_frame_times(process, frames, timeout=30.0):
    """Reads the stream until `frames` dots have arrived; returns the
    monotonic time at which each dot arrived."""
    fd = process.stdout.fileno()
    times = []
    deadline = time.monotonic() + timeout
    while len(times) < frames:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise RuntimeError(f"only {len(times)} frames in {timeout} s")
        chunk = os.read(fd, 65536)
        if not chunk:
            raise RuntimeError("the stream ended")
        now = time.monotonic()
        times.extend([now] * chunk.count(b"."))
    return times[:frames]


def cpu_ns(pid):
    """Nanoseconds the process has run on a CPU so far."""
    with open(f"/proc/{pid}/schedstat") as stat:
        return int(stat.read().split()[0])


def peak_rss_bytes(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM")


def timed_run(binary, frames):
    """One run with stdout on a pipe: periods, CPU time per frame after the
    first, and peak memory."""
    process = start([binary], stdout=subprocess.PIPE)
    try:
        first = read_frame_times(process, 1)[0]
        cpu_after_first = cpu_ns(process.pid)
        rest = read_frame_times(process, frames - 1)
        cpu_at_end = cpu_ns(process.pid)
        peak = peak_rss_bytes(process.pid)
    finally:
        end(process)
    arrivals = [first] + rest
    periods = [b - a for a, b in zip(arrivals, arrivals[1:])]
    return {
        "period_median": statistics.median(periods),
        "period_worst": max(periods),
        "cpu_per_frame": (cpu_at_end - cpu_after_first) / (frames - 1) / 1e9,
        "peak_rss": peak,
    }


def first_frame_delay(binary):
    """Seconds from starting the program to its first frame's arrival."""
    started = time.monotonic()
    process = start([binary], stdout=subprocess.PIPE)
    try:
        return read_frame_times(process, 1)[0] - started
    finally:
        end(process)


def traced_calls(binary, frames, strace):
    """System calls made in all by the time `frames` frames are out."""
    with tempfile.TemporaryDirectory() as scratch:
        log = os.path.join(scratch, "calls")
        process = start([strace, "-f", "-c", "-o", log, "--", binary],
                        stdout=subprocess.PIPE)
        try:
            read_frame_times(process, frames)
            # Ending the traced program, not the tracer, lets the tracer
            # write its summary.
            with open(f"/proc/{process.pid}/task/{process.pid}/children") as c:
                for child in c.read().split():
                    os.kill(int(child), signal.SIGKILL)
            process.wait(timeout=30)
        finally:
            end(process)
        with open(log) as summary:
            for line in summary:
                fields = line.split()
                if fields and fields[-1] == "total":
                    return int(fields[3])
    raise RuntimeError("strace wrote no total")


def counted_instructions(binary, frames, valgrind):
    """User-space instructions run by the time `frames` frames are out, as
    callgrind counts them: exactly, whatever else the machine is doing."""
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "callgrind.out")
        process = start([valgrind, "--tool=callgrind",
                         f"--callgrind-out-file={out}", binary],
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            read_frame_times(process, frames, timeout=120.0)
            # Ended by a signal whose default action ends it, the program
            # under valgrind still gets its counts written.
            process.terminate()
            process.wait(timeout=60)
        finally:
            end(process)
        with open(out) as counts:
            for line in counts:
                if line.startswith(("totals:", "summary:")):
                    return int(line.split()[1])
    raise RuntimeError("callgrind wrote no total")


def instructions_per_frame(binary, frames, valgrind):
    """Steady-state instructions per frame: those of a long run less those
    of a short one, over the frames between them."""
    short = max(2, frames // 4)
    return ((counted_instructions(binary, frames, valgrind)
             - counted_instructions(binary, short, valgrind))
            / (frames - short))


def calls_per_frame(binary, frames, strace):
    """Steady-state system calls per frame: the calls of a long run less
    those of a short one, over the frames between them."""
    short = max(2, frames // 4)
    return ((traced_calls(binary, frames, strace)
             - traced_calls(binary, short, strace)) / (frames - short))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--frames", type=int, default=100)
    parser.add_argument("--starts", type=int, default=100)
    parser.add_argument("build_dir")
    args = parser.parse_args(argv)
    if args.frames < 8 or args.runs < 1 or args.starts < 1:
        parser.error("needs at least 8 frames, 1 run and 1 start")

    binaries = {
        "program": os.path.join(args.build_dir, "random_walk_1d"),
        "static": os.path.join(args.build_dir, "bench",
                               "random_walk_1d_static"),
        "bare": os.path.join(args.build_dir, "bench", "bare_frame"),
    }
    if not os.access(binaries["static"], os.X_OK):
        print(f"no static build at {binaries['static']}; leaving it out")
        del binaries["static"]
    for binary in binaries.values():
        if not os.access(binary, os.X_OK):
            parser.error(f"{binary} is not built")

    runs = {name: [] for name in binaries}
    for _ in range(args.runs):
        # Side by side: they take turns, so all see the same machine.
        for name, binary in binaries.items():
            runs[name].append(timed_run(binary, args.frames))
    figures = {name: {key: statistics.median(run[key] for run in results)
                      for key in results[0]}
               for name, results in runs.items()}
    for name in binaries:
        figures[name]["period_worst"] = max(
            run["period_worst"] for run in runs[name])
    delays = {name: [] for name in binaries}
    for _ in range(args.starts):
        for name, binary in binaries.items():
            delays[name].append(first_frame_delay(binary))
    for name in binaries:
        figures[name]["first_frame"] = statistics.median(delays[name])

    strace = shutil.which("strace")
    valgrind = shutil.which("valgrind")
    for name, binary in binaries.items():
        figures[name]["calls_per_frame"] = (
            calls_per_frame(binary, args.frames, strace) if strace else None)
        figures[name]["instructions"] = (
            instructions_per_frame(binary, args.frames, valgrind)
            if valgrind else None)
        cpu = [run["cpu_per_frame"] for run in runs[name]]
        figures[name]["cpu_spread"] = (min(cpu), max(cpu))

    bare = figures["bare"]
    builds = [name for name in binaries if name != "bare"]

    def ms(value):
        return f"{value * 1e3:.3f} ms"

    def us(value):
        return f"{value * 1e6:.1f} us"

    def mib(value):
        return f"{value / MIB:.2f} MiB"

    def calls(value):
        return "n/a" if value is None else f"{value:.2f}"

    def count(value):
        return "n/a" if value is None else f"{value:,.0f}"

    def spread(value):
        return f"{us(value[0])} to {us(value[1])}"

    def ratio(build, key):
        value = figures[build][key]
        if value is None or not isinstance(value, (int, float)) \
                or not bare[key]:
            return "n/a"
        return f"{value / bare[key]:.2f}x"

    def verdict(ok):
        return "n/a" if ok is None else ("met" if ok else "MISSED")

    # Per figure: its key, how to show it, and for each build its target
    # as text and as a test of the build's value.
    def times_bare(key, factor):
        return (f"<= {factor:g}x bare",
                lambda value: value <= factor * bare[key])

    def at_most(limit, text):
        return (text, lambda value: value <= limit)

    two_calls = ("2", lambda value: None if value is None
                 else round(value) == 2)
    rows = [
        ("first frame after start", "first_frame", ms,
         {"program": times_bare("first_frame", 3),
          "static": times_bare("first_frame", 1.5)}),
        ("frame period, median", "period_median", ms,
         dict.fromkeys(builds, at_most(0.1005, "<= 100.5 ms"))),
        ("frame period, worst", "period_worst", ms, {}),
        ("CPU time per frame", "cpu_per_frame", us, {}),
        ("CPU time per frame, range", "cpu_spread", spread, {}),
        ("instructions per frame", "instructions", count,
         dict.fromkeys(builds, (f"<= {INSTRUCTION_BUDGET:,}", lambda value:
                                None if value is None
                                else value <= INSTRUCTION_BUDGET))),
        ("system calls per frame", "calls_per_frame", calls,
         dict.fromkeys(builds, two_calls)),
        ("peak resident memory", "peak_rss", mib,
         {"program": at_most(4 * MIB, "<= 4 MiB"),
          "static": at_most(1.5 * MIB, "<= 1.5 MiB")}),
    ]
    print(f"{args.runs} runs of {args.frames} frames each and {args.starts} "
          "starts, stdout on a pipe; medians (the worst period: the worst "
          "of all)")
    print()
    header = ["figure", "bare frame"]
    for build in builds:
        header += [build, "ratio", "target", ""]
    table = [header]
    for label, key, show, targets in rows:
        row = [label, show(bare[key])]
        for build in builds:
            text, test = targets.get(build, ("", lambda value: None))
            value = figures[build][key]
            row += [show(value), ratio(build, key), text,
                    verdict(None if value is None else test(value))]
        table.append(row)
    widths = [max(len(row[i]) for row in table) for i in range(len(header))]
    for index, row in enumerate(table):
        print("| " + " | ".join(cell.ljust(width) for cell, width
                                in zip(row, widths)) + " |")
        if index == 0:
            print("|" + "|".join("-" * (width + 2) for width in widths) + "|")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
