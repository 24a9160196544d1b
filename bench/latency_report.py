#!/usr/bin/env python3
"""Summarises the runs of bench/latency.sh: prints the tables, writes the
section "Slow file systems" of bench/results.md (replacing an earlier one,
keeping the rest), the README's table (OUTDIR/readme-latency.md) and the
gnuplot script for bench/latency.png.

    latency_report.py OUTDIR BENCHDIR --machine TEXT --versions TEXT --load TEXT
                      --seconds N --sizes TREE FLAT
"""

import argparse
import os
import re
import statistics
import time

from bench_data import read_tsv, info, number

HEADING = "## Slow file systems"
RULES = {"floor-parallel": "enter-old", "find-mtime": "enter-all",
         "systemd-tmpfiles": "enter-all"}
BASE = "floor-parallel"
COLOURS = {"floor-parallel": "#d55e00", "find-mtime": "#0072b2", "systemd-tmpfiles": "#e69f00"}
BEDS = {
    "tree": "scratch tree of {tree} entries, caches off",
    "flat": "one directory of {flat} files, caches off",
    "tree-cached": "scratch tree of {tree} entries, NFS-like caches (3 s, READDIRPLUS)",
}


def rule(tool):
    return RULES.get(tool, "enter-old")


def jobs(tool):
    return int(tool[len("fegaus-jobs"):]) if tool.startswith("fegaus-jobs") else None


def upper_first(text):
    return text[:1].upper() + text[1:]


