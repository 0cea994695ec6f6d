#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What each part costs: a split into very many small parts (200,000 of 100 bytes by default)
against GNU split cutting the same file, with no checksum file, with the default .sfv, and
with --checksum=sha256 against GNU split followed by sha256sum over its parts (handed over by
xargs, as that many names do not fit one command line). On ext4 (/var/tmp) and tmpfs
(/dev/shm).

Each round runs every pair back to back, in the other order every second round, each run
into an empty folder of its own, removed and synced before the next; the ratio is taken
within the round, and the table gives the median and the best of those ratios. The parts'
count and the checksum files are checked after every run.

    python3 bench/manyparts.py [--rounds 5] [--parts 200000] [--part-size 100]
                               [--program build/app/quarvel] [--file-systems ext4,tmpfs]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

FILE_SYSTEMS = [("ext4", "/var/tmp"), ("tmpfs", "/dev/shm")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--parts", type=int, default=200000)
    ap.add_argument("--part-size", type=int, default=100)
    ap.add_argument("--program", default="build/app/quarvel")
    ap.add_argument("--file-systems", default="ext4,tmpfs")
    args = ap.parse_args()
    program = os.path.abspath(args.program)
    size, parts = args.parts * args.part_size, args.parts
    width = len(str(parts))
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    split = ["split", "-d", "-a", str(width), "-b", str(args.part_size), "../source.bin",
             "source.bin._"]
    commands = {
        "quarvel none": [program, "--split", "-q", "-b", str(args.part_size), "--checksum=none",
                         "-o", ".", "../source.bin"],
        "quarvel sfv": [program, "--split", "-q", "-b", str(args.part_size), "-o", ".",
                        "../source.bin"],
        "quarvel sha256": [program, "--split", "-q", "-b", str(args.part_size),
                           "--checksum=sha256", "-o", ".", "../source.bin"],
        "GNU split": split,
        "split+sha256sum": ["sh", "-c", " ".join(split) + " && printf '%s\\0' source.bin._* | "
                            "xargs -0 sha256sum > source.bin.sha256"],
    }
    expected = {"quarvel sfv": "source.bin.sfv", "quarvel sha256": "source.bin.sha256",
                "split+sha256sum": "source.bin.sha256"}
    pairs = [("quarvel none", "GNU split"), ("quarvel sfv", "GNU split"),
             ("quarvel sha256", "split+sha256sum")]
    print(f"{time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores, {args.rounds} rounds, "
          f"{parts} parts of {args.part_size} bytes; ratio of Quarvel's time to its rival's "
          "within each round: median and best")
    for fs, root in [f for f in FILE_SYSTEMS if f[0] in args.file_systems.split(",")]:
        folder = tempfile.mkdtemp(prefix="quarvel-parts-", dir=root)
        try:
            with open(os.path.join(folder, "source.bin"), "wb") as f:
                f.write(os.urandom(size))

            def run(name):
                out = os.path.join(folder, "out")
                os.mkdir(out)
                os.sync()
                before = time.perf_counter()
                subprocess.run(commands[name], check=True, cwd=out, env=env,
                               stdout=subprocess.DEVNULL)
                seconds = time.perf_counter() - before
                made = [n for n in os.listdir(out) if n.startswith("source.bin._")]
                if len(made) != parts:
                    sys.exit(f"{name}: {len(made)} parts instead of {parts}")
                if name in expected and not os.path.getsize(os.path.join(out, expected[name])):
                    sys.exit(f"{name}: no {expected[name]}")
                shutil.rmtree(out)
                return seconds

            for name in commands:  # once untimed: the file system's first writes there
                run(name)
            ratios = {p: [] for p in pairs}
            times = {}
            for r in range(args.rounds):
                for pair in pairs:
                    order = pair if r % 2 == 0 else pair[::-1]
                    got = {name: run(name) for name in order}
                    for name, t in got.items():
                        times.setdefault(name, []).append(t)
                    ratios[pair].append(got[pair[0]] / got[pair[1]])
            print(f"{fs}:")
            for (ours, rival), rs in ratios.items():
                print(f"  {ours:15s} / {rival:16s} {statistics.median(rs):5.2f}x  best "
                      f"{min(rs):5.2f}x   ({statistics.median(times[ours]) * 1000:8.1f} ms "
                      f"against {statistics.median(times[rival]) * 1000:8.1f} ms)")
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
