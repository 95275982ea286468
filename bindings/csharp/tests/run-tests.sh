#!/usr/bin/env bash
# Compiles the C# binding and its test program with mono's compiler and runs
# it twice against the built library: found as libquorvel.so (the build
# tree, an installed prefix, libquorvel-dev), and with only libquorvel.so.2
# (the run-time package) through the dllmap of Quorvel.exe.config.
#
#   run-tests.sh LIBRARY_FILE      (the built libquorvel.so.2...)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
library="$(readlink -f "$1")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

mcs -warnaserror -out:"$work/QuorvelTest.exe" "$here/../Quorvel.cs" "$here/QuorvelTest.cs"

echo "== libquorvel.so on the loader's path"
mkdir -p "$work/dev" "$work/data-dev"
cp "$library" "$work/dev/libquorvel.so.2"
ln -s libquorvel.so.2 "$work/dev/libquorvel.so"
LD_LIBRARY_PATH="$work/dev" mono "$work/QuorvelTest.exe" "$work/data-dev"

echo "== only libquorvel.so.2, mapped by the program's config file"
mkdir -p "$work/runtime" "$work/data-runtime"
cp "$library" "$work/runtime/libquorvel.so.2"
cp "$here/../Quorvel.exe.config" "$work/QuorvelTest.exe.config"
LD_LIBRARY_PATH="$work/runtime" mono "$work/QuorvelTest.exe" "$work/data-runtime"

echo "== without the config file, libquorvel.so.2 alone is not found"
rm "$work/QuorvelTest.exe.config"
if LD_LIBRARY_PATH="$work/runtime" mono "$work/QuorvelTest.exe" "$work/data-runtime" >/dev/null 2>&1; then
    echo "the library was found without its config file: the README is out of date" >&2
    exit 1
fi
echo "C# binding: every check held"
