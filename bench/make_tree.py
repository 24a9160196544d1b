#!/usr/bin/env python3
"""Plans a reproducible tree of old and new entries for the benchmark.

    make_tree.py N OLD_FRACTION CUTOFF_DAYS OUTDIR [--seed S] [--now T] [--flat]

Writes into OUTDIR:

- plan.txt: the tree, one line per entry ("d MTIME PATH" or "f MTIME PATH",
  parents first), which bench/plant.c turns into a real tree in a few
  seconds, as often as a fresh identical copy is needed;
- expect-enter-old.txt and expect-enter-all.txt: the sorted relative paths
  that must remain after a correct pass under each of two rules, computed
  from the plan, not from any tool:
  - enter-old: enter old directories only; delete old entries; remove an
    old directory once it is empty; the root stays (fegaus, the floor
    program, find in the pruning form);
  - enter-all: enter every directory; delete old entries; remove an old
    directory once it is empty (find -mtime +N -delete, tmpreaper --mtime,
    systemd-tmpfiles with an mtime-only age);
- info.txt: the counts.

The tree holds N entries (files and directories, the root not counted),
about 100 per directory in a ten-way tree of directories, so 4 levels at
100 000 entries and 5 at 1 000 000. Old entries have a last-write time 60
to 400 days before T (default: now), new ones 0 to 20 days, so that every
tool agrees on which is which whatever its own rounding; CUTOFF_DAYS must
lie between. Directories are of three kinds:

- wholly old: the directory and everything below it is old;
- old, mixed: an old directory whose files are old or new (it stays, with
  its new files);
- new: a new directory whose files are old or new; its old files must
  survive a purge that enters old directories only.

With --flat, the N entries are files in the root alone, each old with the
probability OLD_FRACTION: one huge directory.

The top level is old and mixed; below it 15 % of the directories start a
wholly old subtree and 10 % are new. Files outside wholly old subtrees are
old with the probability that makes OLD_FRACTION of all entries old.
"""

import argparse
import os
import random
import sys
import time

ENTRIES_PER_DIR = 100
SUBDIRS_PER_DIR = 10
OLD_DAYS = (60, 400)
NEW_DAYS = (0, 20)
DAY = 86400

WHOLLY_OLD, OLD_MIXED, NEW = "wholly-old", "old-mixed", "new"


def plan_dirs(dir_count, rng):
    """dirs[i] = (parent, name, kind); dir 0 is the root."""
    dirs = [(-1, ".", NEW)]
    depth = [0]
    for i in range(1, dir_count):
        parent = (i - 1) // SUBDIRS_PER_DIR
        r = rng.random()
        if dirs[parent][2] == WHOLLY_OLD:
            kind = WHOLLY_OLD
        elif depth[parent] == 0:
            # No new or wholly old subtree takes a tenth of the tree.
            kind = OLD_MIXED
        elif r < 0.15:
            kind = WHOLLY_OLD
        elif r < 0.25:
            kind = NEW
        else:
            kind = OLD_MIXED
        dirs.append((parent, "d%02d" % ((i - 1) % SUBDIRS_PER_DIR), kind))
        depth.append(depth[parent] + 1)
    return dirs


def file_counts(dirs, n):
    """Files per directory: each directory holds about ENTRIES_PER_DIR
    entries, and the whole tree exactly n."""
    children = [0] * len(dirs)
    for parent, _, _ in dirs[1:]:
        children[parent] += 1
    counts = [max(0, ENTRIES_PER_DIR - c) for c in children]
    diff = n - (len(dirs) - 1) - sum(counts)
    i = 0
    while diff != 0:
        d = len(dirs) - 1 - (i % len(dirs))
        if diff > 0:
            counts[d] += 1
            diff -= 1
        elif counts[d] > 0:
            counts[d] -= 1
            diff += 1
        i += 1
    return counts