def kinds_table(out, bed, tools, size):
    counts = {}
    for tool in tools:
        path = os.path.join(out, "stats-%s-%s-1.txt" % (bed, tool))
        if os.path.exists(path):
            with open(path) as f:
                counts[tool] = {k[len("requests_"):]: int(v) for k, v in (
                    line.split() for line in f) if k.startswith("requests_")}
    kinds = sorted({k for c in counts.values() for k in c}, key=lambda k: -max(
        c.get(k, 0) for c in counts.values()))
    rows = ["| tool | " + " | ".join(kinds) + " |", "|---|" + "---|" * len(kinds)]
    for tool, c in counts.items():
        rows.append("| %s | " % tool + " | ".join("%.3f" % (c.get(k, 0) / size) for k in kinds) + " |")
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("bench")
    parser.add_argument("--machine", default="")
    parser.add_argument("--versions", default="")
    parser.add_argument("--load", default="")
    parser.add_argument("--seconds", default="")
    parser.add_argument("--sizes", nargs=2, type=int, default=[20000, 50000])
    a = parser.parse_args()
    data_dir = os.path.dirname(os.path.abspath(a.out))
    tree, flat = a.sizes
    templates = {"tree": "tree-%d" % tree, "flat": "flat-%d" % flat,
                 "tree-cached": "tree-%d" % tree}
    sizes = {"tree": tree, "flat": flat, "tree-cached": tree}
    runs = read_tsv(os.path.join(a.out, "runs.tsv"))
    outputs = read_tsv(os.path.join(a.out, "outputs.tsv"))
    beds = list(dict.fromkeys(r["bed"] for r in runs))
    stats = {}
    order = {}
    for bed in beds:
        mine = [r for r in runs if r["bed"] == bed]
        tools = list(dict.fromkeys(r["tool"] for r in mine))
        # fegaus by --jobs, then the others in the order they ran.
        tools.sort(key=lambda t: (jobs(t) is None, jobs(t) or 0))
        order[bed] = tools
        for tool in tools:
            rs = [r for r in mine if r["tool"] == tool]
            stats[bed, tool] = {
                "delay": rs[0]["delay"],
                "wall": statistics.median(float(r["wall"]) for r in rs),
                "cpu": statistics.median(float(r["user"]) + float(r["sys"]) for r in rs),
                "rss": max(int(r["rss"]) for r in rs),
                "rounds": len(rs),
                "walls": [float(r["wall"]) for r in rs],
                "requests": statistics.median(int(r["requests"] or 0) for r in rs),
                "peak": max(int(r["peak"] or 0) for r in rs),
                "mean": statistics.median(float(r["mean"] or 0) for r in rs),
                "ok": all(r["check"] == "ok" for r in rs),
                "same": [o["check"] == "ok" for o in outputs
                         if o["bed"] == bed and o["tool"] == tool],
            }

    header = ("| tool | rule | deleted | rounds | median wall s | wall / %s | median CPU s "
              "| peak RSS KB | requests | requests / entry | in flight: peak | mean | result |"
              % BASE)
    sections = []
    readme = ["| bed | tool | median wall s | wall / %s | requests / entry "
              "| mean in flight |" % BASE, "|---|---|---|---|---|---|"]
    for bed in beds:
        counts = info(data_dir, templates[bed])
        base = stats.get((bed, BASE))
        lines = ["### %s at %s per request" % (
            upper_first(BEDS[bed].format(tree=number(tree), flat=number(flat))),
            stats[bed, order[bed][0]]["delay"]), "", header, "|" + "---|" * 13]
        for tool in order[bed]:
            s = stats[bed, tool]
            if not s["ok"]:
                result = "WRONG (paths)"
            elif not all(s["same"]):
                result = "WRONG (output)"
            else:
                result = "ok"
            ratio = "%.2f" % (s["wall"] / base["wall"]) if base else "-"
            lines.append("| %s | %s | %s | %d | %.2f | %s | %.2f | %d | %d | %.2f | %d | %.1f | %s |" % (
                tool, rule(tool), counts["deleted-" + rule(tool)], s["rounds"], s["wall"], ratio,
                s["cpu"], s["rss"], s["requests"], s["requests"] / sizes[bed], s["peak"],
                s["mean"], result))
            readme.append("| %s, %s | %s | %.1f | %s | %.2f | %.1f |" % (
                bed, s["delay"], tool, s["wall"], ratio, s["requests"] / sizes[bed], s["mean"]))
        lines += ["", "Requests per entry by kind (first round):", ""] + kinds_table(a.out, bed, [
            t for t in order[bed] if jobs(t) in (None, 1, 16)], sizes[bed])
        sections.append("\n".join(lines))

    bars = []
    fegaus_tree = [t for t in order.get("tree", []) if jobs(t)]
    if fegaus_tree and ("tree", BASE) in stats:
        best = min(fegaus_tree, key=lambda t: stats["tree", t]["wall"])
        b = stats["tree", best]["wall"]
        floor = stats["tree", BASE]["wall"]
        bars.append("- Tree at %s: the best fegaus row is `--jobs %d`, %.2f s: %.2f times the "
                    "parallel floor (%.2f s; bar: at most 1.25)." % (
                        stats["tree", best]["delay"], jobs(best), b, b / floor, floor))
        if ("tree", "find-mtime") in stats:
            f = stats["tree", "find-mtime"]["wall"]
            bars.append("- Tree: `find -delete` takes %.2f s, %.2f times the best fegaus row "
                        "(bar: at least 7)." % (f, f / b))
    if ("flat", "fegaus-jobs1") in stats and ("flat", "fegaus-jobs16") in stats:
        one = stats["flat", "fegaus-jobs1"]["wall"]
        sixteen = stats["flat", "fegaus-jobs16"]["wall"]
        bars.append("- Flat directory at %s: `--jobs 1` %.2f s, `--jobs 16` %.2f s: %.2f times "
                    "as fast (bar: at least 1.6)." % (
                        stats["flat", "fegaus-jobs1"]["delay"], one, sixteen, one / sixteen))
    for bed in beds:
        for tool in order[bed]:
            s = stats[bed, tool]
            if len(s["walls"]) > 1:
                spread = (max(s["walls"]) - min(s["walls"])) / s["wall"]
                if spread > 0.2:
                    bars.append("- %s on %s: the rounds spread by %.0f %% of the median (%s s)."
                                % (tool, bed, 100 * spread,
                                   ", ".join("%.2f" % w for w in s["walls"])))

    text = "\n\n".join(sections)
    print(text)
    print("\n" + "\n".join(bars))
    with open(os.path.join(a.out, "readme-latency.md"), "w") as f:
        f.write("\n".join(readme) + "\n")

    section = [HEADING, "",
               "Written by `bench/run.sh --latency` on %s in %s s." % (
                   time.strftime("%Y-%m-%d %H:%M", time.localtime(os.path.getmtime(
                       os.path.join(a.out, "runs.tsv")))), a.seconds), "",
               "- Machine: %s." % a.machine,
               "- Versions: %s." % a.versions,
               "- Load average before / after: %s." % a.load,
               "- The bed: `bench/latency_fs.c`, a FUSE passthrough of a directory on the local "
               "disk that answers each request after the delay (the thread that serves it "
               "sleeps; up to 512 at once), on a fresh mount over a fresh copy of the tree for "
               "every run. Caches off: no name or attribute is kept, so every path step is a "
               "LOOKUP and every stat a GETATTR; listings are plain READDIR. NFS-like: names "
               "and attributes kept 3 s, listings READDIRPLUS. Locks (flock) are kept by the "
               "kernel.",
               "- Rows: `fegaus --once --jobs N %s DIR`; `find DIR -mindepth 1 -mtime +%s "
               "-delete`; `systemd-tmpfiles --clean` with `e DIR - - - mM:%sd`; "
               "`floor_parallel %s DIR` (bench/floor_parallel.c: 64 threads, listings handed "
               "out in chunks of 32 names). Rows that wait for one request at a time ran once, "
               "the others in the rounds given; each round starts one row later." % (
                   info(data_dir, templates[beds[0]])["cutoff_days"],
                   info(data_dir, templates[beds[0]])["cutoff_days"],
                   info(data_dir, templates[beds[0]])["cutoff_days"],
                   info(data_dir, templates[beds[0]])["cutoff_days"]),
               "", text, "", "\n".join(bars), "",
               "`requests` is the median number of requests the file system served in a run "
               "(LOOKUP and GETATTR both count as getattr there), `in flight` their peak and "
               "time-weighted mean from the first request to the end of the last. `result`: "
               "ok when every round left exactly the paths its rule asks for (enter-old: "
               "fegaus' rule; enter-all: every directory entered) and, for fegaus, its "
               "standard output was that of `--jobs 1` on the same bed byte for byte (the "
               "clock aside). Wall and CPU time are medians; CPU is that of the tool alone.",
               ""]
    path = os.path.join(a.bench, "results.md")
    old = open(path).read() if os.path.exists(path) else "# Benchmark results\n"
    # The section runs from its heading to the next heading of its level.
    old = re.sub(r"\n*^%s\n.*?(?=^## |\Z)" % re.escape(HEADING), "\n", old,
                 flags=re.S | re.M).rstrip("\n") + "\n"
    with open(path, "w") as f:
        f.write(old + "\n" + "\n".join(section))

    # Wall time against --jobs, one panel per bed; the other rows as lines.
    dat = os.path.join(a.out, "latency.dat")
    with open(dat, "w") as f:
        for bed in beds:
            f.write("# %s: jobs, wall s\n" % bed)
            for tool in order[bed]:
                if jobs(tool):
                    f.write("%d %.3f\n" % (jobs(tool), stats[bed, tool]["wall"]))
            f.write("\n\n")
    panels = [bed for bed in beds if bed in ("tree", "flat")]
    with open(os.path.join(a.out, "latency.gp"), "w") as f:
        f.write('set terminal pngcairo size %d,500 font ",10"\n' % (550 * len(panels)))
        f.write('set output "%s"\n' % os.path.join(a.bench, "latency.png"))
        f.write('set multiplot layout 1,%d title "One pass on a slow file system (FUSE, '
                'median wall time)"\n' % len(panels))
        f.write('set xlabel "fegaus --jobs"\nset ylabel "wall time, s"\n')
        f.write("set logscale xy 2\nset key top right\nset grid\n")
        f.write("set xrange [0.8:80]\nset xtics (1, 2, 4, 8, 16, 32, 64)\n")
        for bed in panels:
            walls = [s["wall"] for (b, _), s in stats.items() if b in (bed, bed + "-cached")]
            f.write("set yrange [%g:%g]\n" % (min(walls) / 1.5, max(walls) * 3))
            f.write('set title "%s, %s per request"\n' % (
                BEDS[bed].format(tree=number(tree), flat=number(flat)), stats[bed, order[bed][0]]["delay"]))
            plots = ['"%s" index %d using 1:2 with linespoints lw 2 pt 7 lc rgb "#7b2fbf" title "fegaus"' % (
                dat, beds.index(bed))]
            if bed + "-cached" in beds:
                plots.append('"%s" index %d using 1:2 with linespoints lw 2 pt 5 lc rgb "#009e73" '
                             'title "fegaus, NFS-like caches"' % (dat, beds.index(bed + "-cached")))
            for tool in order[bed]:
                if not jobs(tool):
                    plots.append('%.3f with lines lw 2 dt 2 lc rgb "%s" title "%s"' % (
                        stats[bed, tool]["wall"], COLOURS[tool], tool))
            if (bed + "-cached", BASE) in stats:
                plots.append('%.3f with lines lw 2 dt 3 lc rgb "%s" title "%s, NFS-like caches"' % (
                    stats[bed + "-cached", BASE]["wall"], COLOURS[BASE], BASE))
            f.write("plot " + ", \\\n     ".join(plots) + "\n")
        f.write("unset multiplot\n")


if __name__ == "__main__":
    main()
