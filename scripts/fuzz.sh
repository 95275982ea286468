#!/usr/bin/env bash
# Runs the libFuzzer target for a bounded time (QUORVEL_FUZZ_SECONDS, 60 by
# default) from the seed corpus.  Any finding (crash, leak, timeout, broken
# promise) fails the run and is kept in build/fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${QUORVEL_FUZZ_SECONDS:-60}"
work=build/fuzz/work
rm -rf "$work" build/fuzz/findings
mkdir -p "$work/corpus" "$work/tmp" build/fuzz/findings
cp fuzz/corpus/* "$work/corpus/"
status=0
# -close_fd_mask=2: the library writes a line for every failed query step;
# libFuzzer keeps its own reports.
TMPDIR="$PWD/$work/tmp" build/fuzz/fuzz/quorvel_fuzz \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=2 \
    -artifact_prefix=build/fuzz/findings/ -print_final_stats=1 \
    "$work/corpus" 2>"$work/fuzz.log" || status=$?
grep -E '^(stat::number_of_executed_units|Done )' "$work/fuzz.log" || true
if [[ $status -ne 0 ]] || compgen -G 'build/fuzz/findings/*' >/dev/null; then
    tail -40 "$work/fuzz.log"
    echo "fuzzing found a fault: see build/fuzz/findings" >&2
    exit 1
fi
rm -rf "$work/tmp"
echo "fuzzing: no finding in ${seconds} s"
