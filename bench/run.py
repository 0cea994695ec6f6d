#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times Quarvel as a whole process (the program a script or a file manager starts) and its
engine alone (bench/driver.cpp) against cp, GNU split and cat, and 7-Zip store volumes
where 7z is installed, on ext4 (/var/tmp) and tmpfs (/dev/shm). With checksums, a split
--checksum and a merge that checks a checksum file against hashing the same bytes with
openssl (the floor) and against doing the same with GNU tools; and what the default SFV file
costs: the split that writes it against the same split with --checksum=none, and a merge of
a run beside its .sfv against the merge of the same run with the .sfv moved away.

After one untimed run of each command, each round runs every pair of rivals back to back,
the pairs in a shuffled order and the rivals in the other order every second round,
so a slow moment of the machine falls on both; the ratio is taken within the round, and the
table gives the median and the best of those ratios. Before every run the outputs of the
last one are removed and the disks synced; after it, every output's size is checked (and
its bytes once per setup).

    python3 bench/run.py [--rounds 11] [--sizes 10K,64M,1G] [--parts 4,100]
                         [--file-systems ext4,tmpfs] [--program build/app/quarvel] [--verbose]
                         [--pairs REGEX]
"""
import argparse
import re
import shlex
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

FILE_SYSTEMS = [("ext4", "/var/tmp"), ("tmpfs", "/dev/shm")]


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    return int(text[:-1]) * units[text[-1]] if text[-1] in units else int(text)


def label(size):
    for unit, shift in (("GiB", 30), ("MiB", 20), ("KiB", 10)):
        if size >= 1 << shift:
            return f"{size >> shift} {unit}"
    return f"{size} B"


def make_source(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 1 << 20)
            f.write(os.urandom(n))
            left -= n


def copy_program(program, folder):
    """A copy of the program named quarvel in folder (its settings are quarvel.xml there),
    with the window module it loads from its own folder."""
    copy = os.path.join(folder, "quarvel")
    shutil.copy(program, copy)
    module = os.path.join(os.path.dirname(program), "quarvel-window.so")
    if os.path.exists(module):
        shutil.copy(module, folder)
    return copy


class Setup:
    """One source file of one size, cut into `parts`, in a folder of one file system."""

    def __init__(self, folder, size, parts, program, driver):
        self.folder, self.size, self.parts = folder, size, parts
        self.split_size = -(-size // parts)  # the stored default split size that gives `parts`
        self.src = os.path.join(folder, "source.bin")
        make_source(self.src, size)
        # The program keeps its settings beside it: a copy of its own, split size set.
        self.program = copy_program(program, folder)
        with open(os.path.join(folder, "quarvel.xml"), "w") as f:
            f.write('<CONFIG><TApplication><FormPrincipal defoperation="0" '
                    f'defspllitsize="{self.split_size}"/></TApplication></CONFIG>')
        self.driver = driver
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        self.env["XDG_RUNTIME_DIR"] = folder
        self.checked = set()
        self.merge_parts = self.write_merge_parts("parts.bin")
        # A run of its own with its checksum file, which a merge of it checks.
        self.sum_parts = self.write_merge_parts("sums.bin", checksum=True)
        self.sums = os.path.join(folder, "sums.bin.sha256")
        # A run of the default split, with the .sfv it writes; moved into a folder of its own
        # for the merge that is to find none beside the same parts.
        self.sfv_parts = self.write_merge_parts("sfv.bin")
        self.sfv = os.path.join(folder, "sfv.bin.sfv")
        self.sfv_away = os.path.join(folder, "away", "sfv.bin.sfv")
        os.makedirs(os.path.dirname(self.sfv_away), exist_ok=True)
        if not os.path.exists(self.sfv):
            self.sfv_parts = []  # a build from before the .sfv

    def part_sizes(self, split_size=None):
        s = split_size or self.split_size
        return [min(s, self.size - k * s) for k in range(self.parts)]

    def parts_of(self, stem):
        return [f"{stem}._{k}" for k in range(1, self.parts + 1)]

    def clean(self):
        """Removes the outputs of the last run; the source and the merges' parts stay."""
        keep = {"source.bin", "quarvel", "quarvel-window.so", "quarvel.xml", "sums.bin.sha256",
                "sfv.bin.sfv",
                *(os.path.basename(p) for p in self.merge_parts + self.sum_parts + self.sfv_parts)}
        for name in os.listdir(self.folder):
            path = os.path.join(self.folder, name)
            if name not in keep and os.path.isfile(path):
                os.remove(path)

    def write_merge_parts(self, name, checksum=False):
        """The run of parts the merges read, cut by Quarvel once per setup under a name of
        their own, so that no split of a round removes or rewrites them."""
        stem = os.path.join(self.folder, name)
        shutil.copy(self.src, stem)
        # A build from before checksums has no --checksum (its rivals are then left out).
        done = subprocess.run([self.program, "--split", *(["--checksum"] if checksum else []), stem],
                              env=self.env, stderr=subprocess.DEVNULL if checksum else None)
        if done.returncode != 0:
            if not checksum:
                sys.exit(f"{self.program} could not split {stem}")
            for left in os.listdir(self.folder):
                if left.startswith(name + "."):
                    os.remove(os.path.join(self.folder, left))
            return []
        os.remove(stem)
        return self.parts_of(stem)

    # Each command: (name, argv, stdout file or None, prepare, check).
    def commands(self):
        parts = self.parts_of(self.src)
        joined = os.path.join(self.folder, "joined.bin")
        copy = os.path.join(self.folder, "copy.bin")
        gnu = os.path.join(self.folder, "gnu.")

        def split_check(paths, split_size=None):
            return lambda: self.check(paths, self.part_sizes(split_size), self.src)

        def merge_check():
            return self.check([joined], [self.size], self.src)

        cmds = {
            "quarvel split": ([self.program, "--split", self.src], None, self.clean, split_check(parts)),
            # The driver cuts as the window's number of parts does: size div N + size mod N.
            "driver split": ([self.driver, "split", self.src, str(self.parts)], None, self.clean,
                             split_check(parts, self.size // self.parts + self.size % self.parts)),
            "GNU split": (["split", "-a", "4", "-d", "-b", str(self.split_size), self.src, gnu], None,
                          self.clean,
                          split_check([f"{gnu}{k:04d}" for k in range(self.parts)])),
            "cp": (["cp", self.src, copy], None, self.clean,
                   lambda: self.check([copy], [self.size], self.src)),
            "driver merge": ([self.driver, "merge", self.merge_parts[0], joined], None, self.clean,
                             merge_check),
            "cat": (["cat", *self.merge_parts], joined, self.clean, merge_check),
        }
        # Quarvel writes the merge beside the parts, under the name they were cut from.
        cmds["quarvel merge"] = ([self.program, "--merge", self.merge_parts[0]], None, self.clean,
                                 lambda: self.check([self.merge_parts[0][:-3]], [self.size], self.src))
        if self.sum_parts:
            self.add_checksum_commands(cmds, parts, merge_check, split_check, gnu)
        if self.sfv_parts:
            self.add_sfv_commands(cmds, parts, split_check)
        if shutil.which("7z"):
            cmds["7z volumes"] = (["7z", "a", "-mx0", f"-v{self.split_size}b", "-bd", "-bso0",
                                   os.path.join(self.folder, "vol.7z"), self.src], None, self.clean,
                                  lambda: None)
        return cmds

    def add_checksum_commands(self, cmds, parts, merge_check, split_check, gnu):
        """With checksums: Quarvel's, the hashing alone with openssl's SHA instructions, and
        what GNU tools do for the same."""
        sum_joined = self.sum_parts[0][:-3]
        ordered = " ".join(map(shlex.quote, self.sum_parts))
        cd = f"cd {shlex.quote(self.folder)} && "
        cmds["quarvel merge sums"] = ([self.program, "--merge", self.sum_parts[0]], None, self.clean,
                                      lambda: self.check([sum_joined], [self.size], self.src))
        cmds["openssl parts"] = (["openssl", "dgst", "-sha256", *self.sum_parts], None, self.clean,
                                 lambda: None)
        cmds["sha256sum+cat"] = (
            ["sh", "-c", cd + f"sha256sum --quiet -c --ignore-missing sums.bin.sha256 && cat {ordered} > joined.bin"],
            None, self.clean, merge_check)
        cmds["quarvel split sums"] = ([self.program, "--split", "--checksum", self.src], None,
                                      self.clean, split_check(parts))
        cmds["openssl source"] = (["openssl", "dgst", "-sha256", self.src], None, self.clean,
                                  lambda: None)
        gnu_parts = " ".join(f"gnu.{k:04d}" for k in range(self.parts))
        cmds["split+sha256sum"] = (
            ["sh", "-c", cd + f"split -a 4 -d -b {self.split_size} source.bin gnu. && "
             f"sha256sum {gnu_parts} source.bin > gnu.sha256"],
            None, self.clean, split_check([f"{gnu}{k:04d}" for k in range(self.parts)]))

    def add_sfv_commands(self, cmds, parts, split_check):
        """The default .sfv against none: the split that writes it, and a merge that checks
        it, each against the same work without it."""
        def sfv_beside(there):
            def prepare():
                self.clean()
                src, dst = (self.sfv_away, self.sfv) if there else (self.sfv, self.sfv_away)
                if os.path.exists(src):
                    os.rename(src, dst)
            return prepare

        def sfv_written(wanted, check):
            def both():
                check()
                if os.path.exists(self.src + ".sfv") != wanted:
                    sys.exit(f"{self.src}.sfv {'missing' if wanted else 'written'} after a split")
            return both

        sfv_joined = self.sfv_parts[0][:-3]
        joined_check = lambda: self.check([sfv_joined], [self.size], self.src)
        argv, out, prepare, check = cmds["quarvel split"]
        cmds["quarvel split"] = (argv, out, prepare, sfv_written(True, check))
        cmds["quarvel split none"] = ([self.program, "--split", "--checksum=none", self.src], None,
                                      self.clean, sfv_written(False, split_check(parts)))
        cmds["quarvel merge sfv"] = ([self.program, "--merge", self.sfv_parts[0]], None,
                                     sfv_beside(True), joined_check)
        cmds["quarvel merge no sfv"] = ([self.program, "--merge", self.sfv_parts[0]], None,
                                        sfv_beside(False), joined_check)

    def check(self, paths, sizes, original):
        got = [os.path.getsize(p) for p in paths]
        if got != sizes:
            sys.exit(f"wrong sizes from a run: {got} instead of {sizes}")
        key = tuple(sorted(paths))
        if key not in self.checked:
            self.checked.add(key)
            with open(original, "rb") as f:
                for p in paths:
                    with open(p, "rb") as part:
                        if part.read() != f.read(os.path.getsize(p)):
                            sys.exit(f"wrong bytes in {p}")

    def run(self, name):
        argv, stdout, prepare, check = self.commands()[name]
        prepare()
        os.sync()
        out = open(stdout, "wb") if stdout else subprocess.DEVNULL
        try:
            before = time.perf_counter()
            subprocess.run(argv, check=True, stdout=out, env=self.env)
            seconds = time.perf_counter() - before
        finally:
            if stdout:
                out.close()
        check()
        return seconds


PAIRS = [("quarvel split", "cp"), ("quarvel split", "GNU split"), ("quarvel merge", "cat"),
         ("driver split", "cp"), ("driver merge", "cat"), ("quarvel split", "7z volumes"),
         ("quarvel merge sums", "openssl parts"), ("quarvel merge sums", "sha256sum+cat"),
         ("quarvel merge sums", "cat"),
         ("quarvel split sums", "openssl source"), ("quarvel split sums", "split+sha256sum"),
         ("quarvel split sums", "cp"),
         ("quarvel split", "quarvel split none"), ("quarvel merge sfv", "quarvel merge no sfv"),
         ("quarvel split none", "GNU split")]


def peak_kib(argv, env):
    done = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], check=True, env=env,
                          stderr=subprocess.PIPE, text=True)
    return int(done.stderr.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=11)
    ap.add_argument("--sizes", default="10K,64M,1G")
    ap.add_argument("--program", default="build/app/quarvel")
    ap.add_argument("--driver", default="build/bench/quarvel_bench")
    ap.add_argument("--file-systems", default="ext4,tmpfs")
    ap.add_argument("--parts", default="4,100", help="numbers of parts for files of 1 MiB and more")
    ap.add_argument("--verbose", action="store_true", help="print every round's times")
    ap.add_argument("--pairs", default="", help="only the pairs whose names match this")
    args = ap.parse_args()
    program, driver = os.path.abspath(args.program), os.path.abspath(args.driver)
    print(f"{time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores, {args.rounds} rounds; "
          "ratio of Quarvel's time to its rival's within each round: median and best")
    for fs, root in [f for f in FILE_SYSTEMS if f[0] in args.file_systems.split(",")]:
        for size in map(parse_size, args.sizes.split(",")):
            for parts in ((2,) if size < 1 << 20 else map(int, args.parts.split(","))):
                rounds = args.rounds * (5 if size < 1 << 20 else 1)
                folder = tempfile.mkdtemp(prefix="quarvel-bench-", dir=root)
                try:
                    setup = Setup(folder, size, parts, program, driver)
                    names = setup.commands()
                    pairs = [p for p in PAIRS if p[1] in names and re.search(args.pairs, " / ".join(p))]
                    ratios = {p: [] for p in pairs}
                    times = {}
                    # One untimed run of each first: the first writes into a fresh part of
                    # the disk pay for the file system's setting up of it (seen as seconds on
                    # ext4), whichever command happens to make them.
                    for name in dict.fromkeys(n for p in pairs for n in p):
                        setup.run(name)
                    shuffle = random.Random(size * 1000 + parts)
                    for r in range(rounds):
                        # The pairs in another order every round: a command that always came
                        # after the same other one would carry what that one left behind
                        # (on ext4, seconds now and then after another's large writes).
                        for pair in shuffle.sample(pairs, len(pairs)):
                            order = pair if r % 2 == 0 else pair[::-1]
                            got = {name: setup.run(name) for name in order}
                            for name, t in got.items():
                                times.setdefault(name, []).append(t)
                            ratios[pair].append(got[pair[0]] / got[pair[1]])
                            if args.verbose:
                                print("   ", r, ", ".join(f"{n} {t * 1000:.0f} ms" for n, t in got.items()))
                    print(f"{fs} {label(size)} into {parts}:")
                    for (ours, rival), rs in ratios.items():
                        print(f"  {ours:18s} / {rival:20s} {statistics.median(rs):5.2f}x  best "
                              f"{min(rs):5.2f}x   ({statistics.median(times[ours]) * 1000:8.1f} ms "
                              f"against {statistics.median(times[rival]) * 1000:8.1f} ms)")
                finally:
                    shutil.rmtree(folder, ignore_errors=True)
    print("peak memory of the program (KiB), splitting into 4 / 100:")
    for size in (16 << 20, 1 << 30):
        folder = tempfile.mkdtemp(prefix="quarvel-bench-", dir="/dev/shm")
        try:
            row = []
            for parts in (4, 100):
                setup = Setup(folder, size, parts, program, driver)
                setup.clean()
                row.append(peak_kib([setup.program, "--split", setup.src], setup.env))
            print(f"  {label(size):8s}: {row[0]} / {row[1]}")
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
