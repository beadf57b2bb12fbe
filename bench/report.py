#!/usr/bin/env python3
"""Turns the result lines of halvex-bench runs into the Markdown tables of RESULTS.md.

Input: one results file per architecture ("key<TAB>value" lines, a key repeated once per run,
and "note<TAB>key<TAB>text" lines). Every figure is the median of its runs with the range
beside it; ratios are ratios of medians.
"""
import argparse
import os
import statistics
import sys
from collections import defaultdict

WORKERS = (1, 4, 16)
COST_REQUESTS = [  # key, label, host requests in one measured unit, target ratio
    ("getattr", "getattr", 1, 1.15),
    ("readdir100", "readdir of 100 names", 1, 1.5),
    ("open_release", "open + release (two requests)", 2, 1.5),
    ("read4k", "read 4 KiB", 1, 1.5),
    ("read128k", "read 128 KiB", 1, 1.5),
    ("write4k", "write 4 KiB", 1, 1.5),
]
FILE_WORKLOADS = [  # key, label, unit, target ratio to the native baseline: request, fast mode
    ("create", "create (empty file)", "ops/s", 0.4, 0.8),
    ("stat", "stat of distinct files, cold caches", "ops/s", 0.4, 0.9),
    ("rename", "rename", "ops/s", 0.4, 0.8),
    ("unlink", "unlink", "ops/s", 0.4, 0.8),
    ("list", "list a 10,000-entry directory", "listings/s", None, 0.7),
    ("seqwrite", "sequential write, 1 MiB requests", "MiB/s", 0.5, 0.8),
    ("seqread", "sequential read, 1 MiB requests, cold cache", "MiB/s", 0.7, 0.9),
    ("randread", "random read 4 KiB (O_DIRECT)", "IOPS", 0.5, 0.9),
]
# The filesystems under test by their names in the results, and the native baseline with the same
# options that a bridge configuration is compared with.
TARGETS = [  # name, label, baseline
    ("tmpfs", "tmpfs", None),
    ("native", "native", None),
    ("native-bigwrites", "native, big_writes", None),
    ("bridge", "bridge: request", "native"),
    ("bridge-worker", "bridge: worker", "native"),
    ("bridge-worker-bigwrites", "bridge: worker + big writes", "native-bigwrites"),
]
LABELS = {name: label for name, label, _ in TARGETS}
BRIDGES = [(name, label, baseline) for name, label, baseline in TARGETS if baseline]
REQUEST, FAST = BRIDGES[0], BRIDGES[-1]
# The libfuse 3 bridge in two of the settings, each beside the libfuse 2 bridge in the same
# setting, the native libfuse 2 baseline with the same options and the native libfuse 3 baseline
# that the libfuse 3 bridge is compared with.
FUSE3 = [  # libfuse 2 bridge, libfuse 3 bridge, libfuse 3 baseline, setting
    ("bridge", "bridge3", "native3", "request"),
    ("bridge-worker-bigwrites", "bridge3-worker-bigwrites", "native3-bigwrites",
     "worker + big writes"),
]
GETATTR_EXTRA_TARGET_US = 2.5  # x86_64 only


class Results:
    def __init__(self, path):
        self.runs = defaultdict(list)
        self.notes = {}
        with open(path, encoding="utf-8") as lines:
            for line in lines:
                fields = line.rstrip("\n").split("\t")
                if fields[0] == "note" and len(fields) == 3:
                    self.notes[fields[1]] = fields[2]
                elif len(fields) == 2:
                    self.runs[fields[0]].append(float(fields[1]))

    def median(self, key):
        values = self.runs.get(key)
        return statistics.median(values) if values else None

    def cell(self, key, scale=1.0):
        values = self.runs.get(key)
        if not values:
            return "n/a"
        med = fmt(statistics.median(values) * scale)
        if len(values) == 1:
            return med
        return f"{med} ({fmt(min(values) * scale)}–{fmt(max(values) * scale)})"


