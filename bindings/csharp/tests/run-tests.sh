#!/usr/bin/env bash
# Compiles the C# binding and its test program with mono's compiler and runs
# it twice against the built library: found as libquorvel.so (the build
# tree, an installed prefix, libquorvel-dev), and with only libquorvel.so.2
# (the run-time package) through the dllmap of Quorvel.exe.config; then a
# host of QuorvelDatabase on the file QUORVEL_LIBRARY names, and with no
# library anywhere, where the binding's message names what it tried.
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
# A host of QuorvelDatabase alone (the NuGet package's probe), which the
# binding loads the library for: by QUORVEL_LIBRARY, or nowhere.
mcs -warnaserror -out:"$work/Probe.exe" "$here/../Quorvel.cs" "$here/../../../tests/packaging/NuGetProbe.cs"
cp "$here/../Quorvel.exe.config" "$work/Probe.exe.config"

echo "== QUORVEL_LIBRARY names the library: the binding loads that file"
mkdir -p "$work/chosen" "$work/data-chosen"
cp "$library" "$work/chosen/libquorvel-chosen.so"
QUORVEL_LIBRARY="$work/chosen/libquorvel-chosen.so" mono "$work/Probe.exe" "$work/data-chosen" \
    "$work/chosen/libquorvel-chosen.so"

echo "== no library anywhere: the binding's own message names what it tried"
if ldconfig -p 2>/dev/null | grep -q "libquorvel\.so"; then
    echo "skipped: a libquorvel is installed on this machine, which the binding would find"
else
    status=0
    QUORVEL_LIBRARY="$work/nowhere/libquorvel.so.2" mono "$work/Probe.exe" "$work/data-runtime" \
        >"$work/missing.out" 2>&1 || status=$?
    message="$(cat "$work/missing.out")"
    for part in "System.DllNotFoundException: cannot load the Quorvel library; tried: " \
        "$work/nowhere/libquorvel.so.2 (no such file)" "Set QUORVEL_LIBRARY to the library's path."; do
        if [ "$status" -eq 0 ] || [[ "$message" != *"$part"* ]]; then
            echo "FAILED: without a library the probe gave status $status and not '$part':" >&2
            echo "$message" >&2
            exit 1
        fi
    done
    echo "ok    the message names QUORVEL_LIBRARY's file"
fi
echo "C# binding: every check held"
