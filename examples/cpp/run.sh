#!/usr/bin/env bash
# Builds the C++ example (C++17, warnings as errors) and runs it.
source "$(dirname "$0")/../common.sh"
need c++ g++
c++ -std=c++17 -Wall -Wextra -Wpedantic -Werror -I"$include" \
    -o "$work/notes" "$here/notes.cpp" "$library"
run_example "$work/notes"
