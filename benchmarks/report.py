#!/usr/bin/env python3
"""Measures what a call costs and prints the README's Performance tables.

    benchmarks/report.py [--bench build/bench/benchmarks/quorvel_bench]
                         [--repetitions 5] [--min-time 0.3]
                         [--text-mb 200] [--seconds 10] [--runs 3]
                         [--thread-seconds 1] [--thread-repeats 3] [--hold 3]
                         [--write-seconds 3] [--python-seconds 2] [--library PATH]
                         [--only calls,text,contention,threads,twofiles,writes,python,
                                 keep,large,keepthreads,keeppython]
                         [--smoke]

Times are medians of interleaved repetitions (Google Benchmark); the ratios
are library / baseline, where the baseline makes the same SQLite calls
directly.  Instruction counts come from valgrind's callgrind: the count of
N2 calls minus the count of N1 calls, divided by N2 - N1, so that the start
of the program drops out.  The large-text table runs quorvel_bigtext and the
contention table quorvel_contention, both beside the --bench program: --text-mb
is the size of the large text, --seconds how long each contention run lasts
and --runs how many runs each contention figure is taken from; its mixed
rows are one set of runs, library writers beside a busy-timeout writer, with
a row for each kind of writer.
The threads tables run quorvel_threads, beside the --bench program too: each
number of threads counts rows for --thread-seconds through the library and
through the direct SQLite calls, in turn, --thread-repeats times; then another
process holds the file for --hold seconds while one thread's update waits on
it and the main thread calls GetDBPath and QuorvelLastError (--runs runs).
The two-files table runs quorvel_two_files (--hold seconds, --runs runs): a
count on one file while another thread's update waits on a second file that
another process holds.  The writes table has 8 threads insert into one file
for --write-seconds through the library and through the direct calls with a
5 s busy timeout, in turn (--thread-repeats runs), rollback journal and WAL.
The Python table runs benchmarks/python_files.py: 8 threads with an object
each on one file, then on two, for --python-seconds (--thread-repeats runs),
against the library --library (by default Quorvel/libquorvel.so.2 of the
build that holds --bench).
The keep-open tables: "keep" runs the KeepOpen benchmarks of --bench (the
library with QuorvelSetKeepOpen on against one kept connection with its
statement prepared once, in a file of 1 and of 1,000 tables), their
instruction counts under callgrind, and the resident size over 1e6 keep-open
calls (--keep-rss-calls); "keepthreads" runs quorvel_threads kept, 1 and 8
threads reading and writing for --thread-seconds (--thread-repeats runs)
against threads that each keep a connection of their own; "keeppython" runs
python_files.py --kept, the binding's count and text read against Python's
sqlite3 on a kept connection, for --python-seconds (--thread-repeats runs).
"large" runs the last row of 10,000 rows (a text and an integer) and a
10 MB text in keep-open mode against one kept connection and in the default
mode against an open per call: interleaved in one process, each side in a
fresh process, and (not in --smoke) by instructions under callgrind.  The
keepthreads table runs on a rollback-journal file (whose connections are
kept) and on a WAL file (whose are not).
--only prints only the tables named.
--smoke runs everything once, briefly (CI).
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys

TABLES = ["calls", "text", "contention", "threads", "twofiles", "writes", "python", "keep", "large", "keepthreads",
          "keeppython"]

FUNCTIONS = ["CreateTableinDB", "UpdateValueinDB", "CountRowsinDB", "GetDateTimeOfDB", "GetDATAfromDB"]


def run_benchmarks(bench, repetitions, min_time, only=None):
    command = [bench] + ([f"--benchmark_filter={only}"] if only else []) + [ "--benchmark_format=json", f"--benchmark_min_time={min_time}",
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


def callgrind_count(bench, arguments, what):
    # Only the total callgrind prints is read; its profile goes beside the
    # benchmark in the build folder (never to a path outside it) and is
    # removed again.
    profile = sibling(bench, "callgrind.out")
    try:
        result = subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={profile}", bench, *arguments],
            check=True, capture_output=True, text=True)
    finally:
        if os.path.exists(profile):
            os.remove(profile)
    match = re.search(r"Collected\s*:\s*(\d+)", result.stderr)
    if not match:
        sys.exit(f"callgrind gave no count for {what}")
    return int(match.group(1))


def instructions(bench, who, function, calls):
    return callgrind_count(bench, ["--loop", who, function, str(calls)], f"{who} {function}")


def keep_instructions(bench, who, op, tables, calls):
    return callgrind_count(bench, ["--keep-loop", who, op, str(tables), str(calls)], f"keep-open {who} {op}")


def per_call_instructions(bench, who, function, first, second):
    return (instructions(bench, who, function, second) - instructions(bench, who, function, first)) / (second - first)


def resident_sizes(bench, counts):
    output = subprocess.run([bench, "--rss", ",".join(str(c) for c in counts)], check=True, capture_output=True,
                            text=True).stdout
    return [tuple(int(v) for v in line.split()) for line in output.splitlines() if line.strip()]


def sibling(bench, name):
    return os.path.join(os.path.dirname(os.path.abspath(bench)), name)


def big_text(program, size, where, who):
    """Resident KiB: start, peak, after the call, after another function's
    call, after the next call of the same function (None where not measured)."""
    output = subprocess.run([program, str(size), where, who], check=True, capture_output=True, text=True).stdout
    return [None if v == "-" else int(v) for v in output.split()]


def contention(program, who, journal, writers, readers, seconds):
    """writers is a count, or for "mixed" the library and busy-timeout counts."""
    counts = [str(n) for n in (writers if isinstance(writers, tuple) else (writers,))]
    output = subprocess.run([program, who, journal, *counts, str(readers), str(seconds)], check=True,
                            capture_output=True, text=True).stdout
    figures = dict(pair.split("=") for pair in output.split())
    return {key: int(value) for key, value in figures.items()}


def writers_of(result, kind, with_reads):
    """One kind's writers of a mixed run, under the keys of a whole run; the
    readers' figures go with the kind they are (the library's)."""
    keys = ("wall_us", "writes", "write_failed", "write_longest_us", "write_mean_us", "writer_fewest",
            "writer_most")
    view = {key: result[f"{kind}_{key}"] for key in keys}
    for key in ("reads", "read_failed", "read_longest_us", "read_mean_us"):
        view[key] = result[key] if with_reads else 0
    view["wall_s"] = view["wall_us"] / 1e6
    return view


def contention_cells(results, seconds, writers, readers):
    """Rates and means from the median run; the longest calls and the overrun
    from the worst; the writers' fairness from the run of median writes."""
    def median_of(key):
        return statistics.median(r[key] for r in results)

    def rate(key):
        return statistics.median(r[key] / r["wall_s"] for r in results)

    def worst(key):
        return max(r[key] for r in results)

    middle = sorted(results, key=lambda r: r["writes"])[len(results) // 2]
    return [f"{rate('writes'):,.0f}", f"{rate('reads'):,.0f}" if readers else "—",
            f"{median_of('write_mean_us') / 1000:,.1f}", f"{worst('write_longest_us') / 1000:,.0f}",
            f"{median_of('read_mean_us') / 1000:,.1f}" if readers else "—",
            f"{worst('read_longest_us') / 1000:,.0f}" if readers else "—",
            f"{middle['writer_fewest']:,} / {middle['writer_most']:,}" if writers > 1 else "—",
            f"{sum(r['write_failed'] + r['read_failed'] for r in results):,}",
            f"{worst('wall_s') - seconds:.1f}"]


def mib(kib):
    return "—" if kib is None else f"{kib / 1024:,.1f}"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---:" if i else "---" for i in range(len(header))) + "|"]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def call_tables(args, calls, rss_counts):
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


def text_table(bench, text_bytes):
    print(f"\n### A large text: resident MiB around one {text_bytes / 1e6:,.0f} MB result of GetDATAfromDB\n")
    program = sibling(bench, "quorvel_bigtext")
    rows = []
    extra = {}
    for where, label in (("stored", "a stored row"), ("computed", "`hex(zeroblob(n))`")):
        for who, reader in (("library", "`GetDATAfromDB`"), ("sqlite", "SQLite alone")):
            start, peak, after, other, following = big_text(program, text_bytes, where, who)
            extra[where, who] = peak - start
            rows.append([label, reader, mib(start), mib(peak), mib(after), mib(other), mib(following)])
    print(table(["text", "read by", "start", "peak in the call", "after the call", "after a `GetDateTimeOfDB` call",
                 "after the next `GetDATAfromDB` call"], rows))
    size_kib = text_bytes / 1024
    for where, label in (("stored", "stored row"), ("computed", "computed text")):
        library, alone = extra[where, "library"], extra[where, "sqlite"]
        print(f"\nPeak above the start, {label}: library {library / size_kib:.2f} x the text, SQLite alone "
              f"{alone / size_kib:.2f} x; the library's own copy {(library - alone) / size_kib:.2f} x.")


def contention_table(bench, seconds, runs, smoke):
    print(f"\n### Contention: the 500 ms pause against `sqlite3_busy_timeout` (5 s), {runs} x {seconds:g} s\n")
    program = sibling(bench, "quorvel_contention")
    rows = []
    # Beside another application's writer with a busy timeout: 3 library
    # writers, 1 busy-timeout writer and 2 library readers.
    library_writers, timeout_writers, mixed_readers = 3, 1, 2
    mixed_load = (f"{library_writers} library + {timeout_writers} busy-timeout writer"
                  f"{'s' if library_writers + timeout_writers > 1 else ''}, {mixed_readers} library readers")
    for journal, journal_label in (("delete", "rollback journal"), ("wal", "WAL")):
        for writers, readers in ((1, 2), (4, 0)):
            load = f"{writers} writer{'s' if writers > 1 else ''}" + (f", {readers} readers" if readers else "")
            for who, waiting in (("library", "library, 500 ms pause"), ("timeout", "busy timeout 5 s")):
                # The smoke run takes each waiting, journal and kind of
                # process once: four of the eight runs.
                if smoke and (who == "library") != (writers == 1):
                    continue
                results = []
                for _ in range(runs):
                    r = contention(program, who, journal, writers, readers, seconds)
                    if not r["rows_match"]:
                        sys.exit(f"contention {who} {journal}: the file's rows do not match the inserts reported done")
                    r["wall_s"] = r["wall_us"] / 1e6
                    results.append(r)
                rows.append([journal_label, load, waiting] + contention_cells(results, seconds, writers, readers))
        # The smoke run takes one mixed case, the rollback journal's.
        if smoke and journal != "delete":
            continue
        results = []
        for _ in range(runs):
            r = contention(program, "mixed", journal, (library_writers, timeout_writers), mixed_readers, seconds)
            if not r["rows_match"]:
                sys.exit(f"contention mixed {journal}: the file's rows do not match the inserts reported done")
            results.append(r)
        for kind, waiting, writers, readers in (
                ("library", "mixed: library writers, 500 ms pause", library_writers, mixed_readers),
                ("timeout", "mixed: busy-timeout writer, 5 s", timeout_writers, 0)):
            kind_results = [writers_of(r, kind, readers > 0) for r in results]
            rows.append([journal_label, mixed_load, waiting] +
                        contention_cells(kind_results, seconds, writers, readers))
    print(table(["journal", "processes", "waiting", "writes/s", "reads/s", "mean write ms", "longest write ms",
                 "mean read ms", "longest read ms", "inserts: slowest / quickest writer", "failed calls",
                 "overrun s"], rows))


def machine():
    """The CPU model from /proc/cpuinfo and the number of CPUs."""
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as info:
            for line in info:
                key, _, value = line.partition(":")
                if key.strip() in ("model name", "Model", "cpu model") and value.strip():
                    model = value.strip()
                    break
    except OSError:
        pass
    cpus = os.cpu_count() or 0
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else cpus
    text = f"{model}, {cpus} logical CPU{'s' if cpus != 1 else ''}"
    if usable != cpus:
        text += f" ({usable} usable by this process)"
    return text


# The files and SQLite settings the reads run under: a label and the
# program's options.
THREAD_SETTINGS = [
    ("WAL", []),
    ("WAL, the host keeps a connection open", ["--keep-open"]),
    ("WAL, SQLite's memory statistics off", ["--memstatus-off"]),
    ("rollback journal", ["--journal", "delete"]),
    ("rollback journal, SQLite's memory statistics off", ["--journal", "delete", "--memstatus-off"]),
]


def thread_reads(program, seconds, repeats, counts, options):
    """The SQLite version and one dict for each run of quorvel_threads reads."""
    output = subprocess.run([program, "reads", f"{seconds:g}", str(repeats), "--threads",
                             ",".join(str(c) for c in counts)] + options,
                            check=True, capture_output=True, text=True).stdout
    version = "?"
    runs = []
    for line in output.splitlines():
        if line.startswith("sqlite="):
            version = line.split("=", 1)[1]
        elif line.strip():
            fields = dict(pair.split("=") for pair in line.split())
            runs.append({key: value if key == "who" else int(value) for key, value in fields.items()})
    return version, runs


def calls_per_second(run):
    """The calls that counted the rows, per second of the run."""
    return (run["calls"] - run["failed"]) / (run["wall_us"] / 1e6)


def threads_table(bench, seconds, repeats, smoke):
    program = sibling(bench, "quorvel_threads")
    counts = (1, 2) if smoke else (1, 2, 4, 8)
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else None
    rows = []
    version = "?"
    for label, options in THREAD_SETTINGS:
        version, results = thread_reads(program, seconds, repeats, counts, options)
        library_one = None
        for n in counts:
            library = [r for r in results if r["threads"] == n and r["who"] == "library"]
            direct = [r for r in results if r["threads"] == n and r["who"] == "direct"]
            if not library or not direct:
                sys.exit(f"quorvel_threads reads {' '.join(options)}: no figures for {n} threads")
            # The library waits while the file is busy, so every call of
            # its side counts the rows; a direct call fails only when busy.
            failed = sum(r["failed"] for r in library) + sum(r["failed"] - r["busy"] for r in direct)
            if failed:
                sys.exit(f"quorvel_threads reads {' '.join(options)}: {failed} calls failed on a free file")
            library_rate = statistics.median(calls_per_second(r) for r in library)
            direct_rate = statistics.median(calls_per_second(r) for r in direct)
            if library_one is None:
                library_one = library_rate
            paused = statistics.median(r["slow_us"] / (r["wall_us"] * n) * 100 for r in library)
            direct_busy = statistics.median(r["busy"] / r["calls"] * 100 for r in direct)
            rows.append([label if n == counts[0] else "", f"{n}", f"{library_rate:,.0f}", f"{direct_rate:,.0f}",
                         f"{library_rate / direct_rate:.2f}", f"{library_rate / library_one:.2f}", f"{paused:.0f} %",
                         f"{max(r['longest_us'] for r in library) / 1000:,.1f}", f"{direct_busy:.0f} %"])
    print("\n### Threads counting the rows of one file: `CountRowsinDB` against the direct SQLite calls\n")
    print(f"Machine: {machine()}; SQLite {version}"
          + (f"; load average {load:.1f} at the start" if load is not None else "") + ".")
    print(f"Each thread calls as fast as it can for {seconds:g} s; figures are medians of {repeats} run"
          f"{'s' if repeats != 1 else ''}, the two sides in turn.  Calls/s count the calls that gave the row count.\n")
    print(table(["file", "threads", "library calls/s", "direct calls/s", "library / direct",
                 "library against 1 thread", "threads' time in library calls that paused", "longest library call ms",
                 "direct calls failed: busy"], rows))
    print("\nA direct call that finds the file busy fails at once and its thread calls again; a library call pauses "
          "500 ms and carries on.  Where the file is busy the ratio compares these two ways of waiting; where it is "
          "not, the cost of a call.")


def busy_table(bench, hold, runs):
    program = sibling(bench, "quorvel_threads")
    results = []
    for _ in range(runs):
        output = subprocess.run([program, "busy", f"{hold:g}"], check=True, capture_output=True, text=True).stdout
        r = {key: int(value) for key, value in (pair.split("=") for pair in output.split())}
        if not (r["update_ok"] and r["update_changed"] and r["path_right"] and r["error_right"]):
            sys.exit(f"quorvel_threads busy: wrong results: {output.strip()}")
        results.append(r)
    print("\n### Calls that touch no file while another thread's call waits on a busy file\n")
    print(f"Another process holds the file with `BEGIN EXCLUSIVE` for {hold:g} s; one thread's `UpdateValueinDB` "
          f"waits on it while the main thread calls `GetDBPath` and `QuorvelLastError` in turn until the update "
          f"returns ({runs} run{'s' if runs != 1 else ''}: calls and means are medians, the longest the worst).\n")
    rows = []
    for key, name in (("path", "GetDBPath"), ("error", "QuorvelLastError")):
        rows.append([f"`{name}`", f"{statistics.median(r[key + '_calls'] for r in results):,.0f}",
                     f"{statistics.median(r[key + '_mean_ns'] for r in results) / 1000:,.2f}",
                     f"{max(r[key + '_longest_ns'] for r in results) / 1e6:.3f}"])
    print(table(["call", "calls during the wait", "mean µs", "longest ms"], rows))
    update = [r["update_us"] / 1e6 for r in results]
    held = [r["hold_us"] / 1e6 for r in results]
    spread = f"{min(update):.2f}–{max(update):.2f} s, " if runs > 1 else ""
    print(f"\nThe waiting `UpdateValueinDB` took {statistics.median(update):.2f} s ({spread}the file was held "
          f"{statistics.median(held):.2f} s) and returned true{' every time' if runs > 1 else ''}, its change in "
          f"the file.")


def two_files_table(bench, hold, runs):
    program = sibling(bench, "quorvel_two_files")
    folder = sibling(bench, "two-files")
    os.makedirs(folder, exist_ok=True)
    results = []
    try:
        for _ in range(runs):
            output = subprocess.run([program, folder, str(int(hold * 1000))], capture_output=True, text=True)
            r = {key: int(value) for key, value in (pair.split("=") for pair in output.stdout.split())}
            if output.returncode != 0 or not (r["updated"] and r["b_right"] and r["b_path_right"]):
                sys.exit(f"quorvel_two_files: wrong results: {output.stdout.strip()} {output.stderr.strip()}")
            results.append(r)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("\n### Two files: a call on file B while another thread's call waits on file A\n")
    print(f"Another process holds A with `BEGIN EXCLUSIVE` for {hold:g} s; one thread, its location A "
          f"(`QuorvelSetThreadLocation`), waits in `UpdateValueinDB`, while another thread, its location B, "
          f"counts B's rows with `CountRowsinDB` again and again until the update returns ({runs} "
          f"run{'s' if runs != 1 else ''}; only the counts that ended while the update waited).\n")
    rows = [[f"{i + 1}", f"{r['b_calls']:,}", f"{r['b_first_us'] / 1000:.2f}", f"{r['b_median_us'] / 1000:.3f}",
             f"{r['b_longest_us'] / 1000:.2f}", f"{r['update_ms'] / 1000:.2f}"] for i, r in enumerate(results)]
    print(table(["run", "counts on B during the wait", "first count ms", "median count ms", "longest count ms",
                 "update on A s"], rows))


def thread_writes(program, seconds, repeats, threads, journal):
    output = subprocess.run([program, "writes", f"{seconds:g}", str(repeats), "--threads", str(threads),
                             "--journal", journal], check=True, capture_output=True, text=True).stdout
    runs = []
    for line in output.splitlines():
        if line.strip() and not line.startswith("sqlite="):
            fields = dict(pair.split("=") for pair in line.split())
            runs.append({key: value if key == "who" else int(value) for key, value in fields.items()})
    return runs


def writes_table(bench, seconds, repeats, threads):
    program = sibling(bench, "quorvel_threads")
    rows = []
    for journal, label in (("delete", "rollback journal"), ("wal", "WAL")):
        results = thread_writes(program, seconds, repeats, threads, journal)
        if not all(r["rows_match"] for r in results):
            sys.exit(f"quorvel_threads writes {journal}: the file's rows do not match the writes reported done")
        sides = {}
        for who in ("library", "direct"):
            mine = [r for r in results if r["who"] == who]
            sides[who] = (statistics.median(calls_per_second(r) for r in mine),
                          max(r["longest_us"] for r in mine) / 1000, sum(r["failed"] for r in mine))
        (library_rate, library_longest, library_failed) = sides["library"]
        (direct_rate, direct_longest, direct_failed) = sides["direct"]
        rows.append([label, f"{library_rate:,.0f}", f"{direct_rate:,.0f}", f"{library_rate / direct_rate:.2f}",
                     f"{library_longest:,.0f}", f"{direct_longest:,.0f}", f"{library_longest / direct_longest:.2f}",
                     f"{library_failed} / {direct_failed}"])
    print(f"\n### {threads} writer threads on one file: `UpdateValueinDB` against the direct calls with "
          f"`sqlite3_busy_timeout(5000)`\n")
    print(f"Each thread makes one-row inserts as fast as it can for {seconds:g} s, the two sides in turn, "
          f"{repeats} run{'s' if repeats != 1 else ''} each: writes/s are medians, the longest write the worst "
          f"of all runs.\n")
    print(table(["journal", "library writes/s", "direct writes/s", "library / direct", "longest library write ms",
                 "longest direct write ms", "longest: library / direct", "failed: library / direct"], rows))


def python_table(library, seconds, repeats, threads):
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "python_files.py")
    output = subprocess.run([sys.executable, script, "--library", library, "--threads", str(threads), "--seconds",
                             f"{seconds:g}", "--repeats", str(repeats)], capture_output=True, text=True)
    if output.returncode != 0:
        sys.exit(f"python_files.py failed: {output.stdout.strip()} {output.stderr.strip()}")
    results = [json.loads(line) for line in output.stdout.splitlines() if line.strip()]
    rows = []
    rates = {}
    for files in (1, 2):
        mine = [r for r in results if r["files"] == files]
        rates[files] = statistics.median(r["calls"] / r["wall_s"] for r in mine)
        rows.append([f"{files}", f"{rates[files]:,.0f}", f"{statistics.median(r['median_s'] for r in mine) * 1000:.2f}",
                     f"{max(r['longest_s'] for r in mine) * 1000:,.1f}"])
    print(f"\n### Python binding: {threads} threads on one file against the same threads on two files\n")
    print(f"Each thread has a `Quorvel` object of its own and calls `count_rows` as fast as it can for {seconds:g} s; "
          f"on two files half of the objects are on each; the two layouts in turn, {repeats} "
          f"run{'s' if repeats != 1 else ''} each (`benchmarks/python_files.py`; calls/s and call times are "
          f"medians, the longest the worst).\n")
    print(table(["files", "calls/s", "median call ms", "longest call ms"], rows))
    print(f"\nTwo files against one: {rates[2] / rates[1]:.2f} of the calls per second.")


