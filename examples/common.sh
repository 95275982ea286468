# shellcheck shell=bash
# Sourced by examples/*/run.sh:  run.sh LIBRARY_FILE INCLUDE_DIR WORK_DIR
#
# Sets library, include, work (absolute), here (the example's folder) and
# an XDG_DATA_HOME inside WORK_DIR, so that the default folder an example
# uses without an argument lies in the scratch folder too.  QUORVEL_LIBRARY
# names the library for the examples that load it at run time.
set -euo pipefail
if [ $# -ne 3 ]; then
    echo "usage: $0 LIBRARY_FILE INCLUDE_DIR WORK_DIR" >&2
    exit 2
fi
library="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
# shellcheck disable=SC2034 # include and here are read by the run.sh that sources this
include="$(cd "$2" && pwd)"
mkdir -p "$3"
work="$(cd "$3" && pwd)"
# shellcheck disable=SC2034 # as above
here="$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)"
export XDG_DATA_HOME="$work/home"
export QUORVEL_LIBRARY="$library"
LD_LIBRARY_PATH="$(dirname "$library")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export LD_LIBRARY_PATH
export LC_ALL=C   # a host must not depend on the user's locale for UTF-8

# skip REASON: the toolchain cannot be had here.
skip() {
    echo "skipped: $*"
    exit 77
}

# need COMMAND PACKAGE: skip unless COMMAND is on PATH.
need() {
    command -v "$1" >/dev/null 2>&1 || skip "$1 not found (Debian package $2)"
}

# run_example COMMAND...: runs the example twice, with a folder of its own
# as the first argument and with none (the default folder), and checks the
# line each run prints.  Each run starts on an empty database.
run_example() {
    local note='Grüße, 世界 ✓' output status
    rm -rf "$work/data" "$XDG_DATA_HOME"
    mkdir -p "$work/data"
    for folder in "$work/data" ""; do
        local expected
        if [ -n "$folder" ]; then
            expected="$folder/notes.db: 2 notes, last: $note"
            status=0; output="$("$@" "$folder")" || status=$?
        else
            expected="$XDG_DATA_HOME/Orvane/Velto/notes.db: 2 notes, last: $note"
            status=0; output="$("$@")" || status=$?
        fi
        printf '%s\n' "$output"
        if [ $status -ne 0 ]; then
            echo "FAILED: the example exited with status $status" >&2
            exit 1
        fi
        if [ "$output" != "$expected" ]; then
            echo "FAILED: expected the line: $expected" >&2
            exit 1
        fi
    done
    echo "passed"
}
