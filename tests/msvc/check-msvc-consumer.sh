#!/usr/bin/env bash
# Builds tests/msvc/consumer.c as an MSVC project would (clang for the MSVC
# target, lld-link, Quorvel.lib) and runs it under Wine beside Quorvel.dll.
#
#   check-msvc-consumer.sh BIN_DIR INCLUDE_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="$(cd "$1" && pwd)"
include="$(cd "$2" && pwd)"
work="$(mktemp -d "$bin/msvc-consumer.XXXXXX")"
trap 'rm -rf "$work"' EXIT

clang --target=x86_64-pc-windows-msvc -ffreestanding -fno-builtin -O1 -Wall -Wextra -Werror \
    -I "$include" -c "$here/consumer.c" -o "$work/consumer.obj"
llvm-dlltool -m i386:x86-64 -d "$here/kernel32.def" -l "$work/kernel32.lib"
lld-link /nologo /entry:start /subsystem:console /nodefaultlib /out:"$work/consumer.exe" \
    "$work/consumer.obj" "$bin/Quorvel.lib" "$work/kernel32.lib"
# The program's imports: Quorvel.dll and kernel32.dll, nothing of a C runtime.
imports="$(llvm-readobj --coff-imports "$work/consumer.exe" | sed -n 's/^ *Name: //p' | sort | tr '\n' ' ')"
[ "$imports" = "Quorvel.dll kernel32.dll " ] || { echo "unexpected imports: $imports" >&2; exit 1; }

cp "$bin/Quorvel.dll" "$bin/sqlite3.dll" "$work/"
mkdir "$work/data"
cd "$work"
"$here/../../scripts/wine-run.sh" "$work/consumer.exe" 'data'
