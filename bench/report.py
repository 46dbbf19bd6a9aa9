#!/usr/bin/env python3
"""Turns the JSON of kovbench and kovbench_mem into bench/results/latest.md and
the data file that plot.gp draws (time against N, log-log).

Usage: report.py --bench kovbench.json --mem mem.N.json... --md OUT.md --dat OUT.dat
"""
import argparse
import json
import platform
import re
import sys
from datetime import datetime, timezone

# Operation name in kovbench, label, floor it is compared with.
MODULE_OPS = [
    ("module/lookup_first", "lookup by name, first line", "floor/fgets_scan"),
    ("module/lookup_middle", "lookup by name, middle line", "floor/fgets_scan"),
    ("module/lookup_last", "lookup by name, last line", "floor/fgets_scan"),
    ("module/lookup_missing", "lookup by name, missing", "floor/fgets_scan"),
    ("module/lookup_sid_missing", "lookup by SID, missing", "floor/fgets_scan"),
    ("module/append", "append a new name", "floor/fgets_scan"),
    ("module/update_last", "update the last line in place", "floor/fgets_scan"),
    ("module/delete", "delete one name (rewrite)", "floor/read_write_fsync"),
    ("module/enumerate", "enumerate all accounts", "floor/fgets_scan"),
]
OTHER_OPS = [
    ("floor/fgets_scan", "floor: fgets loop, 1024-byte buffer"),
    ("floor/fgets_scan_libc_buffer", "fgets loop, buffer of setvbuf(NULL, 1024)"),
    ("floor/read_write_fsync", "floor: read + write + fsync of a copy"),
    ("peer/fgetpwent_missing", "peer: fgetpwent scan, missing name"),
]
PEER = "peer/fgetpwent_missing"


