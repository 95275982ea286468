#!/usr/bin/env bash
# Installs the Python binding with pip, as the README writes it
# (pip install bindings/python), into a fresh virtual environment of each
# Python found here, with no package index (--no-index: the package's own
# build backend needs nothing from one), uses it from outside the source
# tree against the built library, and checks the licence pip show reports.
#
#   check_install.sh LIBRARY_FILE PROJECT_VERSION [PYTHON...]
#
# Without PYTHONs: Debian's /usr/bin/python3, the python3 on PATH when it is
# another one, and the newest pyenv Python when pyenv is there (its venvs
# hold no setuptools or wheel from Python 3.12 on).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
library="$(readlink -f "$1")"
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

# A copy of the sources, so that the build leaves nothing in the tree.
cp -r "$here" "$work/source"
rm -rf "$work/source/__pycache__" "$work/source/_build_backend/__pycache__"

declare -A seen=()
for python in "${pythons[@]}"; do
    real="$(readlink -f "$python")"
    [ -n "${seen[$real]:-}" ] && continue
    seen[$real]=1
    echo "== $python ($("$python" --version 2>&1))"
    venv="$work/venv-${#seen[@]}"
    "$python" -m venv "$venv"
    "$venv/bin/pip" install --quiet --no-index "$work/source"
    mkdir -p "$work/data-${#seen[@]}"
    (cd "$work" && QUORVEL_LIBRARY="$library" "$venv/bin/python" - "$venv" "$version" "$work/data-${#seen[@]}" <<'PY'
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
assert db.create_table("CREATE TABLE t(x);")
assert db.update_value("INSERT INTO t VALUES (?);", "it's installed")
assert db.get_data("SELECT x FROM t WHERE x = ?;", "it's installed") == "it's installed"
print("the installed binding", version, "works from", quorvel.__file__)
PY
    )
    # The licence as pip reports it.
    licence="$("$venv/bin/pip" show quorvel | grep '^License:' || true)"
    if [ "$licence" != "License: MIT" ]; then
        echo "pip show gives \"$licence\", not \"License: MIT\"" >&2
        exit 1
    fi
    "$venv/bin/pip" uninstall --quiet --yes quorvel
    if "$venv/bin/python" -c "import quorvel" 2>/dev/null; then
        echo "quorvel is still importable after pip uninstall" >&2
        exit 1
    fi
done