KEEP_CALLS = [("Count", "`CountRowsinDB`, a bound value"), ("Data", "`GetDATAfromDB`, a bound value"),
              ("Insert", "`UpdateValueinDB` insert, a bound value"),
              ("Total", "cheap: `CountRowsinDB` count(*), no value"),
              ("Lookup", "cheap: `GetDATAfromDB` lookup by key"),
              ("InsertTwo", "cheap: `UpdateValueinDB` insert, two values")]

# The large results: (benchmark name, label, calls counted under callgrind).
LARGE_CALLS = [("LastText", "last row of 10,000, a text (`GetDATAfromDB`)", (2, 6)),
               ("LastInteger", "last row of 10,000, an integer (`CountRowsinDB`)", (2, 6)),
               ("BigText", "a 10 MB text (`GetDATAfromDB`)", (2, 6))]


def keep_tables(args, calls, rss_counts):
    t = run_benchmarks(args.bench, args.repetitions, args.min_time,
                       "^KeepOpen/.*/(" + "|".join(op for op, _ in KEEP_CALLS) + ")/")
    have_valgrind = shutil.which("valgrind") is not None
    print("\n### Keep-open mode: the library against one kept connection, its statement prepared once\n")
    rows = []
    for tables in (1, 1000):
        for op, label in KEEP_CALLS:
            lib, direct = t[f"KeepOpen/Library/{op}/{tables}"], t[f"KeepOpen/Direct/{op}/{tables}"]
            row = [f"{tables:,}", label, f"{lib:.1f}", f"{direct:.1f}", f"{lib / direct:.2f}"]
            # The smoke run counts one call's instructions, to run the path.
            if have_valgrind and (not args.smoke or (op, tables) == ("Count", 1)):
                def per_call(who):
                    return (keep_instructions(args.bench, who, op, tables, calls[1])
                            - keep_instructions(args.bench, who, op, tables, calls[0])) / (calls[1] - calls[0])
                li, di, ti = per_call("library"), per_call("direct"), per_call("direct-threads")
                row += [f"{li:,.0f}", f"{di:,.0f}", f"{li / di:.3f}", f"{ti:,.0f}", f"{li / ti:.3f}"]
            elif have_valgrind:
                row += ["—"] * 5
            rows.append(row)
    header = ["tables", "call", "library µs", "kept connection µs", "time ratio"]
    if have_valgrind:
        header += ["library instr.", "kept connection instr.", "instr. ratio",
                   "kept connection, second thread instr.", "instr. ratio to it"]
    print(table(header, rows))
    if have_valgrind:
        print("\nThe last two columns: the kept connection in a process with a second thread, as a process that "
              "uses keep-open always is (the library's timer): glibc's system calls that are cancellation points "
              "do more work then, on both sides.")

    print("\n### Resident size over many calls, keep-open on\n")
    output = subprocess.run([args.bench, "--keep-rss", ",".join(str(c) for c in rss_counts)], check=True,
                            capture_output=True, text=True).stdout
    sizes = [tuple(int(v) for v in line.split()) for line in output.splitlines() if line.strip()]
    print(table(["calls", "resident KiB"], [[f"{c:,}", f"{kib:,}"] for c, kib in sizes]))
    growth = sizes[-1][1] - sizes[0][1]
    page = os.sysconf("SC_PAGE_SIZE") // 1024
    print(f"\nGrowth from {sizes[0][0]:,} to {sizes[-1][0]:,} calls: {growth} KiB ({growth / page:.0f} pages).")


