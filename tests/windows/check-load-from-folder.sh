#!/usr/bin/env bash
# Lays out a host in one folder and Quorvel.dll with sqlite3.dll in another,
# and runs quorvel_load_host under Wine in each of the ways the README
# describes for loading the library from another folder.
#
#   check-load-from-folder.sh BIN_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="$(cd "$1" && pwd)"
work="$(mktemp -d "$bin/load-from-folder.XXXXXX")"
trap 'rm -rf "$work"' EXIT

mkdir "$work/host" "$work/libs" "$work/data"
cp "$bin/quorvel_load_host.exe" "$work/host/"
cp "$bin/Quorvel.dll" "$bin/sqlite3.dll" "$work/libs/"
# The host's imports: no sqlite3.dll of its own.
if "${OBJDUMP:-x86_64-w64-mingw32-objdump}" -p "$work/host/quorvel_load_host.exe" | grep -qi 'DLL Name: sqlite3.dll'; then
    echo "the host imports sqlite3.dll itself" >&2
    exit 1
fi

# Wine shows the machine's root as drive Z:.
libs="Z:${work//\//\\}\\libs"
data="Z:${work//\//\\}\\data"
status=0
cd "$work/host"
for way in plain altered dll-dir set-dll-directory add-dll-directory preloaded; do
    printf '%-18s ' "$way"
    if ! "$here/../../scripts/wine-run.sh" "$work/host/quorvel_load_host.exe" "$way" "$libs" "$data"; then
        status=1
    fi
done
exit $status
