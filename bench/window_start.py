#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times the window's start on an X display: from starting the program until the window
manager maps its window (xev, watching the screen, is told at once; the first paint follows), and
"Open with" on that display (a 1 MiB file split by the stored default operation, from
start to exit) against the same split without a display.

    DISPLAY=:1 python3 bench/window_start.py [--runs 20] [--bare build/bench/quarvel_bare_window]
        [--label build/bench/quarvel_label_window] [PROGRAM...]

Each program runs from a folder of its own with default settings; programs alternate within
each round. Prints the median and the best in milliseconds. With --bare, each round also
starts a bare Qt Widgets window of the same size and title, and the ratio of each program's
window start to it is taken within the round (median and best of those ratios). With --label,
each round also starts the bare window with one line of text in it, the floor for any window
that shows text, and the ratios to it are taken as well.
"""
import argparse
import atexit
import os
import select
import shutil
import statistics
import subprocess
import tempfile
import time

from run import copy_program


class MapWatch:
    """One X client that is told of every window mapped on the screen (a window manager maps
    a frame around each new window once it has placed it), so that a start is timed without
    polling, which would take the processor from the program being timed."""

    def __init__(self):
        # Its own error stream, and ended with the script: a caller that reads the script's
        # output through a pipe would otherwise wait for xev as well.
        self.proc = subprocess.Popen(["stdbuf", "-oL", "xev", "-root", "-event", "substructure"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        atexit.register(self.proc.kill)
        self.fd = self.proc.stdout.fileno()
        self.pending = b""
        time.sleep(0.5)
        self.drain()

    def read(self, timeout):
        if not select.select([self.fd], [], [], timeout)[0]:
            return False
        self.pending += os.read(self.fd, 65536)
        return True

    def drain(self):
        while self.read(0):
            pass
        self.pending = b""

    def wait_for_map(self, proc, program):
        while b"MapNotify event" not in self.pending:
            if not self.read(10) or proc.poll() is not None:
                raise SystemExit(f"{program} showed no window")
        return time.perf_counter()


def window_start(program, env, watch):
    watch.drain()
    before = time.perf_counter()
    proc = subprocess.Popen([program], env=env, cwd=env.get("XDG_RUNTIME_DIR"),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return watch.wait_for_map(proc, program) - before
    finally:
        proc.kill()
        proc.wait()
        time.sleep(0.05)


def start_references(args, r, bare, label, env, watch):
    """The reference windows of one round, each once (the rounds alternate which goes first)."""
    references = [(args.bare, bare), (args.label, label)]
    for program, times in references if r % 2 == 0 else references[::-1]:
        if program:
            times.append(window_start(os.path.abspath(program), env, watch))


def open_with(program, source, env):
    for k in range(1, 3):
        part = f"{source}._{k}"
        if os.path.exists(part):
            os.remove(part)
    before = time.perf_counter()
    subprocess.run([program, source], env=env, check=True)
    return time.perf_counter() - before


def main():
    watch = MapWatch()
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--bare", help="a bare Qt window of the same size, to compare the start with")
    ap.add_argument("--label", help="the bare window with one label, the floor for any text")
    ap.add_argument("programs", nargs="*", default=["build/app/quarvel"])
    args = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        raise SystemExit("needs DISPLAY")
    setups = []
    for program in args.programs:
        folder = tempfile.mkdtemp(prefix="quarvel-window-")
        copy = copy_program(os.path.abspath(program), folder)
        source = os.path.join(folder, "source.bin")
        with open(source, "wb") as f:
            f.write(os.urandom(1 << 20))
        # Half a MiB as the stored split size: the file makes two parts.
        with open(os.path.join(folder, "quarvel.xml"), "w") as f:
            f.write('<CONFIG><TApplication><FormPrincipal defoperation="0" '
                    'defspllitsize="524288"/></TApplication></CONFIG>')
        env = dict(os.environ, XDG_RUNTIME_DIR=folder)
        headless = {k: v for k, v in env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        setups.append((program, folder, copy, source, env, headless))
    results = {program: {"window": [], "open with": [], "no display": []} for program, *_ in setups}
    bare, ratios = [], {program: [] for program, *_ in setups}
    label, label_ratios = [], {program: [] for program, *_ in setups}
    bare_env = dict(os.environ)
    for r in range(args.runs):
        round_starts = {}
        for program, folder, copy, source, env, headless in (setups if r % 2 == 0 else setups[::-1]):
            if r % 2 == 1:
                start_references(args, r, bare, label, bare_env, watch)
            round_starts[program] = window_start(copy, env, watch)
            results[program]["window"].append(round_starts[program])
            results[program]["open with"].append(open_with(copy, source, env))
            results[program]["no display"].append(open_with(copy, source, headless))
            if r % 2 == 0:
                start_references(args, r, bare, label, bare_env, watch)
        for program in round_starts:
            if args.bare:
                ratios[program].append(round_starts[program] / bare[-1])
            if args.label:
                label_ratios[program].append(round_starts[program] / label[-1])
    if bare:
        print(f"bare Qt window  median {statistics.median(bare) * 1000:7.1f} ms  best "
              f"{min(bare) * 1000:7.1f} ms")
    if label:
        print(f"with one label  median {statistics.median(label) * 1000:7.1f} ms  best "
              f"{min(label) * 1000:7.1f} ms")
        if bare:
            per_round = [a / b for a, b in zip(label, bare)]
            print(f"  label window / bare Qt window, per round: median "
                  f"{statistics.median(per_round):.2f}x  best {min(per_round):.2f}x")
    for program, folder, *_ in setups:
        print(program)
        for name, times in results[program].items():
            print(f"  {name:10s} median {statistics.median(times) * 1000:7.1f} ms  best "
                  f"{min(times) * 1000:7.1f} ms")
        if bare:
            print(f"  window / bare Qt window, per round: median "
                  f"{statistics.median(ratios[program]):.2f}x  best {min(ratios[program]):.2f}x")
        if label:
            print(f"  window / label window, per round: median "
                  f"{statistics.median(label_ratios[program]):.2f}x  "
                  f"best {min(label_ratios[program]):.2f}x")
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