def fmt(value):
    if value is None:
        return "n/a"
    magnitude = abs(value)
    if float(value).is_integer():
        return f"{value:,.0f}"
    if magnitude >= 1000:
        return f"{value:,.0f}"
    if magnitude >= 100:
        return f"{value:.0f}"
    if magnitude >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def ratio(numerator, denominator):
    if numerator is None or not denominator:
        return None
    return numerator / denominator


def verdict(value, target, at_most):
    if value is None or target is None:
        return "n/a" if value is None else fmt(value)
    met = value <= target if at_most else value >= target
    return f"{value:.2f}" if met else f"**{value:.2f}** (missed)"


def header(first, archs, per_arch, last=()):
    """The head and rule lines of a table with `per_arch` columns for each architecture."""
    names = list(first) + [f"{arch} {c}" for arch, _ in archs for c in per_arch] + list(last)
    return ["| " + " | ".join(names) + " |", "|" + "---|" * len(names)]


def cost_table(archs):
    out = header(["request", "threads"], archs, ["µs/request", "bridge/floor"], ["target"])
    for threads in (1, 4):
        row = f"| floor: attach, call, read one key, detach | {threads} |"
        for _, res in archs:
            row += f" {res.cell(f'cost.floor.t{threads}')} | 1 |"
        out.append(row + " |")
    for key, label, requests, target in COST_REQUESTS:
        for threads in (1, 4):
            row = f"| {label} | {threads} |"
            for _, res in archs:
                # The median of the ratios to the floor measured just before each run.
                paired = res.median(f"cost.{key}.t{threads}.ratio")
                value = None if paired is None else paired / requests
                row += f" {res.cell(f'cost.{key}.t{threads}')} | {verdict(value, target, True)} |"
            out.append(row + f" ≤ {target} |")
    return out


def attached_extra(res, key, requests):
    """Median over the runs of a request on a thread that stays attached minus the floor measured
    just before it on that thread, or None."""
    values = res.runs.get(f"cost.{key}.attached")
    floors = res.runs.get(f"cost.{key}.attached.floor")
    if not values or not floors or len(values) != len(floors):
        return None
    return statistics.median(v - requests * f for v, f in zip(values, floors))


def attached_table(archs):
    out = header(["request (1 thread)"], archs, ["µs/request", "minus floor (µs)"])
    row = "| floor (just before each kind, same thread) |"
    for _, res in archs:
        floors = [v for k, values in res.runs.items() if k.endswith(".attached.floor")
                  for v in values]
        row += f" {fmt(statistics.median(floors)) if floors else 'n/a'} | 0 |"
    out.append(row)
    for key, label, requests, _ in COST_REQUESTS:
        row = f"| {label} |"
        for _, res in archs:
            row += (f" {res.cell(f'cost.{key}.attached')} |"
                    f" {fmt(attached_extra(res, key, requests))} |")
        out.append(row)
    return out


def attach_table(archs):
    modes = [("none", "no callback"), ("per_request", "attach, call, detach per request"),
             ("per_thread", "attached once per worker thread")]
    out = header(["lookup answered with", "workers"], archs, ["stats/s", "ratio to no callback"])
    for mode, label in modes:
        for workers in WORKERS:
            row = f"| {label} | {workers} |"
            for _, res in archs:
                key = f"attach.{mode}.w{workers}"
                value = ratio(res.median(key), res.median(f"attach.none.w{workers}"))
                row += f" {res.cell(key)} | {fmt(value)} |"
            out.append(row)
    return out


def calls_cell(res, target, key, workers):
    total = res.median(f"calls.{target}.{key}.w{workers}")
    if total is None:
        return "n/a"
    prefix = f"callsby.{target}.{key}.w{workers}."
    parts = sorted(((k[len(prefix):], res.median(k)) for k in res.runs
                    if k.startswith(prefix) and res.median(k) >= 0.005),
                   key=lambda part: -part[1])
    detail = ", ".join(f"{name} {fmt(n)}" for name, n in parts)
    return f"{fmt(total)} ({detail})" if detail else fmt(total)


def bridge_ratio(res, bridge, key, workers):
    """A bridge configuration's figure over its baseline's (same options), or None."""
    name, _, baseline = bridge
    suffix = f".{key}.w{workers}"
    return ratio(res.median(f"fs.{name}{suffix}"), res.median(f"fs.{baseline}{suffix}"))


