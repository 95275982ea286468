#!/usr/bin/env bash
# The NuGet package of the Windows build: its listing, its manifest's
# version, the Windows DLLs it carries, and the compiled binding loaded by
# mono: a small host (NuGetProbe.cs), compiled against the package's
# lib/netstandard2.0/Quorvel.dll, runs a session on a Linux library (mono on
# Linux cannot load the Windows DLLs).
#
#   check-nupkg.sh NUPKG VERSION LINUX_LIBRARY
#
# Without a LINUX_LIBRARY file (build/linux not built) the run is left out
# and the status is 77 once the rest has held.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
nupkg="$(readlink -f "$1")"
version="$2"
linux_library="${3:-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

[ "$(basename "$nupkg")" = "Quorvel.$version.nupkg" ] || {
    echo "FAILED: $nupkg is not named Quorvel.$version.nupkg" >&2
    exit 1
}

echo "== the listing"
python3 - "$nupkg" "$version" "$work" <<'PY'
import sys, zipfile, xml.etree.ElementTree as ET
nupkg, version, work = sys.argv[1:]
expected = {
    "[Content_Types].xml", "_rels/.rels", "Quorvel.nuspec", "LICENSE", "README.md",
    "lib/netstandard2.0/Quorvel.dll", "lib/netstandard2.0/Quorvel.xml",
    "runtimes/win-x64/native/Quorvel.dll", "runtimes/win-x64/native/sqlite3.dll",
}
with zipfile.ZipFile(nupkg) as z:
    names = set(z.namelist())
    for name in sorted(names):
        print(name)
    problems = [f"missing: {n}" for n in sorted(expected - names)]
    problems += [f"not expected: {n}" for n in sorted(names - expected)]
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
for dll in Quorvel sqlite3; do
    file "$work/nupkg/runtimes/win-x64/native/$dll.dll" | grep -q "PE32+ executable (DLL).*x86-64" || {
        echo "FAILED: runtimes/win-x64/native/$dll.dll is not a 64-bit Windows DLL" >&2
        exit 1
    }
done

echo "== the compiled binding, loaded by mono"
binding="$work/nupkg/lib/netstandard2.0/Quorvel.dll"
cp "$binding" "$work/Quorvel.dll"
mcs -warnaserror -r:"$work/Quorvel.dll" -out:"$work/NuGetProbe.exe" "$here/NuGetProbe.cs"
if [ -z "$linux_library" ] || [ ! -f "$linux_library" ]; then
    echo "skipped: the run on a Linux library (no library at '$linux_library': build the linux preset)"
    exit 77
fi
mkdir -p "$work/lib" "$work/data"
cp "$(readlink -f "$linux_library")" "$work/lib/libquorvel.so.2"
# Only libquorvel.so.2, as the run-time package installs it.  mono reads a
# DllImport's mapping from the config file of the assembly that declares it:
# for the compiled binding, Quorvel.dll.config beside Quorvel.dll (the
# program's own .exe.config maps only the program's imports).
cp "$here/../../bindings/csharp/Quorvel.exe.config" "$work/Quorvel.dll.config"
LD_LIBRARY_PATH="$work/lib" mono "$work/NuGetProbe.exe" "$work/data"
echo "NuGet package: every check held"
