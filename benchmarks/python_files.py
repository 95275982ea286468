#!/usr/bin/env python3
"""Python binding: threads on one file against the same threads on two files;
with --kept, one call of the binding in keep-open mode against Python's
sqlite3 on a kept connection.

    benchmarks/python_files.py --library build/bench/Quorvel/libquorvel.so.2
                               [--threads 8] [--seconds 2] [--repeats 3] [--kept]

THREADS threads, each with a Quorvel object of its own, count the rows of a
100-row file (count_rows) as fast as they can for SECONDS: first every object
on one file, then half of them on a second file, the two layouts in turn
(which goes first alternates), REPEATS times.  The files are in a temporary
folder, removed at the end, and so is the library's default folder
(XDG_DATA_HOME points inside it).  Prints one JSON object per run: the
layout, the calls that gave the count, the calls that did not, the wall
time, the median and the longest call in seconds.  Exit status 1 when a
call gave a wrong count, never for a time.

--kept: keep-open mode on (quorvel.set_keep_open, or QuorvelSetKeepOpen
through the object's library where the module has no such function), one
thread makes the count with a bound value (count_rows) and the text read
(get_data) for SECONDS each, and so does Python's sqlite3 on one connection
kept open (its own statement cache; the foreign-key statement run once),
the two sides in turn, REPEATS times.  One JSON object per run: the call,
who, the calls and the mean call in microseconds.  Exit status 1 when a
call gave a wrong result.
"""
import argparse
import ctypes
import json
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bindings", "python"))

ROWS = 100
COUNT_SQL = "SELECT count(*) FROM t;"


def make_file(path):
    connection = sqlite3.connect(path)
    with connection:
        connection.execute("CREATE TABLE t(x INTEGER)")
        connection.executemany("INSERT INTO t VALUES (?)", [(i,) for i in range(ROWS)])
    connection.close()


def run(library, folder, names, seconds):
    """One run: thread i on names[i]; returns the run's figures."""
    import quorvel  # pylint: disable=import-outside-toplevel

    objects = []
    for name in names:
        db = quorvel.Quorvel(library)
        if not (db.set_db_path(name) and db.set_custom_path(folder)):
            sys.exit(f"cannot set the location {name}: {db.last_error}")
        objects.append(db)
    start = threading.Barrier(len(objects) + 1)
    durations = [[] for _ in objects]
    wrong = [0] * len(objects)

    def work(index):
        db = objects[index]
        start.wait()
        end = time.monotonic() + seconds
        mine = durations[index]
        while True:
            before = time.monotonic()
            if before >= end:
                break
            counted = db.count_rows(COUNT_SQL)
            mine.append(time.monotonic() - before)
            if counted != ROWS:
                wrong[index] += 1

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(objects))]
    for thread in threads:
        thread.start()
    start.wait()
    began = time.monotonic()
    for thread in threads:
        thread.join()
    wall = time.monotonic() - began
    every = [d for mine in durations for d in mine]
    return {"files": len(set(names)), "calls": len(every) - sum(wrong), "wrong": sum(wrong), "wall_s": wall,
            "median_s": statistics.median(every) if every else 0.0, "longest_s": max(every, default=0.0)}


KEPT_CALLS = {"count": ("SELECT count(*) FROM t WHERE x > ?;", 50, ROWS - 51),
              "text": ("SELECT printf('row %d', x) FROM t WHERE x = ?;", 50, "row 50")}
# Long enough that no kept connection is closed for idleness meanwhile.
KEEP_IDLE_MS = 600000


def set_keep_open(db, milliseconds):
    import quorvel  # pylint: disable=import-outside-toplevel
    if hasattr(quorvel, "set_keep_open"):
        # The module's own raises on a refusal and returns nothing.
        quorvel.set_keep_open(milliseconds)
        return True
    function = db._lib.QuorvelSetKeepOpen  # pylint: disable=protected-access
    function.argtypes, function.restype = [ctypes.c_int64], ctypes.c_bool
    return function(milliseconds)


def time_calls(call, expected, seconds):
    """(calls, mean seconds, wrong) of CALL made for SECONDS."""
    calls = wrong = 0
    began = time.perf_counter()
    end = began + seconds
    while True:
        for _ in range(100):
            if call() != expected:
                wrong += 1
        calls += 100
        now = time.perf_counter()
        if now >= end:
            return calls, (now - began) / calls, wrong


def kept(library, folder, seconds, repeats):
    import quorvel  # pylint: disable=import-outside-toplevel

    db = quorvel.Quorvel(library)
    if not (db.set_db_path("one.db") and db.set_custom_path(folder)):
        sys.exit(f"cannot set the location: {db.last_error}")
    if not set_keep_open(db, KEEP_IDLE_MS):
        sys.exit(f"cannot switch keep-open mode on: {db.last_error}")
    connection = sqlite3.connect(os.path.join(folder, "one.db"))
    connection.execute("PRAGMA foreign_keys = ON")
    sides = {}
    for name, (sql, value, expected) in KEPT_CALLS.items():
        method = db.count_rows if name == "count" else db.get_data
        sides[name] = {"library": (lambda m=method, q=sql, v=value: m(q, v)),
                       "sqlite3": (lambda q=sql, v=value: connection.execute(q, (v,)).fetchone()[0])}
    failed = False
    # Both sides once, briefly, before anything is measured.
    for name, (_, _, expected) in KEPT_CALLS.items():
        for call in sides[name].values():
            time_calls(call, expected, min(seconds, 0.1))
    for repeat in range(repeats):
        for name, (_, _, expected) in KEPT_CALLS.items():
            order = ("library", "sqlite3") if repeat % 2 == 0 else ("sqlite3", "library")
            for who in order:
                calls, mean, wrong = time_calls(sides[name][who], expected, seconds)
                print(json.dumps({"call": name, "who": who, "repeat": repeat, "calls": calls,
                                  "mean_us": mean * 1e6, "wrong": wrong}), flush=True)
                failed = failed or wrong > 0
    connection.close()
    set_keep_open(db, 0)
    return failed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", required=True)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--kept", action="store_true")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="quorvel-python-files-")
    try:
        os.environ["XDG_DATA_HOME"] = os.path.join(folder, "data")
        for name in ("one.db", "two.db"):
            make_file(os.path.join(folder, name))
        library = os.path.abspath(args.library)
        if args.kept:
            return 1 if kept(library, folder, args.seconds, args.repeats) else 0
        layouts = {1: ["one.db"] * args.threads,
                   2: ["one.db" if i % 2 == 0 else "two.db" for i in range(args.threads)]}
        failed = False
        for repeat in range(args.repeats):
            order = (1, 2) if repeat % 2 == 0 else (2, 1)
            for files in order:
                figures = run(library, folder, layouts[files], args.seconds)
                figures["repeat"] = repeat
                print(json.dumps(figures), flush=True)
                failed = failed or figures["wrong"] > 0
        return 1 if failed else 0
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