def file_table(res):
    out = ["| workload | unit | workers | " + " | ".join(label for _, label, _ in TARGETS) + " |",
           "|" + "---|" * (3 + len(TARGETS))]
    for key, label, unit, _, _ in FILE_WORKLOADS:
        for workers in WORKERS:
            cells = " | ".join(res.cell(f"fs.{name}.{key}.w{workers}") for name, _, _ in TARGETS)
            out.append(f"| {label} | {unit} | {workers} | {cells} |")
    return out


def ratio_table(res):
    compared = [f"{label} / {LABELS[baseline]}" for _, label, baseline in BRIDGES]
    out = ["| workload | workers | " + compared[0] + " | target | " + " | ".join(compared[1:])
           + f" | host calls per operation, {REQUEST[1]}"
           f" | host calls per operation, {FAST[1]} |",
           "|" + "---|" * (5 + len(BRIDGES))]
    for key, label, _, target, _ in FILE_WORKLOADS:
        for workers in WORKERS:
            ratios = [bridge_ratio(res, b, key, workers) for b in BRIDGES]
            out.append(f"| {label} | {workers} | {verdict(ratios[0], target, False)} |"
                       f" {'≥ ' + str(target) if target else '—'} |"
                       f" {' | '.join(fmt(r) for r in ratios[1:])} |"
                       f" {calls_cell(res, REQUEST[0], key, workers)} |"
                       f" {calls_cell(res, FAST[0], key, workers)} |")
    return out


def fuse3_table(res):
    baselines = {name: baseline for name, _, baseline in BRIDGES}
    names = [n for fuse2, _, _, setting in FUSE3 for n in
             (LABELS[baselines[fuse2]], f"native libfuse 3, {setting}", f"libfuse 2, {setting}",
              f"libfuse 3, {setting}", "3 / 2", "3 / native 3")]
    out = ["| workload | unit | workers | " + " | ".join(names) + " |",
           "|" + "---|" * (3 + len(names))]
    for key, label, unit, _, _ in FILE_WORKLOADS:
        for workers in WORKERS:
            suffix = f".{key}.w{workers}"
            cells = []
            for fuse2, fuse3, native3, _ in FUSE3:
                bridge3 = res.median(f"fs.{fuse3}{suffix}")
                cells += [res.cell(f"fs.{baselines[fuse2]}{suffix}"),
                          res.cell(f"fs.{native3}{suffix}"),
                          res.cell(f"fs.{fuse2}{suffix}"), res.cell(f"fs.{fuse3}{suffix}"),
                          fmt(ratio(bridge3, res.median(f"fs.{fuse2}{suffix}"))),
                          fmt(ratio(bridge3, res.median(f"fs.{native3}{suffix}")))]
            out.append(f"| {label} | {unit} | {workers} | " + " | ".join(cells) + " |")
    return out


def targets_table(archs):
    """The fast mode (worker threads that stay attached, big writes) against its targets."""
    out = header(["workload", "workers", "bridge / baseline"], archs, ["ratio"], ["target"])
    rows = [(FAST, key, label, target) for key, label, _, _, target in FILE_WORKLOADS]
    listing = next(row for row in FILE_WORKLOADS if row[0] == "list")
    rows.append((REQUEST, "list", listing[1], listing[4]))  # listings in both modes
    for bridge, key, label, target in rows:
        name, bridge_label, baseline = bridge
        for workers in WORKERS:
            row = f"| {label} | {workers} | {bridge_label} / {LABELS[baseline]} |"
            for _, res in archs:
                row += f" {verdict(bridge_ratio(res, bridge, key, workers), target, False)} |"
            out.append(row + f" ≥ {target} |")
    row = "| getattr on a thread that stays attached, µs above that thread's floor | 1 | — |"
    for arch, res in archs:
        extra = attached_extra(res, "getattr", 1)
        judged = GETATTR_EXTRA_TARGET_US if arch == "x86_64" else None
        row += f" {verdict(extra, judged, True)} |"
    out.append(row + f" ≤ {GETATTR_EXTRA_TARGET_US} µs (x86_64) |")
    return out


