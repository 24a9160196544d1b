#!/usr/bin/env python3
"""Summarises the runs of bench/run.sh: prints the table and writes
bench/results.md, the plot data and the gnuplot script for bench/wall.png.

    report.py OUTDIR BENCHDIR --machine TEXT --versions TEXT --load TEXT --seconds N
"""

import argparse
import csv
import os
import statistics
import time

RULES = {
    "fegaus": "enter-old", "floor": "enter-old", "floor-lines": "enter-old",
    "find-prune": "enter-old", "find-mtime": "enter-all",
    "systemd-tmpfiles": "enter-all", "tmpreaper": "enter-all",
}


def read_tsv(path):
    with open(path) as f:
        return list(csv.DictReader(f, delimiter="\t"))


def info(data_dir, size):
    values = {}
    with open(os.path.join(data_dir, "template-%s" % size, "info.txt")) as f:
        for line in f:
            key, value = line.split()
            values[key] = value
    return values


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("bench")
    parser.add_argument("--machine", default="")
    parser.add_argument("--versions", default="")
    parser.add_argument("--load", default="")
    parser.add_argument("--seconds", default="")
    a = parser.parse_args()
    data_dir = os.path.dirname(os.path.abspath(a.out))
    runs = read_tsv(os.path.join(a.out, "runs.tsv"))
    calls = {(r["size"], r["tool"]): r for r in read_tsv(os.path.join(a.out, "calls.tsv"))}
    sizes = sorted({int(r["size"]) for r in runs})
    tools = list(dict.fromkeys(r["tool"] for r in runs))
    stats = {}
    for size in sizes:
        for tool in tools:
            mine = [r for r in runs if int(r["size"]) == size and r["tool"] == tool]
            if not mine:
                continue
            stats[size, tool] = {
                "wall": statistics.median(float(r["wall"]) for r in mine),
                "cpu": statistics.median(float(r["user"]) + float(r["sys"]) for r in mine),
                "rss": max(int(r["rss"]) for r in mine),
                "rounds": len(mine),
                "ok": all(r["check"] == "ok" for r in mine),
            }
    header = ("| tool | entries | rule | deleted | median wall s | median user+sys s "
              "| peak RSS KB | syscalls/entry | wall / fegaus | result |")
    lines = [header, "|" + "---|" * 10]
    for size in sizes:
        counts = info(data_dir, size)
        for tool in tools:
            s = stats.get((size, tool))
            if s is None:
                continue
            c = calls.get((str(size), tool))
            per_entry = "%.2f" % (int(c["calls"]) / size) if c and c["calls"] else "-"
            base = stats[size, "fegaus"]["wall"]
            ok = s["ok"] and (c is None or c["check"] == "ok")
            lines.append("| %s | %d | %s | %s | %.2f | %.2f | %d | %s | %.2f | %s |" % (
                tool, size, RULES[tool], counts["deleted-" + RULES[tool]], s["wall"], s["cpu"],
                s["rss"], per_entry, s["wall"] / base, "ok" if ok else "WRONG"))
    table = "\n".join(lines)
    print(table)

    bars = []
    for size in sizes:
        f, fl, fll = stats[size, "fegaus"], stats[size, "floor"], stats[size, "floor-lines"]
        peers = [t for t in tools if not t.startswith(("fegaus", "floor"))]
        slower = [t for t in peers if stats[size, t]["wall"] <= f["wall"]]
        bars.append("- %d entries: fegaus takes %.2f times the floor's wall time and %.2f times "
                    "that of the floor writing its lines (which takes %.2f times the bare "
                    "floor); %s." % (
                        size, f["wall"] / fl["wall"], f["wall"] / fll["wall"],
                        fll["wall"] / fl["wall"],
                        "faster than every peer" if not slower else
                        "not faster than " + ", ".join(slower)))
    if len(sizes) > 1:
        bars.append("- Peak RSS of fegaus: %s KB." % " and ".join(
            "%d (%d entries)" % (stats[s, "fegaus"]["rss"], s) for s in sizes))
    small = str(sizes[0])
    if (small, "fegaus") in calls and (small, "floor") in calls:
        fc, flc = int(calls[small, "fegaus"]["calls"]), int(calls[small, "floor"]["calls"])
        bars.append("- System calls at %s entries: fegaus %d, floor %d (%+.1f %%)." % (
            small, fc, flc, 100.0 * (fc - flc) / flc))

    with open(os.path.join(a.bench, "results.md"), "w") as f:
        f.write("# Benchmark results\n\n")
        f.write("Written by `bench/run.sh` on %s in %s s.\n\n" % (
            time.strftime("%Y-%m-%d %H:%M", time.localtime(os.path.getmtime(
                os.path.join(a.out, "runs.tsv")))), a.seconds))
        f.write("- Machine: %s.\n- Versions: %s.\n- Load average before / after: %s.\n"
                "- Rounds: %s; warm cache; every round on a fresh copy of the same tree.\n\n" % (
                    a.machine, a.versions, a.load,
                    ", ".join("%d at %d entries" % (stats[s, "fegaus"]["rounds"], s)
                              for s in sizes)))
        f.write(table + "\n\n")
        f.write("\n".join(bars) + "\n\n")
        f.write("Rules: enter-old enters old directories only (fegaus' rule); enter-all "
                "enters every directory. Both delete old entries and remove an old directory "
                "once it is empty; `deleted` is what the rule asks for, and `result` says "
                "whether every round left exactly the expected paths. System calls are "
                "counted with `strace -f -c` at %d entries, in a separate untimed run.\n"
                % sizes[0])

    with open(os.path.join(a.out, "wall.dat"), "w") as f:
        for tool in tools:
            f.write("# %s\n" % tool)
            for size in sizes:
                f.write("%d %.3f\n" % (size, stats[size, tool]["wall"]))
            f.write("\n\n")
    with open(os.path.join(a.out, "wall.gp"), "w") as f:
        f.write('set terminal pngcairo size 800,500 font ",10"\n')
        f.write('set output "%s"\n' % os.path.join(a.bench, "wall.png"))
        f.write('set title "One pass, half the entries old (warm cache, median)"\n')
        f.write('set xlabel "entries in the tree"\nset ylabel "wall time, s"\n')
        f.write("set logscale xy\nset key top left\nset grid\n")
        f.write("set xrange [%g:%g]\n" % (sizes[0] / 1.5, sizes[-1] * 1.5))
        f.write("set xtics (%s)\n" % ", ".join(
            '"%s" %d' % ("{:,}".format(s).replace(",", " "), s) for s in sizes))
        plots = ['"%s" index %d with linespoints lw 2 title "%s (%s)"' % (
            os.path.join(a.out, "wall.dat"), i, tool, RULES[tool]) for i, tool in enumerate(tools)]
        f.write("plot " + ", \\\n     ".join(plots) + "\n")


if __name__ == "__main__":
    main()