def large_table(args):
    """The large results in both modes: interleaved in one process, each side
    in a fresh process of its own, and by instructions."""
    have_valgrind = shutil.which("valgrind") is not None
    together = run_benchmarks(args.bench, args.repetitions, args.min_time, "^(KeepOpen|OpenEach)/.*/(LastText|LastInteger|BigText)/")
    pairs = [("keep-open", "KeepOpen", "library", "direct"), ("default", "OpenEach", "library-open", "direct-open")]
    rows = []
    for op, label, calls in LARGE_CALLS:
        for mode, prefix, lib_who, direct_who in pairs:
            lib, direct = together[f"{prefix}/Library/{op}/1"], together[f"{prefix}/Direct/{op}/1"]
            fresh = {}
            for side in ("Library", "Direct"):
                fresh[side] = run_benchmarks(args.bench, args.repetitions, args.min_time, f"^{prefix}/{side}/{op}/1$")[
                    f"{prefix}/{side}/{op}/1"]
            row = [label if mode == "keep-open" else "", mode, f"{lib:,.0f}", f"{direct:,.0f}", f"{lib / direct:.2f}",
                   f"{fresh['Library'] / fresh['Direct']:.2f}"]
            if have_valgrind and not args.smoke:
                first, second = calls
                li = (keep_instructions(args.bench, lib_who, op, 1, second)
                      - keep_instructions(args.bench, lib_who, op, 1, first)) / (second - first)
                di = (keep_instructions(args.bench, direct_who, op, 1, second)
                      - keep_instructions(args.bench, direct_who, op, 1, first)) / (second - first)
                row += [f"{li / di:.3f}"]
            elif have_valgrind:
                row += ["—"]
            rows.append(row)
    print("\n### Large results: the last row of 10,000 and a 10 MB text\n")
    print("Keep-open mode against one kept connection with its statement prepared once; the default mode against an "
          "open, prepare and close of each call.  The direct side reads the last column of each row.  Times are "
          "medians of interleaved repetitions in one process; \"fresh\" runs each side in a process of its own.\n")
    header = ["call", "mode", "library µs", "direct µs", "time ratio", "fresh-process ratio"]
    if have_valgrind:
        header += ["instr. ratio"]
    print(table(header, rows))