# The closer targets that followed the first ones: a workload, one target's figure over
# another's (names in the results), and the ratio it must reach.
LATER_TARGETS = [  # key, label, numerator, denominator, target
    ("list", "list a 10,000-entry directory", "bridge3-worker-bigwrites", "native3-bigwrites", 0.9),
    ("list", "list a 10,000-entry directory", "bridge3-worker-bigwrites", "bridge-worker-bigwrites",
     0.95),
    ("seqread", "sequential read, 1 MiB requests, cold cache", "bridge-worker-bigwrites",
     "native-bigwrites", 0.95),
    ("create", "create (empty file)", "bridge-worker-bigwrites", "native-bigwrites", 0.9),
    ("stat", "stat of distinct files, cold caches", "bridge", "native", 0.6),
    ("rename", "rename", "bridge", "native", 0.6),
    ("unlink", "unlink", "bridge", "native", 0.6),
]
LATER_LABELS = dict(LABELS, **{
    "bridge3-worker-bigwrites": "libfuse 3 bridge: worker + big writes",
    "native3-bigwrites": "native libfuse 3, big writes",
})


def later_targets_table(archs):
    """The later targets, each figure beside its target."""
    out = header(["workload", "workers", "compared"], archs, ["ratio"], ["target"])
    for key, label, numerator, denominator, target in LATER_TARGETS:
        for workers in WORKERS:
            suffix = f".{key}.w{workers}"
            row = f"| {label} | {workers} | {LATER_LABELS[numerator]} / {LATER_LABELS[denominator]} |"
            for _, res in archs:
                value = ratio(res.median(f"fs.{numerator}{suffix}"), res.median(f"fs.{denominator}{suffix}"))
                row += f" {verdict(value, target, False)} |"
            out.append(row + f" ≥ {target} |")
    return out


def watch_table(archs):
    rows = [  # key, label
        ("delivered", "reports delivered (burst)"),
        ("expected", "reports expected (burst)"),
        ("lost", "reports lost (burst)"),
        ("events_per_s", "kernel events drained per second"),
        ("latency_median_ms", "single-event latency, median (ms)"),
        ("latency_p99_ms", "single-event latency, p99 (ms)"),
        ("overflow_delivered", "overflow run: reports delivered"),
        ("overflow_forcescan", "overflow run: ForceScan calls"),
    ]
    out = header(["measure"], archs, ["watcher", "inotifywait -m -r"])
    for key, label in rows:
        row = f"| {label} |"
        for _, res in archs:
            row += f" {res.cell('watch.ours.' + key)} | {res.cell('watch.inotifywait.' + key)} |"
        out.append(row)
    for arch, res in archs:
        drain = ratio(res.median("watch.ours.events_per_s"),
                      res.median("watch.inotifywait.events_per_s"))
        ours = res.median("watch.ours.latency_median_ms")
        theirs = res.median("watch.inotifywait.latency_median_ms")
        gap = None if ours is None or theirs is None else ours - theirs
        out.append("")
        out.append(f"{arch}: drain rate watcher/inotifywait {verdict(drain, 0.5, False)} "
                   f"(target ≥ 0.5); median latency difference "
                   f"{verdict(gap, 1.0, True)} ms (target ≤ 1 ms); "
                   f"lost below the queue limit: {fmt(res.median('watch.ours.lost'))} (target 0).")
    return out


def memory_table(archs):
    marks = sorted({int(k.split(".")[2]) for _, res in archs for k in res.runs
                    if k.startswith("mem.")}, key=int)
    out = header(["after"], archs, ["JNI global refs", "RSS (KiB)"])
    for source, what in (("bridge", "bridge requests"), ("watch", "watcher events")):
        for mark in marks:
            key = f"mem.{source}.{mark}"
            if not any(key + ".rss_kib" in res.runs for _, res in archs):
                continue
            row = f"| {mark:,} {what} |"
            for _, res in archs:
                row += f" {res.cell(key + '.globals')} | {res.cell(key + '.rss_kib')} |"
            out.append(row)
    for arch, res in archs:
        for source, first, last in (("bridge", 1000, 1000000), ("watch", 1000, 100000)):
            a = res.median(f"mem.{source}.{first}.rss_kib")
            b = res.median(f"mem.{source}.{last}.rss_kib")
            growth = None if a is None or b is None else (b / a - 1) * 100
            out.append("")
            out.append(f"{arch}, {source}: RSS growth from {first:,} to {last:,}: "
                       f"{verdict(growth, 5.0, True)} % (target ≤ 5 %).")
    return out


