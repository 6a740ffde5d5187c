#!/usr/bin/env python3
"""Results of bench/run: collects the timings of one corpus into a section
file, and turns all section files into the table, the target lines and the
bar chart.

  report.py collect --key KEY --mode MODE --commit C --dir DIR --out FILE
  report.py annotate --file FILE [--catalogue-bytes N] [--files LABEL=N]...
  report.py table --raw DIR --md FILE --png FILE [--scale-png FILE]
  report.py growth --file FILE      (bench/same_head's two times and ratio)
"""
import argparse
import datetime
import glob
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

OURS = ("kinless", "kinscan", "kinpair")
PEERS = ("jdupes", "fdupes", "rdfind", "duff", "rmlint")
# Column order of the table within a corpus and of the bars in the chart.
TOOL_ORDER = ("kinless", "kinscan", "kinpair", "cat", "floor", "uring_floor", "stat_walk") + PEERS + ("sort",)
SECTION_ORDER = ("c1-warm", "c1-cold", "c2-warm", "c2-cold", "c3-warm",
                 "c3-cold", "c4-warm", "c4-cold", "c5-warm", "c5-cold",
                 "c6-warm", "c6-cold", "c7-warm", "c7-cold", "c8-warm",
                 "c8-cold", "c9-warm", "c9-cold", "c10-warm", "c10-cold",
                 "c11-warm", "c11-cold")


# ---------------------------------------------------------------- collect

def collect(args):
    rows = []
    with open(os.path.join(args.dir, "commands.tsv")) as f:
        for line in f:
            corpus, tool, cmd = line.rstrip("\n").split("\t", 2)
            rows.append({"corpus": corpus, "tool": tool, "cmd": cmd,
                         "times": [], "exit_codes": [], "peak_kib": None})
    for path in sorted(glob.glob(os.path.join(args.dir, "round*.json"))):
        with open(path) as f:
            for res in json.load(f)["results"]:
                row = rows[int(res["command"])]
                row["times"] += res["times"]
                row["exit_codes"] += res.get("exit_codes") or []
    for i, row in enumerate(rows):
        try:
            with open(os.path.join(args.dir, "mem%d" % i)) as f:
                # GNU time puts "Command exited with non-zero status N"
                # before the figure when the command fails.
                row["peak_kib"] = int(f.read().split()[-1])
        except (OSError, ValueError, IndexError):
            pass
    section = {
        "key": args.key, "mode": args.mode, "commit": args.commit,
        "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "host_cpus": os.cpu_count(), "rows": rows,
    }
    with open(args.out, "w") as f:
        json.dump(section, f, indent=1)


def annotate(args):
    with open(args.file) as f:
        section = json.load(f)
    if args.catalogue_bytes is not None:
        section["catalogue_bytes"] = args.catalogue_bytes
    for item in args.files or ():
        label, _, n = item.rpartition("=")
        section.setdefault("files", {})[label] = int(n)
    with open(args.file, "w") as f:
        json.dump(section, f, indent=1)


# ------------------------------------------------------------------ table

def median(row):
    return statistics.median(row["times"]) if row["times"] else None


def load_sections(raw):
    sections = {}
    for path in glob.glob(os.path.join(raw, "*.json")):
        with open(path) as f:
            s = json.load(f)
        sections[s["key"]] = s
    return [sections[k] for k in SECTION_ORDER if k in sections]


def corpora_of(section):
    """The corpus labels of a section in order, each with its rows in tool
    order and its own tool's row (or None)."""
    labels = []
    for row in section["rows"]:
        if row["corpus"] not in labels:
            labels.append(row["corpus"])
    result = []
    for corpus in labels:
        rows = [r for r in section["rows"] if r["corpus"] == corpus]
        rows.sort(key=lambda r: TOOL_ORDER.index(r["tool"])
                  if r["tool"] in TOOL_ORDER else len(TOOL_ORDER))
        ours = next((r for r in rows if r["tool"] in OURS), None)
        result.append((corpus, rows, ours))
    return result


def fmt_s(x):
    return "n/a" if x is None else ("%.3f" % x if x < 100 else "%.1f" % x)


def fmt_mib(kib):
    return "n/a" if kib is None else "%.1f" % (kib / 1024)


def tool_cell(row):
    bad = sorted({c for c in row["exit_codes"] if c != 0})
    return row["tool"] + (" (exit %s)" % ",".join(map(str, bad)) if bad else "")


