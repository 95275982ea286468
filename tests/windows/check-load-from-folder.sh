#!/usr/bin/env bash
# Lays out a host in one folder and Quorvel.dll with sqlite3.dll in another,
# and runs quorvel_load_host under Wine in each of the ways the README
# describes for loading the library from another folder.  A sqlite3.dll that
# is not Quorvel's (PLANTED_SQLITE, which exports nothing Quorvel calls) lies
# in the current folder and in a folder on PATH: no way may bind it.  With
# no sqlite3.dll beside Quorvel.dll, only the safe default folders (the
# program's own here) are searched: a sqlite3.dll in the current folder or on
# PATH, SQLite or not, is never loaded, and one beside the program that is
# not SQLite gives a reason that says so.
#
#   check-load-from-folder.sh BIN_DIR PLANTED_SQLITE
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="$(cd "$1" && pwd)"
planted="$2"
objdump="${OBJDUMP:-x86_64-w64-mingw32-objdump}"
work="$(mktemp -d "$bin/load-from-folder.XXXXXX")"
trap 'rm -rf "$work"' EXIT

mkdir "$work/host" "$work/libs" "$work/data" "$work/current" "$work/on-path" "$work/alone" "$work/own" \
    "$work/host-with-sqlite" "$work/host-with-foreign"
cp "$bin/quorvel_load_host.exe" "$work/host/"
cp "$bin/quorvel_load_host.exe" "$bin/sqlite3.dll" "$work/host-with-sqlite/"
cp "$bin/quorvel_load_host.exe" "$work/host-with-foreign/"
cp "$planted" "$work/host-with-foreign/sqlite3.dll"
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
# run [--host FOLDER] WAY ARGUMENTS...: the host in $work/host unless told.
run() {
    local host="$work/host"
    if [ "$1" = --host ]; then
        host="$2"
        shift 2
    fi
    printf '%-18s ' "$1"
    if ! "$here/../../scripts/wine-run.sh" "$host/quorvel_load_host.exe" "$@"; then
        status=1
    fi
}

libs="$(windows "$work/libs")"
alone="$(windows "$work/alone")"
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
    # The host's own SQLite, loaded before Quorvel.dll from elsewhere: with
    # Quorvel's beside it, two SQLite libraries; with none, the host's.
    run host-sqlite "$libs" "$data" "$(windows "$work/own/sqlite3.dll")"
    run host-sqlite "$alone" "$data" "$(windows "$work/own/sqlite3.dll")"
    # No sqlite3.dll beside Quorvel.dll: the one beside the program is a
    # safe default folder's; the current folder's and PATH's are not.
    run --host "$work/host-with-sqlite" default-folders "$alone" "$data" \
        "$(windows "$work/host-with-sqlite/sqlite3.dll")"
    run --host "$work/host-with-foreign" not-sqlite "$alone" "$data" \
        "$(windows "$work/host-with-foreign/sqlite3.dll")"
    # First calls from several threads at once, in fresh processes.
    for _ in 1 2 3; do
        run threads "$libs" "$data"
    done
    exit $status
) || status=1
# No sqlite3.dll beside Quorvel.dll nor beside the program: a foreign one in
# the current folder and a real SQLite on PATH are both left alone...
(
    cd "$work/current"
    # As above, for this group's host alone.
    # shellcheck disable=SC2030,SC2031
    WINEPATH="$(windows "$work/own")"
    export WINEPATH
    run no-sqlite "$alone" "$data"
    exit $status
) || status=1
# ... and so are a real SQLite in the current folder and a foreign one on
# PATH.
(
    cd "$work/own"
    # shellcheck disable=SC2030,SC2031
    WINEPATH="$(windows "$work/on-path")"
    export WINEPATH
    run no-sqlite "$alone" "$data"
    exit $status
) || status=1
exit $status
