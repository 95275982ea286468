#!/usr/bin/env python3
"""Runs the reliability tests and prints what they measured, for the README.

    scripts/reliability-figures.py [--tests build/linux/tests/quorvel_tests]
"""
import argparse
import json
import subprocess
import sys
import tempfile

FILTER = ("ManyProcessTest.*:AllocationFailureTest.*:Cases/BadInputTest.*:SharedLibraryTest.AThousand*"
          ":Modes/IoErrorTest.*:FullDiskTest.*:Modes/PowerLossTest.*")
SKIP = {"name", "file", "line", "status", "result", "timestamp", "time", "classname", "failures", "value_param",
        "type_param"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tests", default="build/linux/tests/quorvel_tests")
    args = parser.parse_args()
    with tempfile.NamedTemporaryFile(suffix=".json") as report:
        run = subprocess.run([args.tests, f"--gtest_filter={FILTER}", f"--gtest_output=json:{report.name}"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        results = json.load(open(report.name))
    print("| test | result | time | measured |")
    print("|---|---|---:|---|")
    for suite in results["testsuites"]:
        for test in suite["testsuite"]:
            measured = ", ".join(f"{k} {v}" for k, v in test.items() if k not in SKIP)
            outcome = "failed" if test.get("failures") else "passed"
            print(f"| {suite['name']}.{test['name']} | {outcome} | {test['time']} | {measured} |")
    sys.exit(run.returncode)


if __name__ == "__main__":
    main()
