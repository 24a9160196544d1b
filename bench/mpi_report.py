#!/usr/bin/env python3
"""Summarises the runs of bench/mpi_bed.sh: prints the table, writes the
section "Several clients" of bench/results.md (replacing an earlier one,
keeping the rest), the README's table (OUTDIR/readme-mpi.md) and the gnuplot
script for bench/mpi.png.

    mpi_report.py OUTDIR BENCHDIR --machine TEXT --versions TEXT --load TEXT
                  --seconds N --size N --delay D --slots N --jobs N --template NAME
                  --flat-size N --flat-template NAME
"""

import argparse
import os
import re
import statistics
import time

from bench_data import read_tsv, info, number

HEADING = "## Several clients"
BASE = "mpi-1"
FLAT_BASE = "flat-mpi-1"


def seconds(delay):
    """1ms, 500us, 0.2ms, 1s: the delay in seconds."""
    m = re.fullmatch(r"([0-9.]+)(ms|us|s)?", delay)
    return float(m.group(1)) * {"ms": 1e-3, "us": 1e-6, "s": 1.0, None: 1.0}[m.group(2)] if m else 0.0


def label(tool, jobs):
    if tool.startswith("flat-mpi-"):
        ranks = tool[len("flat-mpi-"):]
        return "fegaus-mpi, %s rank%s, one flat directory" % (ranks, "" if ranks == "1" else "s")
    if tool.startswith("clients-"):
        return "%s × fegaus --once --jobs %d, a tree each" % (tool[len("clients-"):], jobs)
    if tool.startswith("mpi-"):
        ranks = tool[len("mpi-"):]
        return "fegaus-mpi, %s rank%s" % (ranks, "" if ranks == "1" else "s")
    return "fegaus --once --jobs %s" % tool[len("fegaus-jobs"):]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("bench")
    parser.add_argument("--machine", default="")
    parser.add_argument("--versions", default="")
    parser.add_argument("--load", default="")
    parser.add_argument("--seconds", default="")
    parser.add_argument("--size", type=int, default=20000)
    parser.add_argument("--delay", default="1ms")
    parser.add_argument("--slots", type=int, default=4)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--template", default="tree-20000")
    parser.add_argument("--flat-size", type=int, default=8000)
    parser.add_argument("--flat-template", default="flat-8000")
    a = parser.parse_args()
    data_dir = os.path.dirname(os.path.abspath(a.out))
    runs = read_tsv(os.path.join(a.out, "runs.tsv"))
    mounts = read_tsv(os.path.join(a.out, "mounts.tsv"))
    outputs = read_tsv(os.path.join(a.out, "outputs.tsv"))
    counts = info(data_dir, a.template)
    flat_counts = info(data_dir, a.flat_template)

    tools = list(dict.fromkeys(r["tool"] for r in runs))
    # The single program first, then by ranks, then the machine's measure.
    kinds = {"fegaus": 0, "mpi": 1, "clients": 2, "flat": 3}
    tools.sort(key=lambda t: (kinds[t.split("-")[0]], int(t.split("-")[-1].lstrip("jobs") or 0)))
    stats = {}
    for tool in tools:
        rs = [r for r in runs if r["tool"] == tool]
        ms = [m for m in mounts if m["tool"] == tool]
        ranks = int(rs[0]["ranks"])
        # Per mount: the median over the rounds of its mean in flight.
        busy = [statistics.median(float(m["mean"] or 0) for m in ms if int(m["mount"]) == i)
                for i in range(ranks)]
        share = [statistics.median(int(m["requests"] or 0) for m in ms if int(m["mount"]) == i)
                 for i in range(ranks)]
        stats[tool] = {
            "ranks": ranks,
            "wall": statistics.median(float(r["wall"]) for r in rs),
            "walls": [float(r["wall"]) for r in rs],
            "cpu": statistics.median(float(r["user"]) + float(r["sys"]) for r in rs),
            "rss": max(int(r["rss"]) for r in rs),
            "rounds": len(rs),
            "requests": statistics.median(int(r["requests"] or 0) for r in rs),
            "busy": busy,
            "share": share,
            "ok": all(r["check"] == "ok" for r in rs),
            "same": all(o["check"] == "ok" for o in outputs if o["tool"] == tool),
        }

    base = stats.get(BASE)
    flat_base = stats.get(FLAT_BASE)
    header = ("| row | ranks = mounts | rounds | median wall s | speed-up over 1 rank "
              "| median CPU s | peak RSS KB | requests / entry "
              "| requests per mount: least, most | mean in flight per mount: least, most "
              "| result |")
    table = [header, "|" + "---|" * 11]
    readme = ["| row | median wall s | speed-up over 1 rank | mean in flight per mount "
              "(of %d) |" % a.slots, "|---|---|---|---|"]
    for tool in tools:
        s = stats[tool]
        if not s["ok"]:
            result = "WRONG (paths or exit code)"
        elif not s["same"]:
            result = "WRONG (record)"
        else:
            result = "ok"
        # The clients do a tree's work each: their measure is against one
        # `fegaus --once` alone (see the lines below the table).
        trees = s["ranks"] if tool.startswith("clients-") else 1
        flat = tool.startswith("flat-")
        against = flat_base if flat else base
        speed = "%.2f" % (against["wall"] / s["wall"]) if against and trees == 1 else "-"
        table.append("| %s | %d | %d | %.2f | %s | %.2f | %d | %.2f | %d, %d | %.1f, %.1f | %s |" % (
            label(tool, a.jobs), s["ranks"], s["rounds"], s["wall"], speed, s["cpu"], s["rss"],
            s["requests"] / (a.flat_size if flat else a.size) / trees, min(s["share"]),
            max(s["share"]), min(s["busy"]),
            max(s["busy"]), result))
        readme.append("| %s | %.1f | %s | %s |" % (
            label(tool, a.jobs), s["wall"], speed,
            " to ".join(dict.fromkeys("%.1f" % b for b in (min(s["busy"]), max(s["busy"]))))))

    bars = []
    if base and "mpi-4" in stats:
        four = stats["mpi-4"]["wall"]
        bars.append("- 4 ranks against 1 rank, `--jobs %d` each: %.2f s against %.2f s, %.2f "
                    "times as fast (bar: at least 3)." % (a.jobs, four, base["wall"],
                                                         base["wall"] / four))
    if flat_base and "flat-mpi-4" in stats:
        four = stats["flat-mpi-4"]["wall"]
        bars.append("- One flat directory, 4 ranks against 1 rank: %.2f s against %.2f s, %.2f "
                    "times as fast (its names are shared in batches)." % (
                        four, flat_base["wall"], flat_base["wall"] / four))
    single = "fegaus-jobs%d" % a.jobs
    if single in stats and "clients-4" in stats:
        clients = stats["clients-4"]["wall"]
        one = stats[single]["wall"]
        bars.append("- The machine: 4 `fegaus --once --jobs %d` at once, each on a tree of its "
                    "own through a mount of its own, took %.2f s, against %.2f s for one alone: "
                    "this machine serves at most %.2f times one client's requests, a bound on "
                    "what 4 ranks can reach on it." % (a.jobs, clients, one, 4 * one / clients))
    if single in stats:
        for tool in [t for t in tools if t.startswith("mpi-")]:
            bars.append("- %s against `fegaus --once --jobs %d` on one mount: %.2f s against "
                        "%.2f s, %.2f times as fast." % (
                            label(tool, a.jobs), a.jobs, stats[tool]["wall"],
                            stats[single]["wall"], stats[single]["wall"] / stats[tool]["wall"]))
    for tool in tools:
        s = stats[tool]
        if min(s["busy"]) < 0.5 * a.slots:
            bars.append("- %s: a mount was kept less than half busy (mean in flight %.1f of %d)."
                        % (label(tool, a.jobs), min(s["busy"]), a.slots))
        if len(s["walls"]) > 1:
            spread = (max(s["walls"]) - min(s["walls"])) / s["wall"]
            if spread > 0.2:
                bars.append("- %s: the rounds spread by %.0f %% of the median (%s s)." % (
                    label(tool, a.jobs), 100 * spread, ", ".join("%.2f" % w for w in s["walls"])))

    text = "\n".join(table)
    print(text)
    print("\n" + "\n".join(bars))
    with open(os.path.join(a.out, "readme-mpi.md"), "w") as f:
        f.write("\n".join(readme) + "\n")

    section = [HEADING, "",
               "Written by `bench/run.sh --mpi` on %s in %s s." % (
                   time.strftime("%Y-%m-%d %H:%M", time.localtime(os.path.getmtime(
                       os.path.join(a.out, "runs.tsv")))), a.seconds), "",
               "- Machine: %s." % a.machine,
               "- Versions: %s." % a.versions,
               "- Load average before / after: %s." % a.load,
               "- The bed: a scratch tree of %s entries (%s deleted by the rule), planted fresh "
               "for every run, under one FUSE mount per rank (`bench/latency_fs.c`, %s per "
               "request, at most %d requests in flight per mount, caches off), each rank in a "
               "mount namespace of its own with its mount bound onto one common path "
               "(`bench/mpi_rank.sh`), all ranks on this one machine "
               "(`mpirun --oversubscribe --bind-to none --mca pml ob1 --mca btl self,vader`: "
               "shared memory between the ranks, named, so that Open MPI does not probe the "
               "network transports it was built with first)." % (
                   number(a.size), number(int(counts["deleted-enter-old"])), a.delay, a.slots),
               "- Rows: `fegaus --once --jobs %d %s DIR` through one mount; `mpirun -np R "
               "fegaus-mpi --jobs %d %s DIR` through R mounts; the machine's measure: 4 "
               "`fegaus --once` at once, each on a copy of the tree of its own through a mount "
               "of its own (measured against one `fegaus --once` alone, below the table); "
               "`one flat directory`: fegaus-mpi on a directory of %s files instead (%s deleted "
               "by the rule), the root itself, whose names the ranks share in batches. "
               "Each round starts one row later; wall time (of mpirun, start of the ranks "
               "included) and CPU time (of "
               "every rank) are medians." % (a.jobs, counts["cutoff_days"], a.jobs,
                                            counts["cutoff_days"], number(a.flat_size),
                                            number(int(flat_counts["deleted-enter-old"]))),
               "", text, "", "\n".join(bars), "",
               "`requests` counts what the file systems served in a run (all mounts); per "
               "mount, the least and the most requests and the time-weighted mean in flight "
               "(from the mount's first request to the end of its last) of the least and the "
               "most busy mount. `result`: ok when every round left exactly the paths the rule "
               "asks for, ended with 0, and wrote what `fegaus --once --jobs 1` wrote on the "
               "same tree byte for byte (the clock aside).",
               ""]
    path = os.path.join(a.bench, "results.md")
    old = open(path).read() if os.path.exists(path) else "# Benchmark results\n"
    # The section runs from its heading to the next heading of its level.
    old = re.sub(r"\n*^%s\n.*?(?=^## |\Z)" % re.escape(HEADING), "\n", old,
                 flags=re.S | re.M).rstrip("\n") + "\n"
    with open(path, "w") as f:
        f.write(old + "\n" + "\n".join(section))

    # Wall time against ranks; the single program and perfect scaling as lines.
    dat = os.path.join(a.out, "mpi.dat")
    ranked = [t for t in tools if t.startswith("mpi-")]
    with open(dat, "w") as f:
        f.write("# ranks, wall s\n")
        for tool in ranked:
            f.write("%d %.3f\n" % (stats[tool]["ranks"], stats[tool]["wall"]))
    walls = [s["wall"] for s in stats.values()]
    with open(os.path.join(a.out, "mpi.gp"), "w") as f:
        f.write('set terminal pngcairo size 700,500 font ",10"\n')
        f.write('set output "%s"\n' % os.path.join(a.bench, "mpi.png"))
        f.write('set title "One pass from several clients: %s entries, %s per request, '
                '%d requests in flight per mount"\n' % (number(a.size), a.delay, a.slots))
        f.write('set xlabel "MPI ranks (one FUSE mount each), --jobs %d each"\n' % a.jobs)
        f.write('set ylabel "median wall time, s"\n')
        f.write("set logscale xy 2\nset key top right\nset grid\n")
        f.write("set xrange [0.8:10]\nset xtics (1, 2, 4, 8)\n")
        f.write("set yrange [%g:%g]\n" % (min(walls) / 2, max(walls) * 2))
        plots = ['"%s" using 1:2 with linespoints lw 2 pt 7 lc rgb "#7b2fbf" title "fegaus-mpi"'
                 % dat]
        if base:
            plots.append('%.3f / x with lines lw 1 dt 3 lc rgb "#555555" title "1 rank\'s time / ranks"'
                         % base["wall"])
            # Every slot of every mount busy all the time: the bed's limit.
            plots.append('%.3f / x with lines lw 1 dt 4 lc rgb "#d55e00" title "every slot busy: '
                         'requests x delay / (%d x ranks)"' % (
                             base["requests"] * seconds(a.delay) / a.slots, a.slots))
        if single in stats:
            plots.append('%.3f with lines lw 2 dt 2 lc rgb "#0072b2" title "%s, one mount"' % (
                stats[single]["wall"], label(single, a.jobs)))
        f.write("plot " + ", \\\n     ".join(plots) + "\n")


if __name__ == "__main__":
    main()
