#!/usr/bin/env bash
# The NuGet package of the Windows build: its listing (no managed file named
# like a native one), its manifest's version, the native libraries it
# carries (the Windows DLLs, and a Linux libquorvel.so.2 with SQLite linked
# in), and the compiled binding run by mono as a host of the package would:
# a small host (NuGetProbe.cs) loads lib/netstandard2.0/Quorvel.Net.dll where
# the package has it, and the binding finds the library in
# runtimes/linux-x64/native (mono on Linux cannot load the Windows DLLs).
# Without that folder, the binding's own message names what it tried.
#
#   check-nupkg.sh NUPKG VERSION
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
nupkg="$(readlink -f "$1")"
version="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

[ "$(basename "$nupkg")" = "Quorvel.$version.nupkg" ] || {
    echo "FAILED: $nupkg is not named Quorvel.$version.nupkg" >&2
    exit 1
}

echo "== the listing"
python3 - "$nupkg" "$version" "$work" <<'PY'
import posixpath, sys, zipfile, xml.etree.ElementTree as ET
nupkg, version, work = sys.argv[1:]
expected = {
    "[Content_Types].xml", "_rels/.rels", "Quorvel.nuspec", "LICENSE", "README.md",
    "lib/netstandard2.0/Quorvel.Net.dll", "lib/netstandard2.0/Quorvel.Net.xml",
    "lib/netstandard2.0/Quorvel.Net.dll.config",
    "runtimes/win-x64/native/Quorvel.dll", "runtimes/win-x64/native/sqlite3.dll",
    "runtimes/linux-x64/native/libquorvel.so.2",
}
with zipfile.ZipFile(nupkg) as z:
    names = set(z.namelist())
    for name in sorted(names):
        print(name)
    problems = [f"missing: {n}" for n in sorted(expected - names)]
    problems += [f"not expected: {n}" for n in sorted(names - expected)]
    # A build that copies native assets beside the program puts the managed
    # and the native files in one folder; a managed file named like a native
    # one (Windows does not tell case apart), or an assembly named as the
    # binding's DllImport ("quorvel"), would stand in the other's place.
    native = {posixpath.basename(n).lower() for n in names if n.startswith("runtimes/")}
    for name in sorted(n for n in names if n.startswith("lib/")):
        base = posixpath.basename(name).lower()
        if base in native or base.split(".")[0] == "quorvel" and base.endswith(".dll") and base.count(".") == 1:
            problems.append(f"{name} is named like the native library")
    ns = {"n": "http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd"}
    meta = ET.fromstring(z.read("Quorvel.nuspec")).find("n:metadata", ns)
    for field, want in (("id", "Quorvel"), ("version", version), ("license", "MIT"), ("readme", "README.md")):
        got = meta.findtext(f"n:{field}", namespaces=ns)
        if got != want:
            problems.append(f"the nuspec's {field} is {got!r}, not {want!r}")
    if not z.read("LICENSE").startswith(b"MIT License"):
        problems.append("LICENSE is not the MIT licence")
    z.extractall(work + "/nupkg")
if problems:
    sys.exit("FAILED: " + "; ".join(problems))
PY
native="$work/nupkg/runtimes"
for dll in Quorvel sqlite3; do
    file "$native/win-x64/native/$dll.dll" | grep -q "PE32+ executable (DLL).*x86-64" || {
        echo "FAILED: runtimes/win-x64/native/$dll.dll is not a 64-bit Windows DLL" >&2
        exit 1
    }
done
linux_library="$native/linux-x64/native/libquorvel.so.2"
file "$linux_library" | grep -q "ELF 64-bit LSB shared object, x86-64" || {
    echo "FAILED: runtimes/linux-x64/native/libquorvel.so.2 is not an x86-64 shared library" >&2
    exit 1
}
dynamic="$(objdump -p "$linux_library")"
grep -Eq "SONAME +libquorvel\.so\.2$" <<<"$dynamic" || {
    echo "FAILED: libquorvel.so.2's SONAME is not libquorvel.so.2" >&2
    exit 1
}
if grep -q "NEEDED.*sqlite" <<<"$dynamic"; then
    echo "FAILED: libquorvel.so.2 needs a SQLite of the system; it carries its own" >&2
    exit 1
fi

echo "== a mono host: the assembly from lib/, the library from runtimes/linux-x64/native"
# The probe's own folder holds nothing of the package: mono finds the
# assembly through MONO_PATH, in the package's lib/netstandard2.0, and reads
# the dllmap beside it there; no loader path is set.
mcs -warnaserror -r:"$work/nupkg/lib/netstandard2.0/Quorvel.Net.dll" -out:"$work/NuGetProbe.exe" "$here/NuGetProbe.cs"
mkdir -p "$work/data"
env -u LD_LIBRARY_PATH -u QUORVEL_LIBRARY MONO_PATH="$work/nupkg/lib/netstandard2.0" \
    mono "$work/NuGetProbe.exe" "$work/data" "$linux_library"

echo "== without the native folder, the binding's message"
if ldconfig -p 2>/dev/null | grep -q "libquorvel\.so\.2 "; then
    echo "skipped: a libquorvel.so.2 is installed on this machine, which the binding would find"
else
    mkdir -p "$work/bare/lib/netstandard2.0"
    cp "$work/nupkg/lib/netstandard2.0/"* "$work/bare/lib/netstandard2.0/"
    status=0
    env -u LD_LIBRARY_PATH -u QUORVEL_LIBRARY MONO_PATH="$work/bare/lib/netstandard2.0" \
        mono "$work/NuGetProbe.exe" "$work/data" >"$work/bare.out" 2>&1 || status=$?
    message="$(cat "$work/bare.out")"
    for part in "cannot load the Quorvel library; tried: " \
        "$work/bare/runtimes/linux-x64/native/libquorvel.so.2 (no such file)" \
        "libquorvel.so.2 (" "Set QUORVEL_LIBRARY to the library's path."; do
        if [ "$status" -eq 0 ] || [[ "$message" != *"$part"* ]]; then
            echo "FAILED: without a library the probe gave status $status and not '$part':" >&2
            echo "$message" >&2
            exit 1
        fi
    done
    echo "ok    the message names what it tried and QUORVEL_LIBRARY"
fi
echo "NuGet package: every check held"
