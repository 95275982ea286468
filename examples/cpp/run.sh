#!/usr/bin/env bash
# Builds the C++ example (C++17, warnings as errors) and runs it.  It also
# compiles with MinGW-w64's default g++ when that is installed: its win32
# thread model has no std::mutex, and the example needs none.
source "$(dirname "$0")/../common.sh"
need c++ g++
c++ -std=c++17 -Wall -Wextra -Wpedantic -Werror -I"$include" \
    -o "$work/notes" "$here/notes.cpp" "$library"
if command -v x86_64-w64-mingw32-g++ >/dev/null; then
    x86_64-w64-mingw32-g++ -std=c++17 -Wall -Wextra -Wpedantic -Werror -I"$include" \
        -c -o "$work/notes-mingw.o" "$here/notes.cpp"
fi
run_example "$work/notes"
