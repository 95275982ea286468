#!/usr/bin/env bash
# Lays out a host in one folder and Quorvel.dll with sqlite3.dll in another,
# and runs quorvel_load_host under Wine in each of the ways the README
# describes for loading the library from another folder.  A sqlite3.dll that
# is not Quorvel's (PLANTED_SQLITE, which exports nothing Quorvel calls) lies
# in the current folder and in a folder on PATH: no way may bind it.
#
#   check-load-from-folder.sh BIN_DIR PLANTED_SQLITE
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="$(cd "$1" && pwd)"
planted="$2"
objdump="${OBJDUMP:-x86_64-w64-mingw32-objdump}"
work="$(mktemp -d "$bin/load-from-folder.XXXXXX")"
trap 'rm -rf "$work"' EXIT

mkdir "$work/host" "$work/libs" "$work/data" "$work/current" "$work/on-path" "$work/alone" "$work/own"
cp "$bin/quorvel_load_host.exe" "$work/host/"
cp "$bin/Quorvel.dll" "$bin/sqlite3.dll" "$work/libs/"
cp "$bin/Quorvel.dll" "$work/alone/"
cp "$bin/sqlite3.dll" "$work/own/"
cp "$planted" "$work/current/sqlite3.dll"
cp "$planted" "$work/on-path/sqlite3.dll"

status=0
# Neither the host nor Quorvel.dll leaves sqlite3.dll to the loader.
for module in "$work/host/quorvel_load_host.exe" "$work/libs/Quorvel.dll"; do
    if "$objdump" -p "$module" | grep -i 'DLL Name: sqlite3.dll' >/dev/null; then
        echo "$(basename "$module") imports sqlite3.dll through the loader" >&2
        status=1
    fi
done

# Wine shows the machine's root as drive Z:.
windows() { printf 'Z:%s' "${1//\//\\}"; }
run() {
    printf '%-18s ' "$1"
    if ! "$here/../../scripts/wine-run.sh" "$work/host/quorvel_load_host.exe" "$@"; then
        status=1
    fi
}

libs="$(windows "$work/libs")"
data="$(windows "$work/data")"
(
    cd "$work/current"
    # Each group sets the search path of its own hosts only.
    # shellcheck disable=SC2030
    WINEPATH="$(windows "$work/on-path")"
    export WINEPATH
    for way in plain altered dll-dir set-dll-directory add-dll-directory preloaded; do
        run "$way" "$libs" "$data"
    done
    # The host's own SQLite, loaded before Quorvel.dll from elsewhere.
    run host-sqlite "$libs" "$data" "$(windows "$work/own/sqlite3.dll")"
    # First calls from several threads at once, in fresh processes.
    for _ in 1 2 3; do
        run threads "$libs" "$data"
    done
    exit $status
) || status=1
# No sqlite3.dll beside Quorvel.dll: the normal search finds one on PATH...
(
    cd "$work/host"
    # As above, for this group's host alone.
    # shellcheck disable=SC2030,SC2031
    WINEPATH="$(windows "$work/own")"
    export WINEPATH
    run search-path "$(windows "$work/alone")" "$data" "$(windows "$work/own/sqlite3.dll")"
    exit $status
) || status=1
# ... or none at all.
(
    cd "$work/host"
    run no-sqlite "$(windows "$work/alone")" "$data"
    exit $status
) || status=1
exit $status
