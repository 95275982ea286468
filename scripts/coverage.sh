#!/usr/bin/env bash
# The suite on a build with gcov counters (the coverage workflow: the
# packaging and example checks left out), then the lines and branches of
# Quorvel/ that it reached, file by file.  Fails when a line of Quorvel/ is
# left unreached, or when fewer than 95 % of its branches are taken.
#
# What no test can reach is marked in the source with GCOVR_EXCL_LINE,
# GCOVR_EXCL_START/STOP or GCOVR_EXCL_BR_LINE, each with its reason.  The
# Windows sources (Quorvel/platform/windows/) are not built on Linux and
# are left out of these figures; the Windows suite runs them under Wine.
#
#   scripts/coverage.sh        QUORVEL_MIN_LINE_COVERAGE and
#                              QUORVEL_MIN_BRANCH_COVERAGE override the limits
set -euo pipefail
cd "$(dirname "$0")/.."

# Per cent of the lines and branches of Quorvel/ (Linux) the suite must reach.
min_lines="${QUORVEL_MIN_LINE_COVERAGE:-100}"
min_branches="${QUORVEL_MIN_BRANCH_COVERAGE:-95}"
build=build/coverage

# Counters left by an earlier run would add to this run's, and clash with
# an object rebuilt since.
if [ -d "$build" ]; then
    find "$build" -name '*.gcda' -delete
fi
cmake --workflow --preset coverage

report="$build/coverage.json"
gcovr --root . --filter 'Quorvel/' --exclude 'Quorvel/platform/windows/' \
    --exclude-throw-branches --exclude-unreachable-branches \
    --json "$report" "$build"
echo
echo "Coverage of Quorvel/ by the suite on Linux (Quorvel/platform/windows/ is not built on Linux: left out)"
gcovr --root . --add-tracefile "$report" --txt
gcovr --root . --add-tracefile "$report" --txt --branches
# The summary file only keeps gcovr from printing its full text report a
# third time; it goes to the build folder like every output of this script.
if ! gcovr --root . --add-tracefile "$report" --json-summary "$build/coverage-summary.json" --print-summary \
    --fail-under-line "$min_lines" --fail-under-branch "$min_branches"; then
    echo "coverage of Quorvel/ is below ${min_lines} % of lines or ${min_branches} % of branches: what is missing is listed above" >&2
    exit 1
fi