def keep_threads_table(bench, seconds, repeats, counts, journal="wal"):
    program = sibling(bench, "quorvel_threads")
    rows = []
    for what in ("reads", "writes"):
        output = subprocess.run([program, "kept", what, f"{seconds:g}", str(repeats), "--threads",
                                 ",".join(str(c) for c in counts), "--journal", journal], check=True,
                                capture_output=True, text=True).stdout
        results = []
        for line in output.splitlines():
            if line.strip() and not line.startswith("sqlite="):
                fields = dict(pair.split("=") for pair in line.split())
                results.append({key: value if key == "who" else int(value) for key, value in fields.items()})
        if not all(r["rows_match"] for r in results):
            sys.exit(f"quorvel_threads kept {what}: the file's rows do not match the writes reported done")
        for n in counts:
            sides = {}
            for who in ("library", "direct"):
                mine = [r for r in results if r["threads"] == n and r["who"] == who]
                if not mine:
                    sys.exit(f"quorvel_threads kept {what}: no figures for {n} threads")
                sides[who] = (statistics.median(calls_per_second(r) for r in mine),
                              max(r["longest_us"] for r in mine) / 1000, sum(r["failed"] for r in mine))
            (lib, lib_longest, lib_failed), (direct, direct_longest, direct_failed) = sides["library"], sides["direct"]
            rows.append([what if n == counts[0] else "", f"{n}", f"{lib:,.0f}", f"{direct:,.0f}", f"{lib / direct:.2f}",
                         f"{lib_longest:,.1f}", f"{direct_longest:,.1f}", f"{lib_failed} / {direct_failed}"])
    if journal == "wal":
        print("\n### Threads in keep-open mode against threads that each keep a connection of their own, WAL\n")
        print("A WAL file's connection is never kept: each library call opens afresh.\n")
    else:
        print("\n### Threads in keep-open mode against threads that each keep a connection of their own, "
              "rollback journal\n")
    print(f"{'WAL' if journal == 'wal' else 'Rollback-journal'} file; the reads are a cheap bound query (a count of "
          f"100 rows); each thread calls as fast as it can for {seconds:g} s, the two sides in turn, {repeats} "
          f"run{'s' if repeats != 1 else ''} each (calls/s are medians, the longest call the worst).\n")
    print(table(["calls", "threads", "library calls/s", "kept connections calls/s", "library / kept",
                 "longest library call ms", "longest kept call ms", "failed: library / kept"], rows))