def table_lines(sections):
    lines = ["| corpus | tool | median s | peak MiB | ours/tool ratio |",
             "|---|---|---:|---:|---:|"]
    for s in sections:
        for corpus, rows, ours in corpora_of(s):
            label = "%s, %s" % (corpus, s["mode"])
            for r in rows:
                m = median(r)
                if r is ours:
                    ratio = "—"
                elif ours is None or median(ours) is None or not m:
                    ratio = "n/a"
                else:
                    ratio = "%.2f" % (median(ours) / m)
                lines.append("| %s | %s | %s | %s | %s |" % (
                    label, tool_cell(r), fmt_s(m), fmt_mib(r["peak_kib"]), ratio))
    return lines


def fastest(rows, names, key):
    cands = [r for r in rows if r["tool"] in names and key(r) is not None]
    return min(cands, key=key) if cands else None


def verdict(ok):
    return "**met**" if ok else "**not met**"


def target_lines(sections):
    by_key = {s["key"]: s for s in sections}
    out = []

    def corpus(key, label):
        s = by_key.get(key)
        if not s:
            return None
        for c, rows, ours in corpora_of(s):
            if c == label:
                return rows, ours
        return None

    def vs_peers(key, label, limit, who="kinscan"):
        got = corpus(key, label)
        head = "%s, %s: %s wall ≤ %.2f × the fastest peer" % (
            label, key.split("-")[1], who, limit)
        if not got or not got[1] or got[1]["tool"] != who or median(got[1]) is None:
            out.append("- %s: not measured" % head)
            return
        rows, ours = got
        best = fastest(rows, PEERS, median)
        if best is None:
            out.append("- %s: no peer measured" % head)
            return
        r = median(ours) / median(best)
        out.append("- %s (%s %s s): %s %s s, ratio %.2f: %s" % (
            head, best["tool"], fmt_s(median(best)), who, fmt_s(median(ours)), r,
            verdict(r <= limit)))

    def vs_probe(key, label, limit, probe="floor", what="the floor probe", who="kinscan",
                 info=False):
        got = corpus(key, label)
        head = "%s, %s: %s wall %s %.2f × %s" % (
            label, key.split("-")[1], who, "against" if info else "≤", limit, what)
        fl = got and next((r for r in got[0] if r["tool"] == probe), None)
        if (not got or not got[1] or got[1]["tool"] != who or not fl or median(got[1]) is None
                or not median(fl)):
            if not info:
                out.append("- %s: not measured" % head)
            return
        r = median(got[1]) / median(fl)
        if info:
            out.append("- %s, %s: %s %s s, %s %s s, ratio %.2f (the limit, not a target)" % (
                label, key.split("-")[1], who, fmt_s(median(got[1])), what,
                fmt_s(median(fl)), r))
            return
        out.append("- %s (%s %s s): %s %s s, ratio %.2f: %s" % (
            head, probe, fmt_s(median(fl)), who, fmt_s(median(got[1])), r,
            verdict(r <= limit)))

    vs_floor = vs_probe

    vs_peers("c1-warm", "1 real", 0.75)
    vs_floor("c1-warm", "1 real", 1.25)
    vs_peers("c2-warm", "2 small", 0.75)
    vs_floor("c2-warm", "2 small", 1.25)
    vs_peers("c3-warm", "3 large", 0.90)
    vs_peers("c4-warm", "4 same head 2000", 1.00)
    vs_peers("c4-warm", "4 same head 4000", 1.00)
    a, b = corpus("c4-warm", "4 same head 2000"), corpus("c4-warm", "4 same head 4000")
    head = "4 same head, warm: kinscan t(4000) ≤ 2.2 × t(2000)"
    if a and b and a[1] and b[1] and median(a[1]) and median(b[1]) is not None:
        r = median(b[1]) / median(a[1])
        out.append("- %s: %s s / %s s = %.2f: %s" % (
            head, fmt_s(median(b[1])), fmt_s(median(a[1])), r, verdict(r <= 2.2)))
    else:
        out.append("- %s: not measured" % head)
    vs_peers("c1-cold", "1 real", 0.75)

    got = corpus("c2-warm", "2 small")
    head = "2 small, warm: kinscan peak memory ≤ the smallest peer's"
    if got and got[1] and got[1]["peak_kib"] is not None:
        best = fastest(got[0], PEERS, lambda r: r["peak_kib"])
        if best:
            out.append("- %s (%s %s MiB): kinscan %s MiB: %s" % (
                head, best["tool"], fmt_mib(best["peak_kib"]),
                fmt_mib(got[1]["peak_kib"]),
                verdict(got[1]["peak_kib"] <= best["peak_kib"])))
        else:
            out.append("- %s: no peer measured" % head)
    else:
        out.append("- %s: not measured" % head)

    got = corpus("c5-warm", "5 catalogues")
    head = "5 catalogues, warm: kinpair wall ≤ 1.00 × sort of the two files"
    srt = got and next((r for r in got[0] if r["tool"] == "sort"), None)
    if got and got[1] and srt and median(got[1]) is not None and median(srt):
        r = median(got[1]) / median(srt)
        out.append("- %s (sort %s s): kinpair %s s, ratio %.2f: %s" % (
            head, fmt_s(median(srt)), fmt_s(median(got[1])), r, verdict(r <= 1.0)))
    else:
        out.append("- %s: not measured" % head)
    head = "5 catalogues, warm: kinpair peak memory ≤ 2 × the two files' size"
    cat = by_key.get("c5-warm", {}).get("catalogue_bytes")
    if got and got[1] and got[1]["peak_kib"] is not None and cat:
        out.append("- %s (2 × %s MiB): kinpair %s MiB: %s" % (
            head, fmt_mib(cat / 1024), fmt_mib(got[1]["peak_kib"]),
            verdict(got[1]["peak_kib"] * 1024 <= 2 * cat)))
    else:
        out.append("- %s: not measured" % head)

    cat_probe = "`cat` of the bytes that must be read"
    vs_probe("c6-warm", "6 huge", 1.10, "cat", cat_probe)
    vs_probe("c6-cold", "6 huge", 1.10, "cat", cat_probe)
    vs_floor("c1-warm", "1 real", 1.10)
    vs_floor("c2-warm", "2 small", 1.10)
    scale = scale_labels(by_key.get("c7-warm"))
    vs_floor("c7-warm", scale[0] if scale else "7 scale 1M", 1.10)
    head = "7 scale, warm: kinscan t(%s) ≤ 2.1 × t(%s)" % (
        tuple(l.split()[-1] for l in scale[1::-1]) if len(scale) >= 2 else ("2M", "1M"))
    a = len(scale) >= 2 and corpus("c7-warm", scale[0])
    b = len(scale) >= 2 and corpus("c7-warm", scale[1])
    if a and b and a[1] and b[1] and median(a[1]) and median(b[1]) is not None:
        r = median(b[1]) / median(a[1])
        out.append("- %s: %s s / %s s = %.2f: %s" % (
            head, fmt_s(median(b[1])), fmt_s(median(a[1])), r, verdict(r <= 2.1)))
    else:
        out.append("- %s: not measured" % head)
    uring = "the io_uring floor probe"
    vs_probe("c1-cold", "1 real", 1.00, "uring_floor", uring)
    vs_probe("c2-cold", "2 small", 1.00, "uring_floor", uring)
    for label in scale_labels(by_key.get("c7-cold")):
        vs_probe("c7-cold", label, 1.00, "uring_floor", uring)
    # Trees whose sizes rarely meet, and hard-linked snapshots: what is
    # read only where a pair can need it.
    stat_walk = "the walk that only queries statuses"
    vs_peers("c8-warm", "8 library", 1.00)
    vs_probe("c8-warm", "8 library", 1.00, "stat_walk", stat_walk, info=True)
    for mode in ("warm", "cold"):
        vs_peers("c9-" + mode, "9 photos", 1.00)
        vs_probe("c9-" + mode, "9 photos", 1.00, "stat_walk", stat_walk, info=True)
    for mode in ("warm", "cold"):
        vs_peers("c10-" + mode, "10 snapshots", 0.70)
        vs_floor("c10-" + mode, "10 snapshots", 1.00)
        vs_probe("c10-" + mode, "10 snapshots", 1.00, "stat_walk", stat_walk, info=True)
    for mode in ("warm", "cold"):
        vs_probe("c11-" + mode, "11 backup", 1.00, "kinscan", "`kinscan TREE PLACE`", who="kinless")
        vs_peers("c11-" + mode, "11 backup", 0.50, who="kinless")
    return out