def plan(n, old_fraction, seed, flat=False):
    """Returns (dirs, files): files[d] = [(name, old)] for directory d."""
    rng = random.Random(seed)
    dirs = plan_dirs(1 if flat else max(1, round(n / ENTRIES_PER_DIR)), rng)
    counts = file_counts(dirs, n)
    wholly = [kind == WHOLLY_OLD for _, _, kind in dirs]
    fixed_old = sum(1 for _, _, kind in dirs[1:] if kind != NEW)
    fixed_old += sum(c for c, w in zip(counts, wholly) if w)
    free = sum(c for c, w in zip(counts, wholly) if not w)
    p = min(1.0, max(0.0, (old_fraction * n - fixed_old) / free)) if free else 0.0
    files = [[("f%05d.tmp" % j if flat else "f%04d.tmp" % j, wholly[d] or rng.random() < p) for j in range(counts[d])]
             for d in range(len(dirs))]
    return dirs, files


def dir_paths(dirs):
    result = ["."]
    for parent, name, _ in dirs[1:]:
        result.append(name if parent == 0 else result[parent] + "/" + name)
    return result


def join(paths, d, name):
    return name if d == 0 else paths[d] + "/" + name


def remaining(dirs, files, paths, enter_all):
    """The sorted paths that a correct pass leaves under the rule."""
    kids = [[] for _ in dirs]
    for i, (parent, _, _) in enumerate(dirs[1:], 1):
        kids[parent].append(i)
    out = []

    def walk(d, entered):
        """Adds what stays of d's contents; True when nothing does."""
        empty = True
        for name, old in files[d]:
            if not (entered and old):
                out.append(join(paths, d, name))
                empty = False
        for k in kids[d]:
            old = dirs[k][2] != NEW
            enter = entered and (old or enter_all)
            if walk(k, enter) and enter and old:
                continue
            out.append(paths[k])
            empty = False
        return empty

    walk(0, True)
    out.sort(key=os.fsencode)
    return out


def write_plan(path, dirs, files, paths, now, seed):
    rng = random.Random(seed + 1)

    def mtime(old):
        lo, hi = OLD_DAYS if old else NEW_DAYS
        return now - rng.randint(lo * DAY, hi * DAY)

    with open(path, "w") as f:
        for d, (_, _, kind) in enumerate(dirs):
            f.write("d %d %s\n" % (mtime(kind != NEW), paths[d]))
        for d in range(len(dirs)):
            for name, old in files[d]:
                f.write("f %d %s\n" % (mtime(old), join(paths, d, name)))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("n", type=int)
    parser.add_argument("old_fraction", type=float)
    parser.add_argument("cutoff_days", type=int)
    parser.add_argument("out")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--now", type=int, default=int(time.time()))
    parser.add_argument("--flat", action="store_true")
    a = parser.parse_args(argv[1:])
    if not NEW_DAYS[1] < a.cutoff_days < OLD_DAYS[0]:
        sys.exit("cut-off must lie between %d and %d days" % (NEW_DAYS[1] + 1, OLD_DAYS[0] - 1))
    dirs, files = plan(a.n, a.old_fraction, a.seed, a.flat)
    paths = dir_paths(dirs)
    os.makedirs(a.out, exist_ok=True)
    write_plan(os.path.join(a.out, "plan.txt"), dirs, files, paths, a.now, a.seed)
    info = [("entries", a.n), ("directories", len(dirs) - 1),
            ("files", sum(len(f) for f in files)),
            ("old", sum(1 for _, _, k in dirs[1:] if k != NEW) +
             sum(old for f in files for _, old in f))]
    for rule, enter_all in (("enter-old", False), ("enter-all", True)):
        stays = remaining(dirs, files, paths, enter_all)
        with open(os.path.join(a.out, "expect-%s.txt" % rule), "w") as f:
            f.writelines(p + "\n" for p in stays)
        info.append(("deleted-" + rule, a.n - len(stays)))
    info += [("seed", a.seed), ("now", a.now), ("cutoff_days", a.cutoff_days)]
    with open(os.path.join(a.out, "info.txt"), "w") as f:
        f.writelines("%s %s\n" % item for item in info)


if __name__ == "__main__":
    main(sys.argv)
