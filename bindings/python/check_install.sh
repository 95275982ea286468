#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Python binding with pip, as the README writes it
# (pip install bindings/python), into a fresh virtual environment of each
# Python found here, with no package index (--no-index: the package's own
# build backend needs nothing from one), and with no library installed or
# named (no QUORVEL_LIBRARY, no LD_LIBRARY_PATH): the package carries the
# library it builds.  Then, with the first Python, builds the wheel with
# pip wheel, checks it (a manylinux wheel holding the typed package, the
# library and LICENSE; the library needs nothing beyond glibc, no newer
# glibc than its tag names, no libsqlite3, and shows no SQLite symbol) and
# installs it into another fresh environment.  Each install runs a small
# session from outside the source tree and checks the licence its metadata
# gives; the wheel's install also runs mypy --strict (Debian's python3-mypy)
# over the README's Python examples, against the installed package.
#
#   check_install.sh BUILD_DIR PROJECT_VERSION [PYTHON...]
#
# BUILD_DIR is the suite's build folder: the SQLite amalgamation it fetched
# (BUILD_DIR/_deps) is the one the package's library links in.  Without
# PYTHONs: Debian's /usr/bin/python3, the python3 on PATH when it is another
# one, and the newest pyenv Python when pyenv is there (its venvs hold no
# setuptools or wheel from Python 3.12 on).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "$1" && pwd)"
version="$2"
shift 2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