def notes(archs):
    out = []
    for arch, res in archs:
        for key, text in sorted(res.notes.items()):
            out.append(f"- {arch}, {key}: {text}")
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out")
    parser.add_argument("results", nargs="+", help="ARCH=FILE")
    args = parser.parse_args()
    archs = []
    for spec in args.results:
        arch, path = spec.split("=", 1)
        if os.path.exists(path):
            archs.append((arch, Results(path)))
    lines = ["# Benchmark results", "",
             "Made by `bench/run.sh` (see bench/README.md for what each figure measures). Each "
             "figure is the median of its runs with the range (min–max) in brackets; ratios are "
             "ratios of medians. Misses against the targets are in bold.", ""]
    lines += ["## Fast mode against its targets", "",
              "The bridge with worker threads that stay attached and big writes "
              "(`-Dhalvex.fuse.attach=worker -Dhalvex.fuse.bigWrites=true`) against the native "
              "baseline with the same options (big_writes, max_write=131072); the listing also in "
              "the default request mode against the default baseline. Ratios of medians from "
              "section 2; the getattr figure is from section 1.", ""]
    lines += targets_table(archs)
    lines += ["", "### The later targets", "",
              "The libfuse 3 bridge's listing against native libfuse 3 and against the libfuse 2 "
              "bridge, cold sequential reads and creation in the fast mode, and the request mode "
              "(the library's default) on stat, rename and unlink. Ratios of medians from "
              "section 2.", ""]
    lines += later_targets_table(archs)
    lines += ["", "## 1. Bridge cost per request", "",
              "Operations of the bridge called directly on native threads against a trivial Java "
              "store, beside the floor of the same JVM in the same run. µs/request is wall time "
              "divided by requests, so at 4 threads it is the inverse of the total rate.", ""]
    lines += cost_table(archs)
    lines += ["", "### The same requests on a thread that stays attached", "",
              "What is left of each request without its attach and detach: the JNI work of the "
              "request itself, and what it adds to the floor's.", ""]
    lines += attached_table(archs)
    lines += ["", "### What attaching per request costs behind a mount", "",
              "A native filesystem (the bridge's mount options) whose every lookup makes the floor "
              "callback, against the same filesystem without a callback; stat of distinct names. "
              "The bridge attaches per request, as specified; the last rows show a worker thread "
              "that stays attached.", ""]
    lines += attach_table(archs)
    for arch, res in archs:
        lines += ["", f"## 2. Through a mount ({arch})", ""]
        lines += file_table(res)
        lines += ["", "Each bridge configuration against the native baseline with the same options,"
                  " and the host calls that one operation makes.", ""]
        lines += ratio_table(res)
        lines += ["", f"### The libfuse 3 bridge beside the libfuse 2 bridge ({arch})", "",
                  "Both bridges in the same settings, with the native libfuse 2 baseline of the "
                  "same options and the native libfuse 3 baseline; 3 / 2 is the libfuse 3 "
                  "bridge's median over the libfuse 2 bridge's, 3 / native 3 over the libfuse 3 "
                  "baseline's.", ""]
        lines += fuse3_table(res)
    lines += ["", "## 3. Folder watcher against inotifywait", ""]
    lines += watch_table(archs)
    lines += ["", "## 4. Memory", ""]
    lines += memory_table(archs)
    lines += ["", "## Run notes", ""] + notes(archs)
    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    if args.out:
        with open(args.out, "w", encoding="utf-8") as out:
            out.write(text)


if __name__ == "__main__":
    main()