# ------------------------------------------------------------------ scale

def scale_labels(section):
    """The scale corpus's labels, smallest tree first."""
    files = (section or {}).get("files") or {}
    return sorted(files, key=files.get)


def scale_rows(sections):
    """(mode, label, files, row) of every timed tool on the scale corpus."""
    result = []
    for s in sections:
        files = s.get("files") or {}
        for corpus, rows, _ in corpora_of(s):
            if corpus in files:
                result += [(s["mode"], corpus, files[corpus], r) for r in rows]
    return result


def scale_lines(sections):
    got = scale_rows(sections)
    if not got:
        return []
    lines = ["", "Scale corpus: time and peak memory per file.", "",
             "| tree, mode | files | tool | median s | µs per file | peak MiB "
             "| bytes per file |", "|---|---:|---|---:|---:|---:|---:|"]
    for mode, label, n, r in got:
        m = median(r)
        lines.append("| %s, %s | %d | %s | %s | %s | %s | %s |" % (
            label, mode, n, tool_cell(r), fmt_s(m),
            "n/a" if m is None else "%.2f" % (m / n * 1e6),
            fmt_mib(r["peak_kib"]),
            "n/a" if r["peak_kib"] is None else "%.0f" % (r["peak_kib"] * 1024 / n)))
    lines.append("")
    growth = {}
    for mode, label, n, r in got:
        growth.setdefault((mode, r["tool"]), []).append((n, median(r)))
    for (mode, tool), pts in growth.items():
        pts.sort()
        if len(pts) >= 2 and pts[0][1] and pts[-1][1] is not None:
            lines.append("- growth, %s, %s: t(%d files) / t(%d files) = %.2f" % (
                mode, tool, pts[-1][0], pts[0][0], pts[-1][1] / pts[0][1]))
    return lines


