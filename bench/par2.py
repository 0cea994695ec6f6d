#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times the writing of a PAR 2.0 recovery set over a run's parts, Quarvel's engine against
Debian's par2 (par2cmdline) on the same parts with the same slice size and amount of
recovery, and the repair of the run with par2's set after as many parts as it has recovery
slices are removed (`quarvel --repair` against `par2 repair`), in paired rounds on tmpfs:
each round runs both, in the other order every second round, and the ratio is taken within
the round. Each set is verified by par2 once, and every repaired run compared. With
--peer, another PAR2 client that takes par2's options (par2cmdline-turbo) is the one timed;
Debian's par2 still verifies the sets.

    python3 bench/par2.py [--rounds N] [--peer /path/to/par2cmdline-turbo/par2]"""
import argparse, glob, os, shutil, statistics, subprocess, time

def run(command, cwd):
    start = time.perf_counter()
    subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - start

def paired(rounds, folder, ours, theirs, before, after=lambda label: None):
    """Each round runs both commands, in the other order every second round, each after
    `before` and followed by `after` (given the side's label); the ratios within the rounds,
    and each side's times."""
    ratios, times = [], {"ours": [], "par2": []}
    for r in range(rounds):
        order = [("ours", ours), ("par2", theirs)]
        if r % 2:
            order.reverse()
        took = {}
        for label, command in order:
            before()
            subprocess.run(["sync"])
            took[label] = run(command, folder)
            times[label].append(took[label])
            after(label)
        ratios.append(took["ours"] / took["par2"])
    return ratios, times

def report(what, parts, size, recovery, rounds, ratios, times, peer):
    print(f"tmpfs {what}, {parts} parts of {size} bytes, {recovery} recovery slices, "
          f"{rounds} rounds: Quarvel/{peer} {statistics.median(ratios):.3f}x "
          f"(best {min(ratios):.3f}x; {statistics.median(times['ours']) * 1000:.0f} ms "
          f"against {statistics.median(times['par2']) * 1000:.0f} ms)")

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", default="build/bench/quarvel_par2set")
    parser.add_argument("--program", default="build/app/quarvel")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--folder", default="/dev/shm/quarvel-par2-bench")
    parser.add_argument("--peer", default="par2",
                        help="the PAR2 client timed against, with par2cmdline's options")
    parser.add_argument("--setups", default="16x64M:10,100x10737419:10",
                        help="PARTSxPART_SIZE:RECOVERY, comma-separated")
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)
    peer = "par2" if args.peer == "par2" else os.path.basename(os.path.dirname(args.peer))
    program = os.path.abspath(args.program)
    for setup in args.setups.split(","):
        shape, recovery = setup.split(":")
        parts, size = shape.split("x")
        size = int(size[:-1]) << 20 if size.endswith("M") else int(size)
        shutil.rmtree(args.folder, ignore_errors=True)
        os.makedirs(args.folder)
        names = [f"data._{i + 1}" for i in range(int(parts))]
        for name in names:
            with open(os.path.join(args.folder, name), "wb") as f:
                f.write(os.urandom(size))
        slice_size = (size + 3) // 4 * 4
        ours = [tool, "data", recovery] + names
        theirs = [args.peer, "create", "-q", "-q", f"-s{slice_size}", f"-c{recovery}", "-n1",
                  "data.par2"] + names
        clean = lambda: [os.unlink(p) for p in glob.glob(os.path.join(args.folder, "*.par2"))]
        for command in (ours, theirs):
            clean()
            run(command, args.folder)
            subprocess.run(["par2", "verify", "-q", "-q", "data.par2"], cwd=args.folder,
                           check=True, stdout=subprocess.DEVNULL)
        ratios, times = paired(args.rounds, args.folder, ours, theirs, before=clean)
        report("create", parts, size, recovery, args.rounds, ratios, times, peer)

        # The repair: par2's set, the first RECOVERY parts gone before each run.
        clean()
        run(theirs, args.folder)
        lost = names[:int(recovery)]
        kept = {name: open(os.path.join(args.folder, name), "rb").read() for name in lost}
        ours = [program, "--repair", "-q", names[0]]
        theirs_repair = [args.peer, "repair", "-q", "-q", "data.par2"]
        def lose():
            for name in lost:
                os.unlink(os.path.join(args.folder, name))

        def compare(label):
            for name in lost:
                with open(os.path.join(args.folder, name), "rb") as f:
                    assert f.read() == kept[name], f"{label} rebuilt {name} wrong"

        ratios, times = paired(args.rounds, args.folder, ours, theirs_repair, before=lose,
                               after=compare)
        report("repair", parts, size, recovery, args.rounds, ratios, times, peer)
    shutil.rmtree(args.folder, ignore_errors=True)

main()
