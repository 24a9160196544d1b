#!/usr/bin/env python3
"""Summarises the runs of bench/run.sh: prints the table, and the same
table in the README's form (also written to OUTDIR/readme-table.md), and
writes bench/results.md, the plot data and the gnuplot script for
bench/wall.png.

    report.py OUTDIR BENCHDIR --machine TEXT --versions TEXT --load TEXT --seconds N
              [--jobs-args TEXT]
"""

import argparse
import os
import statistics
import time

from bench_data import read_tsv, info

RULES = {
    "fegaus": "enter-old", "fegaus-jobs2": "enter-old", "floor": "enter-old", "floor-lines": "enter-old",
    "find-prune": "enter-old", "find-mtime": "enter-all",
    "systemd-tmpfiles": "enter-all", "tmpreaper": "enter-all",
}
# The ratios are taken against the floor writing its lines, the least a
# pass that shows what it deletes can do.
BASE = "floor-lines"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("bench")
    parser.add_argument("--machine", default="")
    parser.add_argument("--versions", default="")
    parser.add_argument("--load", default="")
    parser.add_argument("--seconds", default="")
    parser.add_argument("--jobs-args", default="--jobs 2")
    a = parser.parse_args()
    data_dir = os.path.dirname(os.path.abspath(a.out))
    runs = read_tsv(os.path.join(a.out, "runs.tsv"))
    calls = {(r["size"], r["tool"]): r for r in read_tsv(os.path.join(a.out, "calls.tsv"))}
    outputs = read_tsv(os.path.join(a.out, "outputs.tsv"))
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
                "same": [r["check"] == "ok" for r in outputs
                         if int(r["size"]) == size and r["tool"] == tool],
            }
    header = ("| tool | entries | rule | deleted | median wall s | median CPU s "
              "| peak RSS KB | syscalls/entry | wall / %s | CPU / %s | result |" % (BASE, BASE))
    lines = [header, "|" + "---|" * 11]
    readme = ["| tool | entries | rule | median wall s | median CPU s | peak RSS KB "
              "| syscalls/entry | wall / %s | CPU / %s |" % (BASE, BASE), "|" + "---|" * 9]
    for size in sizes:
        counts = info(data_dir, size)
        for tool in tools:
            s = stats.get((size, tool))
            if s is None:
                continue
            c = calls.get((str(size), tool))
            per_entry = "%.2f" % (int(c["calls"]) / size) if c and c["calls"] else "-"
            base = stats[size, BASE]
            if not s["ok"] or (c is not None and c["check"] != "ok"):
                result = "WRONG (paths)"
            elif not all(s["same"]):
                result = "WRONG (output)"
            else:
                result = "ok"
            row = (tool, size, RULES[tool], s["wall"], s["cpu"], s["rss"], per_entry,
                   s["wall"] / base["wall"], s["cpu"] / base["cpu"])
            lines.append("| %s | %d | %s | %s | %.2f | %.2f | %d | %s | %.2f | %.2f | %s |" % (
                row[:3] + (counts["deleted-" + RULES[tool]],) + row[3:] + (result,)))
            readme.append("| %s | %s | %s | %.2f | %.2f | %d | %s | %.2f | %.2f |" % (
                (tool, "{:,}".format(size).replace(",", " ")) + row[2:6] +
                ("" if per_entry == "-" else per_entry,) + row[7:]))
    table = "\n".join(lines)
    print(table)
    print("\nThe same for the README:\n")
    print("\n".join(readme))
    with open(os.path.join(a.out, "readme-table.md"), "w") as f:
        f.write("\n".join(readme) + "\n")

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
        j = stats.get((size, "fegaus-jobs2"))
        if j:
            same = j["same"]
            bars.append("- %d entries: fegaus-jobs2 takes %.2f times the wall time and %.2f times "
                        "the CPU time of fegaus on one thread, peak RSS %d KB against %d; its "
                        "standard output was that of one thread in %d of %d rounds." % (
                            size, j["wall"] / f["wall"], j["cpu"] / f["cpu"], j["rss"],
                            f["rss"], sum(same), len(same)))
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
                "- Rounds: %s; warm cache; in every round each tool on a fresh copy of the "
                "same tree, one after the other, starting one tool later than in the round "
                "before.\n- fegaus-jobs2: `fegaus --once %s%s DIR`%s.\n\n" % (
                    a.machine, a.versions, a.load,
                    ", ".join("%d at %d entries" % (stats[s, "fegaus"]["rounds"], s)
                              for s in sizes),
                    a.jobs_args + " " if a.jobs_args else "", info(data_dir, sizes[0])["cutoff_days"],
                    "" if a.jobs_args == "--jobs 2" else
                    " (**not** `--jobs 2`: set by FEGAUS_BENCH_JOBS_ARGS)"))
        f.write(table + "\n\n")
        f.write("\n".join(bars) + "\n\n")
        f.write("Rules: enter-old enters old directories only (fegaus' rule); enter-all "
                "enters every directory. Both delete old entries and remove an old directory "
                "once it is empty; `deleted` is what the rule asks for, and `result` says "
                "whether every round left exactly the expected paths (and fegaus and the "
                "floor ended with exit code 0): WRONG (paths) if not. For fegaus-jobs2 it "
                "also says whether its standard output was in every round byte for byte "
                "that of fegaus on one thread in the same round (the report's time of the "
                "pass and cut-off date aside, which come from each run's clock), and for "
                "fegaus whether it was that of its first round: WRONG (output) if not.\n\n"
                "Wall and CPU time are medians over the rounds; CPU is user plus system time "
                "of the process, all its threads and the children it waited for, as wait4 "
                "reports them through GNU time; peak RSS is the largest maximum resident set "
                "of any round (of a pipeline: of its largest process). The ratios divide the "
                "medians by those of %s at the same size. System calls are counted with "
                "`strace -f -c` at %d entries, in a separate untimed run.\n" % (BASE, sizes[0]))

    with open(os.path.join(a.out, "wall.dat"), "w") as f:
        for tool in tools:
            f.write("# %s: entries, wall s, CPU s\n" % tool)
            for size in sizes:
                f.write("%d %.3f %.3f\n" % (size, stats[size, tool]["wall"], stats[size, tool]["cpu"]))
            f.write("\n\n")
    # Two panels, wall time and CPU time, with the same scales and lines.
    low = min(min(s["wall"], s["cpu"]) for s in stats.values())
    high = max(max(s["wall"], s["cpu"]) for s in stats.values())
    with open(os.path.join(a.out, "wall.gp"), "w") as f:
        f.write('set terminal pngcairo size 1100,500 font ",10"\n')
        f.write('set output "%s"\n' % os.path.join(a.bench, "wall.png"))
        f.write('set multiplot layout 1,2 title '
                '"One pass, half the entries old (warm cache, median)"\n')
        f.write('set xlabel "entries in the tree"\n')
        f.write("set logscale xy\nset key top left\nset grid\n")
        f.write("set xrange [%g:%g]\n" % (sizes[0] / 1.5, sizes[-1] * 1.5))
        # Room at the top for the key.
        f.write("set yrange [%g:%g]\n" % (low / 1.5, high * 6))
        f.write("set xtics (%s)\n" % ", ".join(
            '"%s" %d' % ("{:,}".format(s).replace(",", " "), s) for s in sizes))
        for column, label in ((2, "wall time"), (3, "CPU time (user + system)")):
            f.write('set title "%s"\nset ylabel "%s, s"\n' % (label, label.split(" (")[0]))
            plots = ['"%s" index %d using 1:%d with linespoints lw 2 title "%s (%s)"' % (
                os.path.join(a.out, "wall.dat"), i, column, tool, RULES[tool])
                for i, tool in enumerate(tools)]
            f.write("plot " + ", \\\n     ".join(plots) + "\n")
            f.write("unset key\n")
        f.write("unset multiplot\n")


if __name__ == "__main__":
    main()
