#!/usr/bin/env bash
# Builds the C example (C99, warnings as errors) and runs it.
source "$(dirname "$0")/../common.sh"
need cc gcc
cc -std=c99 -Wall -Wextra -Wpedantic -Werror -I"$include" \
    -o "$work/notes" "$here/notes.c" "$library"
run_example "$work/notes"

# A folder that does not exist: the first data call fails, and the example
# says why (the library's reason) and exits with 1.
status=0
"$work/notes" "$work/nowhere" >"$work/out.txt" 2>"$work/errors.txt" || status=$?
expected="failed: CreateTableinDB: cannot open $work/nowhere/notes.db: the folder $work/nowhere does not exist"
if [ "$status" -ne 1 ] || [ "$(cat "$work/errors.txt")" != "$expected" ] || [ -s "$work/out.txt" ]; then
    echo "FAILED: with a missing folder: status $status, standard error:" >&2
    cat "$work/errors.txt" >&2
    echo "expected status 1 and: $expected" >&2
    exit 1
fi
echo "a missing folder: $expected"