def count_name(n):
    """1000000 as "1M", 20000 as "20k"."""
    for unit, size in (("M", 10**6), ("k", 10**3)):
        if n >= size and n % size == 0:
            return "%d%s" % (n // size, unit)
    return str(n)


def scale_chart(sections, png):
    got = [g for g in scale_rows(sections) if median(g[3]) is not None]
    if not got:
        return None
    if not shutil.which("gnuplot"):
        return "gnuplot is missing: no scale chart"
    series = {}
    for mode, label, n, r in got:
        series.setdefault("%s, %s" % (r["tool"], mode), []).append(
            (n, median(r) / n * 1e6,
             r["peak_kib"] * 1024 / n if r["peak_kib"] is not None else None))
    ns = sorted({n for _, _, n, _ in got})
    with tempfile.TemporaryDirectory() as tmp:
        plots_t, plots_m = [], []
        for i, (name, pts) in enumerate(sorted(series.items())):
            data = os.path.join(tmp, "s%d.tsv" % i)
            with open(data, "w") as f:
                for n, t, m in sorted(pts):
                    f.write("%d\t%.4f\t%s\n" % (n, t, "?" if m is None else "%.1f" % m))
            plots_t.append('"%s" using 1:2 with linespoints lw 2 pt 7 title "%s"' % (data, name))
            plots_m.append('"%s" using 1:3 with linespoints lw 2 pt 7 title "%s"' % (data, name))
        script = """
set datafile separator "\t"
set datafile missing "?"
set termoption noenhanced
set output "{png}"
set multiplot layout 1,2 title "Scale corpus: cost per file against the number of files N"
set xlabel "N (files)"
set xrange [0:{xmax}]
set xtics ({xtics})
set grid
set key bottom right
set yrange [0:*]
set ylabel "wall time per file (µs)"
set title "time per file (flat: linear growth)"
plot {pt}
set ylabel "peak resident memory per file (bytes)"
set title "memory per file"
plot {pm}
unset multiplot
""".format(png=png, pt=", ".join(plots_t), pm=", ".join(plots_m),
           xmax=int(max(ns) * 1.15),
           xtics=", ".join('"%s" %d' % (count_name(n), n) for n in ns))
        return run_gnuplot(script, "1200,500", "the scale chart")


def run_gnuplot(script, size, what):
    """Draws with the cairo terminal, or the plain one where cairo is
    missing; returns None, or what went wrong."""
    for term in ('set terminal pngcairo size %s font "sans,10"' % size,
                 'set terminal png size %s' % size):
        r = subprocess.run(["gnuplot"], input=term + "\n" + script, text=True,
                           capture_output=True)
        if r.returncode == 0:
            return None
    return "gnuplot failed on %s: %s" % (what, r.stderr.strip())


# ------------------------------------------------------------------ chart

def chart(sections, png):
    groups = []
    for s in sections:
        for corpus, rows, ours in corpora_of(s):
            if ours is None or not median(ours):
                continue
            rel = {r["tool"]: median(r) / median(ours)
                   for r in rows if median(r) is not None and r is not ours}
            groups.append(("%s, %s" % (corpus, s["mode"]), rel))
    if not groups:
        return "no kinscan or kinpair timings to draw"
    if not shutil.which("gnuplot"):
        return "gnuplot is missing: no chart"
    tools = [t for t in TOOL_ORDER if any(t in rel for _, rel in groups)]
    # Our tool of each group has the first bar; kinscan has a bar of its own
    # where kinless is the group's tool.
    columns = tools
    colours = {"ours": "#5e3c99", "kinscan": "#8073ac", "floor": "#999999",
               "stat_walk": "#bbbbbb",
               "uring_floor": "#cccccc", "jdupes": "#e66101", "fdupes": "#fdb863",
               "rdfind": "#2b83ba", "duff": "#abdda4", "rmlint": "#d7191c",
               "sort": "#1a9641", "cat": "#4d4d4d"}
    heads = ["ours"] + columns
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data.tsv")
        with open(data, "w") as f:
            f.write("\t".join(["corpus"] + heads) + "\n")
            for label, rel in groups:
                cells = ["1"] + ["%.4f" % rel[t] if t in rel else "?" for t in columns]
                # "4 same head 2000, warm" becomes three lines under the bars.
                num, _, rest = label.partition(" ")
                rest, _, mode = rest.rpartition(", ")
                f.write("\t".join(["%s\\n%s\\n%s" % (num, rest, mode)] + cells) + "\n")
        script = """
set datafile separator "\\t"
set datafile missing "?"
set termoption noenhanced
set output "{png}"
set title "Wall time relative to ours (kinscan; corpus 5: kinpair; corpus 11: kinless), median of each tool; lower is faster"
set style data histogram
set style histogram clustered gap 1.5
set style fill solid 0.9 border -1
set boxwidth 0.9
set logscale y
set yrange [0.2:*]
set ylabel "time / our time (log scale)"
set grid ytics
set key outside right top
set xtics nomirror scale 0
set bmargin 5
set format y "%g"
colours = "{colours}"
plot for [i=2:{n}] "{data}" using i:xtic(1) title columnheader(i) linecolor rgb word(colours, i - 1), \\
     1 with lines dashtype 2 linecolor rgb "black" notitle
""".format(png=png, data=data, n=len(heads) + 1,
           colours=" ".join(colours[h] for h in heads))
        return run_gnuplot(script, "1400,650", "the chart")


def table(args):
    sections = load_sections(args.raw)
    lines = table_lines(sections)
    lines += ["", "Ratios are of medians measured in the same run; for corpus 5 "
              "the ratio is kinpair/tool. Targets:", ""]
    lines += target_lines(sections)
    lines += scale_lines(sections)
    lines += ["", "Runs: " + "; ".join(
        "%s at %s, commit %s, %d timed runs per tool" % (
            s["key"], s["date"], s["commit"],
            max((len(r["times"]) for r in s["rows"]), default=0))
        for s in sections)]
    text = "\n".join(lines) + "\n"
    with open(args.md, "w") as f:
        f.write(text)
    sys.stdout.write(text)
    problems = [chart(sections, args.png)]
    if args.scale_png:
        problems.append(scale_chart(sections, args.scale_png))
    for problem in problems:
        if problem:
            print("bench: " + problem, file=sys.stderr)


def growth(args):
    with open(args.file) as f:
        rows = json.load(f)["rows"]
    t = {r["corpus"]: median(r) for r in rows}
    for r in rows:
        print("kinscan on %s files of 256 KiB sharing their first 16 KiB: "
              "%s s (median of %d runs)" % (r["corpus"], fmt_s(median(r)),
                                            len(r["times"])))
    if t.get("2000") and t.get("4000") is not None:
        print("t(4000) / t(2000) = %.2f (linear growth: about 2; at most 2.2 "
              "wanted)" % (t["4000"] / t["2000"]))


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="what", required=True)
    c = sub.add_parser("collect")
    for opt in ("--key", "--mode", "--commit", "--dir", "--out"):
        c.add_argument(opt, required=True)
    a = sub.add_parser("annotate")
    a.add_argument("--file", required=True)
    a.add_argument("--catalogue-bytes", type=int)
    a.add_argument("--files", action="append", metavar="LABEL=N")
    t = sub.add_parser("table")
    for opt in ("--raw", "--md", "--png"):
        t.add_argument(opt, required=True)
    t.add_argument("--scale-png")
    g = sub.add_parser("growth")
    g.add_argument("--file", required=True)
    args = p.parse_args()
    {"collect": collect, "annotate": annotate, "table": table,
     "growth": growth}[args.what](args)


if __name__ == "__main__":
    main()