pythons=("$@")
if [ ${#pythons[@]} -eq 0 ]; then
    [ -x /usr/bin/python3 ] && pythons+=(/usr/bin/python3)
    on_path="$(command -v python3 || true)"
    if [ -n "$on_path" ]; then
        pythons+=("$("$on_path" -c 'import sys; print(sys.executable)')")
    fi
    pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
    newest="$(find "$pyenv_root/versions" -mindepth 1 -maxdepth 1 -name '3.*' 2>/dev/null | sort -V | tail -n 1 || true)"
    [ -n "$newest" ] && [ -x "$newest/bin/python3" ] && pythons+=("$newest/bin/python3")
fi
if [ ${#pythons[@]} -eq 0 ]; then
    echo "no Python found" >&2
    exit 1
fi

# The build: the amalgamation the suite already has (fetched again only
# when missing), one CMake build folder for every install (built once, then
# up to date), nothing written into the source tree (no bytecode of the
# backend) or into pip's cache.
QUORVEL_SQLITE_SOURCE_DIR="$(bash "$root/scripts/fetch-sqlite.sh" "$build/_deps")"
export QUORVEL_SQLITE_SOURCE_DIR
export QUORVEL_WHEEL_BUILD_DIR="$work/cmake"
export PYTHONDONTWRITEBYTECODE=1 PIP_NO_CACHE_DIR=1
unset QUORVEL_LIBRARY LD_LIBRARY_PATH

cat >"$work/session.py" <<'PY'
import importlib.metadata
import os
import sys

import quorvel

venv, version, data = sys.argv[1:4]
assert os.path.realpath(quorvel.__file__).startswith(os.path.realpath(venv)), quorvel.__file__
assert importlib.metadata.version("quorvel") == version, importlib.metadata.version("quorvel")
assert quorvel.__version__ == version, quorvel.__version__

db = quorvel.Quorvel()
assert db.set_db_path("installed.db")
assert db.set_custom_path(data)
assert db.create_table("CREATE TABLE t(x);"), db.last_error
assert db.update_value("INSERT INTO t VALUES (?);", "it's installed"), db.last_error
assert db.update_value("INSERT INTO t VALUES (?);", 2), db.last_error
assert db.count_rows("SELECT count(*) FROM t;") == 2
assert db.get_data("SELECT x FROM t WHERE x = ?;", "it's installed") == "it's installed"

# The library in use is the one the package carries (quorvel.libs beside
# the package's folder), with its own SQLite: no other libquorvel and no
# libsqlite3 is mapped into the process.
with open("/proc/self/maps", encoding="utf-8") as maps:
    mapped = {line.split()[-1] for line in maps if "/" in line}
carried = os.path.realpath(os.path.join(os.path.dirname(os.path.dirname(quorvel.__file__)), "quorvel.libs"))
libraries = {path for path in mapped if "libquorvel" in os.path.basename(path)}
assert libraries and all(path.startswith(carried + "/") for path in libraries), libraries
system_sqlite = [path for path in mapped if "libsqlite3" in os.path.basename(path)]
assert not system_sqlite, system_sqlite
print("the installed binding", version, "works from", quorvel.__file__)
PY

# check VENV: the session and the licence (the metadata's own field: pip
# show reads License-Expression from pip 25.1 on only), then pip uninstall
# leaves nothing of the package.
check() {
    local venv="$1"
    mkdir -p "$venv-data"
    (cd "$work" && "$venv/bin/python" "$work/session.py" "$venv" "$version" "$venv-data")
    local licence
    licence="$("$venv/bin/python" -c 'import importlib.metadata as m; print(m.metadata("quorvel")["License-Expression"])')"
    if [ "$licence" != "MIT" ]; then
        echo "the installed metadata gives License-Expression \"$licence\", not \"MIT\"" >&2
        exit 1
    fi
    "$venv/bin/pip" uninstall --quiet --yes quorvel
    if "$venv/bin/python" -c "import quorvel" 2>/dev/null; then
        echo "quorvel is still importable after pip uninstall" >&2
        exit 1
    fi
    if [ -n "$(find "$venv/lib" -name 'quorvel*')" ]; then
        echo "pip uninstall left $(find "$venv/lib" -name 'quorvel*')" >&2
        exit 1
    fi
}

declare -A seen=()
first=""
for python in "${pythons[@]}"; do
    real="$(readlink -f "$python")"
    [ -n "${seen[$real]:-}" ] && continue
    seen[$real]=1
    [ -z "$first" ] && first="$python"
    echo "== pip install bindings/python with $python ($("$python" --version 2>&1))"
    venv="$work/venv-${#seen[@]}"
    "$python" -m venv "$venv"
    "$venv/bin/pip" install --quiet --no-index "$here"
    check "$venv"
done

echo "== pip wheel bindings/python, and pip install of the wheel, with $first"
venv="$work/venv-wheel"
"$first" -m venv "$venv"
"$venv/bin/pip" wheel --quiet --no-index --no-deps --wheel-dir "$work/dist" "$here"
wheel="$(ls "$work"/dist/quorvel-*.whl)"
# The tag the index takes for a Linux binary: manylinux_X_Y_ARCH, X.Y the
# oldest glibc the carried library runs on.
tag="${wheel##*-py3-none-}"
tag="${tag%.whl}"
arch="$(uname -m)"
if ! [[ "$tag" =~ ^manylinux_([0-9]+)_([0-9]+)_${arch}$ ]]; then
    echo "the wheel's platform tag is $tag, not manylinux_X_Y_$arch" >&2
    exit 1
fi
floor="${BASH_REMATCH[1]}.${BASH_REMATCH[2]}"
library="libquorvel.so.${version%%.*}"
"$venv/bin/python" "$here/check_wheel.py" "$wheel" "$tag" "$root/LICENSE" "$library"
"$venv/bin/python" -m zipfile -e "$wheel" "$work/unpacked"
carried="$work/unpacked/quorvel.libs/$library"
# What the tag promises, read from the library with binutils: it needs
# glibc's own libraries only (libstdc++ and libgcc are linked in), and no
# glibc symbol version newer than the tag's.
needed="$(readelf -d "$carried" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')"
foreign="$(grep -vxE 'libc\.so\.6|libm\.so\.6|libdl\.so\.2|libpthread\.so\.0|librt\.so\.1|ld-linux-[a-z0-9-]+\.so\.[0-9]' <<<"$needed" || true)"
if [ -z "$needed" ] || [ -n "$foreign" ]; then
    printf 'the carried library needs more than glibc (%s):\n%s\n' "${foreign:-no NEEDED entry}" "$needed" >&2
    exit 1
fi
versions="$(readelf -V -W "$carried" | grep -oE 'Name: [A-Z]+_[0-9.]+' | sed 's/^Name: //' | sort -u)"
if grep -vqE '^GLIBC_' <<<"$versions"; then
    printf 'the carried library asks for symbol versions beyond glibc:\n%s\n' "$versions" >&2
    exit 1
fi
newest="$(sed -n 's/^GLIBC_//p' <<<"$versions" | grep -E '^[0-9]+\.[0-9]+' | sort -V | tail -n 1)"
if [ "$(printf '%s\n%s\n' "$newest" "$floor" | sort -V | tail -n 1)" != "$floor" ]; then
    echo "the carried library needs GLIBC_$newest, newer than its tag's $floor ($tag)" >&2
    exit 1
fi
echo "$tag: the library needs $(tr '\n' ' ' <<<"$needed")and at most GLIBC_$newest"
sqlite_symbols="$(readelf --dyn-syms -W "$work/unpacked/quorvel.libs/$library" | grep -c 'sqlite3_' || true)"
if [ "$sqlite_symbols" != 0 ]; then
    echo "the carried library's dynamic symbol table holds $sqlite_symbols SQLite symbols" >&2
    exit 1
fi
"$venv/bin/pip" install --quiet --no-index "$wheel"

# The README's Python examples, as one program, checked by mypy --strict
# against the installed package (its py.typed and annotations): the venv's
# site-packages is where mypy looks for it.
readme="$(cd "$work" && "$venv/bin/python" - "$here/README.md" <<'PY'
import re
import sys

with open(sys.argv[1], encoding="utf-8") as readme:
    blocks = re.findall(r"```python\n(.*?)```", readme.read(), re.S)
print("import json\n" + "".join(blocks))
PY
)"
if [ "$(grep -c 'from quorvel import' <<<"$readme")" = 0 ]; then
    echo "the README has no Python example to check" >&2
    exit 1
fi
printf '%s\n' "$readme" >"$work/readme_examples.py"
if ! (cd "$work" && /usr/bin/python3 -m mypy --version >/dev/null 2>&1); then
    echo "mypy is not installed (apt-get install python3-mypy)" >&2
    exit 1
fi
(cd "$work" && /usr/bin/python3 -m mypy --strict --cache-dir="$work/mypy-cache" \
    --python-executable "$venv/bin/python" readme_examples.py)
check "$venv"
