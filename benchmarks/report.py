#!/usr/bin/env python3
"""Measures what a call costs and prints the README's Performance tables.

    benchmarks/report.py [--bench build/bench/benchmarks/quorvel_bench]
                         [--repetitions 5] [--min-time 0.3] [--smoke]

Times are medians of interleaved repetitions (Google Benchmark); the ratios
are library / baseline, where the baseline makes the same SQLite calls
directly.  Instruction counts come from valgrind's callgrind: the count of
N2 calls minus the count of N1 calls, divided by N2 - N1, so that the start
of the program drops out.  --smoke runs everything once, briefly (CI).
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys

FUNCTIONS = ["CreateTableinDB", "UpdateValueinDB", "CountRowsinDB", "GetDateTimeOfDB", "GetDATAfromDB"]


def run_benchmarks(bench, repetitions, min_time):
    command = [bench, "--benchmark_format=json", f"--benchmark_min_time={min_time}",
               f"--benchmark_repetitions={repetitions}", "--benchmark_enable_random_interleaving=true"]
    if repetitions > 1:
        command.append("--benchmark_report_aggregates_only=true")
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    medians = {}
    for entry in json.loads(output)["benchmarks"]:
        if entry.get("error_occurred"):
            sys.exit(f"benchmark {entry['name']} failed: {entry.get('error_message')}")
        if repetitions > 1 and entry.get("aggregate_name") != "median":
            continue
        name = entry["run_name"]
        factor = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[entry["time_unit"]]
        medians[name] = entry["real_time"] * factor  # microseconds
    return medians


def instructions(bench, who, function, calls):
    result = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", bench, "--loop", who, function,
         str(calls)], check=True, capture_output=True, text=True)
    match = re.search(r"Collected\s*:\s*(\d+)", result.stderr)
    if not match:
        sys.exit(f"callgrind gave no count for {who} {function}")
    return int(match.group(1))


def per_call_instructions(bench, who, function, first, second):
    return (instructions(bench, who, function, second) - instructions(bench, who, function, first)) / (second - first)


def resident_sizes(bench, counts):
    output = subprocess.run([bench, "--rss", ",".join(str(c) for c in counts)], check=True, capture_output=True,
                            text=True).stdout
    return [tuple(int(v) for v in line.split()) for line in output.splitlines() if line.strip()]


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---:" if i else "---" for i in range(len(header))) + "|"]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default="build/bench/benchmarks/quorvel_bench")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--min-time", type=float, default=0.3)
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args()
    if args.smoke:
        args.repetitions, args.min_time = 1, 0.01
    calls = (2, 4) if args.smoke else (20, 220)
    rss_counts = (100, 1000) if args.smoke else (1000, 100000)

    t = run_benchmarks(args.bench, args.repetitions, args.min_time)

    print("### One call: library against the direct SQLite calls\n")
    rows = []
    have_valgrind = shutil.which("valgrind") is not None
    for f in FUNCTIONS:
        lib, base, kept = t[f"Library/{f}"], t[f"Baseline/{f}"], t[f"KeptOpen/{f}"]
        row = [f"`{f}`", f"{lib:.1f}", f"{base:.1f}", f"{lib / base:.3f}"]
        if have_valgrind:
            li = per_call_instructions(args.bench, "library", f, *calls)
            bi = per_call_instructions(args.bench, "baseline", f, *calls)
            row += [f"{li:,.0f}", f"{bi:,.0f}", f"{li / bi:.4f}"]
        row += [f"{kept:.1f}", f"{base / kept:.1f}x"]
        rows.append(row)
    header = ["function", "library µs", "baseline µs", "time ratio"]
    if have_valgrind:
        header += ["library instr.", "baseline instr.", "instr. ratio"]
    header += ["kept open µs", "open-per-call cost"]
    print(table(header, rows))

    print("\n### CountRowsinDB as the schema grows (each open reads it again)\n")
    rows = []
    for n in (1, 10, 100, 1000):
        lib, base = t[f"SchemaSize/Library/{n}"], t[f"SchemaSize/Baseline/{n}"]
        rows.append([f"{n:,}", f"{lib:.1f}", f"{base:.1f}", f"{lib / base:.3f}"])
    print(table(["tables", "library µs", "baseline µs", "ratio"], rows))

    print("\n### CountRowsinDB (`SELECT count(*)`) as the table grows\n")
    rows = []
    for n in (100, 1000, 10000, 100000, 1000000):
        lib, base = t[f"TableRows/Library/{n}"], t[f"TableRows/Baseline/{n}"]
        rows.append([f"{n:,}", f"{lib:.1f}", f"{base:.1f}", f"{lib / base:.3f}"])
    print(table(["rows", "library µs", "baseline µs", "ratio"], rows))

    print("\n### Resident size over many calls\n")
    sizes = resident_sizes(args.bench, rss_counts)
    page = os.sysconf("SC_PAGE_SIZE") // 1024
    rows = [[f"{c:,}", f"{kib:,}"] for c, kib in sizes]
    print(table(["calls", "resident KiB"], rows))
    growth = sizes[-1][1] - sizes[0][1]
    print(f"\nGrowth from {sizes[0][0]:,} to {sizes[-1][0]:,} calls: {growth} KiB ({growth / page:.0f} pages).")


if __name__ == "__main__":
    main()