def load_times(path):
    """{(op, n): microseconds} from a Google Benchmark JSON file: the fastest
    repetition of each benchmark, the one least disturbed by other work on the
    machine (the median aggregate when the file holds only aggregates)."""
    with open(path) as f:
        data = json.load(f)
    runs, medians = {}, {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            print(f"report.py: {b['name']}: {b.get('error_message')}", file=sys.stderr)
            continue
        name = b.get("run_name", b["name"])
        m = re.fullmatch(r"(.+)/(\d+)(?:/real_time)?", name)
        if not m:
            continue
        key = (m.group(1), int(m.group(2)))
        t = to_us(b["real_time"], b.get("time_unit", "ns"))
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[key] = t
        else:
            runs.setdefault(key, []).append(t)
    times = dict(medians)
    times.update({k: min(v) for k, v in runs.items()})
    return data.get("context", {}), times


def to_us(value, unit):
    return value * {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[unit]


def fmt_time(us):
    if us is None:
        return "–"
    if us >= 1e5:
        return f"{us / 1e3:,.0f} ms"
    if us >= 1e3:
        return f"{us / 1e3:,.2f} ms"
    if us >= 10:
        return f"{us:,.0f} µs"
    return f"{us:,.2f} µs"


def fmt_ratio(r):
    return "–" if r is None else f"{r:.2f}×"


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True)
    ap.add_argument("--mem", nargs="*", default=[])
    ap.add_argument("--md", required=True)
    ap.add_argument("--dat", required=True)
    args = ap.parse_args()

    context, times = load_times(args.bench)
    reps = context.get("kovbench.repetitions", "the")
    sizes = sorted({n for (_, n) in times})
    t = lambda op, n: times.get((op, n))
    mems = []
    for p in args.mem:
        with open(p) as f:
            mems.append(json.load(f))
    mems.sort(key=lambda m: m["n"])

    out = []
    w = out.append
    now = datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    w("# kovpasswd benchmarks: latest results\n")
    w(f"Run {now} on {context.get('host_name', platform.node())}, "
      f"{context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz, "
      f"Linux {platform.release()}; Release build; files on the page cache of "
      f"the build directory's file system. Times are wall-clock times per "
      f"operation (Google Benchmark, real time), the fastest of "
      f"{reps} repetitions of each benchmark, the same rule for the module, "
      f"the floor and the peer. Written by `bench/run.sh`.\n")
    w("Every module operation goes through the host's loader and the loaded "
      "module's method table, on a working copy of a generated file of N "
      "accounts (full-form lines, realistic names) with the matching passwd(5) "
      "file as the host's Unix users. The floor for scans is a plain `fgets` "
      "loop over the same kovpasswd file with a 1024-byte stream buffer; the "
      "floor for the deletion is a read of the file plus a write and `fsync` of "
      "a copy; the peer is the C library's `fgetpwent` scan of the equivalent "
      "passwd(5) file for a missing name.\n")

    w("## Time per operation\n")
    w("| operation | " + " | ".join(f"N = {n:,}" for n in sizes) + " |")
    w("|---|" + "---:|" * len(sizes))
    for op, label, _ in MODULE_OPS:
        w(f"| {label} | " + " | ".join(fmt_time(t(op, n)) for n in sizes) + " |")
    w("| enumerate, per record | " +
      " | ".join(fmt_time(ratio(t("module/enumerate", n), n)) for n in sizes) + " |")
    for op, label in OTHER_OPS:
        w(f"| {label} | " + " | ".join(fmt_time(t(op, n)) for n in sizes) + " |")
    w("")

    w("## Ratios\n")
    w("Module ÷ floor (the `fgets` scan; for the deletion the read-write-fsync "
      "copy) and module ÷ peer (`fgetpwent`), for each N. Floor and peer are "
      "always a scan of the whole file, so the lookups of the first and the "
      "middle line, which stop early, come out below 1 and near 0.5 of a full "
      "scan.\n")
    w("| operation | " + " | ".join(f"÷ floor, N = {n:,} | ÷ peer, N = {n:,}" for n in sizes)
      + " |")
    w("|---|" + "---:|---:|" * len(sizes))
    for op, label, floor in MODULE_OPS:
        cells = []
        for n in sizes:
            cells.append(fmt_ratio(ratio(t(op, n), t(floor, n))))
            cells.append(fmt_ratio(ratio(t(op, n), t(PEER, n))))
        w(f"| {label} | " + " | ".join(cells) + " |")
    w("")
    w("| derived ratio | " + " | ".join(f"N = {n:,}" for n in sizes) + " |")
    w("|---|" + "---:|" * len(sizes))
    w("| update of the last line ÷ missing-name lookup | " + " | ".join(
        fmt_ratio(ratio(t("module/update_last", n), t("module/lookup_missing", n)))
        for n in sizes) + " |")
    w("| deletion ÷ read-write-fsync floor | " + " | ".join(
        fmt_ratio(ratio(t("module/delete", n), t("floor/read_write_fsync", n)))
        for n in sizes) + " |")
    if sizes:
        base = ratio(t("module/enumerate", sizes[0]), sizes[0])
        w(f"| enumeration per record ÷ per record at N = {sizes[0]:,} | " + " | ".join(
            fmt_ratio(ratio(ratio(t("module/enumerate", n), n), base)) for n in sizes) + " |")
    w("")

    # Targets.
    big = max(sizes) if sizes else None
    small = min(sizes) if sizes else None
    rows = []

    def target(name, value, limit, fmt=fmt_ratio):
        met = None if value is None else value <= limit
        rows.append((name, fmt(value), fmt(limit) if fmt is fmt_ratio else limit,
                     "–" if met is None else ("met" if met else "**not met**")))

    if big is not None:
        target(f"missing-name lookup ÷ fgets floor, N = {big:,}",
               ratio(t("module/lookup_missing", big), t("floor/fgets_scan", big)), 2.0)
        target(f"missing-name lookup ÷ fgetpwent peer, N = {big:,}",
               ratio(t("module/lookup_missing", big), t(PEER, big)), 0.5)
        target(f"update of the last line ÷ missing-name lookup, N = {big:,}",
               ratio(t("module/update_last", big), t("module/lookup_missing", big)), 1.3)
        target(f"deletion ÷ read-write-fsync floor, N = {big:,}",
               ratio(t("module/delete", big), t("floor/read_write_fsync", big)), 3.0)
        per_big = ratio(t("module/enumerate", big), big)
        per_small = ratio(t("module/enumerate", small), small)
        target(f"enumeration per record, N = {big:,} ÷ N = {small:,}",
               ratio(per_big, per_small), 1.5)
    if mems:
        peaks = [m["lookup_missing"]["heap_peak_bytes"] for m in mems]
        found = [m["lookup_found"]["heap_peak_bytes"] for m in mems]
        rss = [m["lookup_missing"]["maxrss_growth_kb"] for m in mems]
        if all(p is not None for p in peaks + found):
            grows = peaks[-1] > peaks[0] * 1.1 + 4096 or found[-1] > found[0] * 1.1 + 4096
            val = (f"{peaks[0]:,} → {peaks[-1]:,} B (missing), "
                   f"{found[0]:,} → {found[-1]:,} B (found)")
        else:
            grows = rss[-1] > rss[0] + 64
            val = f"{rss[0]} → {rss[-1]} KiB RSS growth"
        rows.append((f"peak memory of a lookup, N = {mems[0]['n']:,} → {mems[-1]['n']:,}",
                     val, "no growth with N", "**not met**" if grows else "met"))
    w("## Targets\n")
    w("| target | measured | limit | |")
    w("|---|---:|---:|---|")
    for r in rows:
        w("| " + " | ".join(r) + " |")
    w("")

    if mems:
        w("## Peak memory of one lookup\n")
        w("Each N in a fresh process (`kovbench_mem`). Heap: the peak of live "
          "heap bytes during the call above the live bytes before it, counted by "
          "an allocator wrapper around every malloc and free of the process; "
          "kept: live bytes once the call is done and its account record freed, "
          "minus before; RSS: growth of the "
          "process's peak resident set across the call. The cold found lookup "
          "is the process's first lookup that converts an account, so it also "
          "pays for the host's index of Unix users (host memory, read once).\n")
        w("| lookup | " + " | ".join(f"N = {m['n']:,}" for m in mems) + " |")
        w("|---|" + "---:|" * len(mems))
        for key, label in [("lookup_missing", "missing name"),
                           ("lookup_found", "found name"),
                           ("lookup_found_cold_host", "found name, cold host")]:
            def cell(m):
                x = m[key]
                heap = "–" if x["heap_peak_bytes"] is None else f"{x['heap_peak_bytes']:,} B"
                kept = "–" if x["heap_kept_bytes"] is None else f"{x['heap_kept_bytes']:,} B"
                flag = "" if x["ok"] else " (wrong result!)"
                return f"heap {heap}, kept {kept}, RSS +{x['maxrss_growth_kb']:,} KiB{flag}"
            w(f"| {label} | " + " | ".join(cell(m) for m in mems) + " |")
        w("")

    w("![time against N](latest.png)\n")
    with open(args.md, "w") as f:
        f.write("\n".join(out))

    # Plot data: N, then one column per operation (µs); '?' for missing points.
    ops = [op for op, _, _ in MODULE_OPS] + [op for op, _ in OTHER_OPS]
    with open(args.dat, "w") as f:
        f.write("N " + " ".join(op.replace("/", ":") for op in ops) + "\n")
        for n in sizes:
            f.write(f"{n} " + " ".join("?" if t(op, n) is None else f"{t(op, n):.3f}"
                                        for op in ops) + "\n")


if __name__ == "__main__":
    main()
