#!/usr/bin/env bash
# Installs the build into a temporary prefix, one the loader does not
# search, and runs the installed quorvel command there with no
# LD_LIBRARY_PATH: it must find the library of its own install.  The prefix
# is then moved, and the command must still find it (its RUNPATH is relative
# to the program, not the prefix it was installed to).
#
#   check-installed-cli.sh BUILD_DIR BINDIR LIBDIR VERSION
set -euo pipefail
build="$(cd "$1" && pwd)"
bindir="$2"
libdir="$3"
version="$4"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH

cmake --install "$build" --prefix "$work/prefix" >/dev/null

check() {
    local prefix="$1"
    local cli="$prefix/$bindir/quorvel"
    echo "== $cli"
    readelf -d "$cli" | grep -E 'RPATH|RUNPATH' || true
    local loaded
    loaded="$(ldd "$cli" | sed -n 's/^[[:space:]]*libquorvel\.so\.[0-9]* => \([^ ]*\).*/\1/p')"
    if [ "$(readlink -f "$loaded")" != "$(readlink -f "$prefix/$libdir/libquorvel.so.$version")" ]; then
        echo "the installed command loads '$loaded', not the library of its prefix" >&2
        ldd "$cli" >&2
        exit 1
    fi
    local got
    got="$("$cli" --version)"
    # The command's version, then the SQLite it runs (the system's here).
    if [ "$(head -n 1 <<<"$got")" != "quorvel $version" ] ||
        ! grep -qxE 'SQLite [0-9]+\.[0-9]+\.[0-9]+' <<<"$(tail -n +2 <<<"$got")"; then
        echo "--version printed '$got'" >&2
        exit 1
    fi
    mkdir -p "$work/data"
    "$cli" --folder="$work/data" create check.db "CREATE TABLE IF NOT EXISTS t(x); INSERT INTO t VALUES (1);"
    "$cli" --folder="$work/data" count check.db "SELECT count(*) FROM t;"
}

check "$work/prefix"
mv "$work/prefix" "$work/moved"
check "$work/moved"
[ "$("$work/moved/$bindir/quorvel" --folder="$work/data" count check.db "SELECT count(*) FROM t;")" = 2 ]
echo "the installed command runs from its prefix, wherever that lies"