def keep_python_table(library, seconds, repeats):
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "python_files.py")
    output = subprocess.run([sys.executable, script, "--library", library, "--kept", "--seconds", f"{seconds:g}",
                             "--repeats", str(repeats)], capture_output=True, text=True)
    if output.returncode != 0:
        sys.exit(f"python_files.py --kept failed: {output.stdout.strip()} {output.stderr.strip()}")
    results = [json.loads(line) for line in output.stdout.splitlines() if line.strip()]
    rows = []
    for call, label in (("count", "`count_rows`, a bound value"), ("text", "`get_data`, a bound value")):
        lib = statistics.median(r["mean_us"] for r in results if r["call"] == call and r["who"] == "library")
        py = statistics.median(r["mean_us"] for r in results if r["call"] == call and r["who"] == "sqlite3")
        rows.append([label, f"{lib:.1f}", f"{py:.1f}", f"{lib / py:.2f}"])
    print("\n### Python binding in keep-open mode against Python's sqlite3 on a kept connection\n")
    print(f"One thread, each call for {seconds:g} s, the two sides in turn, {repeats} run{'s' if repeats != 1 else ''} "
          f"(`benchmarks/python_files.py --kept`; medians of the mean call).\n")
    print(table(["call", "binding µs", "sqlite3 µs", "binding / sqlite3"], rows))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default="build/bench/benchmarks/quorvel_bench")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--min-time", type=float, default=0.3)
    parser.add_argument("--text-mb", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--thread-seconds", type=float, default=1.0)
    parser.add_argument("--thread-repeats", type=int, default=3)
    parser.add_argument("--hold", type=float, default=3.0)
    parser.add_argument("--write-seconds", type=float, default=3.0)
    parser.add_argument("--python-seconds", type=float, default=2.0)
    parser.add_argument("--keep-rss-calls", type=int, default=1000000)
    parser.add_argument("--library", default=None,
                        help="the shared library the Python binding loads (by default the one beside --bench's "
                             "build: Quorvel/libquorvel.so.2)")
    parser.add_argument("--only", default=",".join(TABLES),
                        help="the tables to print, of " + ", ".join(TABLES) + " (all by default)")
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args()
    if args.smoke:
        args.repetitions, args.min_time = 1, 0.01
    text_bytes = (4 if args.smoke else args.text_mb) * 1000000
    seconds = 0.1 if args.smoke else args.seconds
    calls = (2, 4) if args.smoke else (20, 220)
    rss_counts = (100, 1000) if args.smoke else (1000, 100000)
    runs = 1 if args.smoke else args.runs
    wanted = args.only.split(",")
    unknown = set(wanted) - set(TABLES)
    if unknown:
        parser.error(f"unknown tables: {', '.join(sorted(unknown))}")
    if "calls" in wanted:
        call_tables(args, calls, rss_counts)
    if "text" in wanted:
        text_table(args.bench, text_bytes)
    if "contention" in wanted:
        contention_table(args.bench, seconds, runs, args.smoke)
    if "threads" in wanted:
        threads_table(args.bench, 0.05 if args.smoke else args.thread_seconds,
                      1 if args.smoke else args.thread_repeats, args.smoke)
        busy_table(args.bench, 0.6 if args.smoke else args.hold, runs)
    if "twofiles" in wanted:
        two_files_table(args.bench, 0.6 if args.smoke else args.hold, runs)
    if "writes" in wanted:
        writes_table(args.bench, 0.1 if args.smoke else args.write_seconds, 1 if args.smoke else args.thread_repeats,
                     2 if args.smoke else 8)
    library = args.library or os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(args.bench))),
                                           "Quorvel", "libquorvel.so.2")
    if "python" in wanted:
        python_table(library, 0.2 if args.smoke else args.python_seconds, 1 if args.smoke else args.thread_repeats,
                     8)
    if "keep" in wanted:
        total = 3000 if args.smoke else args.keep_rss_calls
        keep_tables(args, calls, [total // 100, total // 10, total // 4, total // 2, total * 3 // 4, total])
    if "large" in wanted:
        large_table(args)
    if "keepthreads" in wanted:
        for journal in ("delete", "wal"):
            keep_threads_table(args.bench, 0.05 if args.smoke else args.thread_seconds,
                               1 if args.smoke else args.thread_repeats, (1, 2) if args.smoke else (1, 8), journal)
    if "keeppython" in wanted:
        keep_python_table(library, 0.05 if args.smoke else args.python_seconds,
                          1 if args.smoke else args.thread_repeats)


if __name__ == "__main__":
    main()
