#!/usr/bin/env bash
# Builds the C example (C99, warnings as errors) and runs it.
source "$(dirname "$0")/../common.sh"
need cc gcc
cc -std=c99 -Wall -Wextra -Wpedantic -Werror -I"$include" \
    -o "$work/notes" "$here/notes.c" "$library"
run_example "$work/notes"
