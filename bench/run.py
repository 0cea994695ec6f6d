#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times Quarvel's split and merge against GNU split, cat and cp on one file of random bytes.

The commands run alternately, round after round, so a slow moment of the machine falls on
all of them alike; each line gives the median and its ratio to cp. Peak memory is read from
the kernel's accounting of each child process.

    python3 bench/run.py [--size-mib 1024] [--rounds 9] [--driver build/bench/quarvel_bench]
"""
import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def run(cmd, stdout=None):
    before = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=stdout)
    return time.perf_counter() - before


def peak_kib(cmd):
    """Peak resident memory of one run of cmd, in KiB, as GNU time reports it (a child of
    this interpreter would inherit its high-water mark through exec)."""
    done = subprocess.run(["/usr/bin/time", "-f", "%M", *cmd], check=True,
                          stderr=subprocess.PIPE, text=True)
    return int(done.stderr.strip().splitlines()[-1])


def make_source(path, mib):
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(1 << 20))


def split_size(size, parts):
    return size // parts + size % parts


def clean(folder, keep):
    for p in glob.glob(os.path.join(folder, "*")):
        if os.path.basename(p) not in keep:
            os.remove(p)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--driver", default="build/bench/quarvel_bench")
    ap.add_argument("--dir", default=None, help="folder on the disk to measure (default: bench/out)")
    args = ap.parse_args()
    driver = os.path.abspath(args.driver)
    folder = args.dir or os.path.join(os.path.dirname(os.path.abspath(__file__)), "out")
    os.makedirs(folder, exist_ok=True)
    src = os.path.join(folder, "source.bin")
    if not os.path.exists(src) or os.path.getsize(src) != args.size_mib << 20:
        make_source(src, args.size_mib)
    size = os.path.getsize(src)

    def keep_only(*names):
        clean(folder, {"source.bin", "small.bin", *names})

    timings = {}

    def measure(name, cmd, prepare, stdout_path=None):
        prepare()
        # Each command starts with no dirty pages left by the one before it.
        os.sync()
        if stdout_path:
            with open(stdout_path, "wb") as out:
                t = run(cmd, stdout=out)
        else:
            t = run(cmd)
        timings.setdefault(name, []).append(t)

    parts_of = lambda n: [f"{src}._{k}" for k in range(1, n + 1)]
    for round_number in range(args.rounds):
        # Each pair swaps its order every round, so neither side always runs on the heels of
        # the other's writes.
        swap = round_number % 2 == 1
        measure("cp", ["cp", src, os.path.join(folder, "copy.bin")], keep_only)
        for n in (4, 100):
            splits = [
                (f"quarvel split {n}", [driver, "split", src, str(n)]),
                (f"GNU split -b {n}", ["split", "-a", "3", "-b", str(split_size(size, n)), src,
                                       os.path.join(folder, "gnu.")]),
            ]
            for name, cmd in (splits[::-1] if swap else splits):
                measure(name, cmd, keep_only)
            # Both merges read the parts Quarvel wrote.
            subprocess.run([driver, "split", src, str(n)], check=True)
            keep = [os.path.basename(p) for p in parts_of(n)]
            joined = os.path.join(folder, "joined.bin")
            merges = [
                (f"quarvel merge {n}", [driver, "merge", f"{src}._1", joined], None),
                (f"cat merge {n}", ["cat", *parts_of(n)], joined),
            ]
            for name, cmd, stdout_path in (merges[::-1] if swap else merges):
                measure(name, cmd, lambda: keep_only(*keep), stdout_path=stdout_path)
    keep_only()

    cp = statistics.median(timings["cp"])
    best_cp = min(timings["cp"])
    print(f"{size >> 20} MiB, {args.rounds} rounds: median and best seconds, each as a ratio to cp's")
    for name, ts in timings.items():
        m, b = statistics.median(ts), min(ts)
        print(f"  {name:18s} median {m:6.3f} s {m / cp:5.2f}x   best {b:6.3f} s {b / best_cp:5.2f}x")

    small = os.path.join(folder, "small.bin")
    make_source(small, 16)
    print("peak memory (KiB): source of 16 MiB / %d MiB" % (size >> 20))
    for n in (4, 100):
        a = peak_kib([driver, "split", small, str(n)])
        b = peak_kib([driver, "split", src, str(n)])
        print(f"  split {n:3d}: {a} / {b}")
        a = peak_kib([driver, "merge", f"{small}._1", small + ".joined"])
        b = peak_kib([driver, "merge", f"{src}._1", src + ".joined"])
        print(f"  merge {n:3d}: {a} / {b}")
        keep_only()
    if args.dir is None:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
