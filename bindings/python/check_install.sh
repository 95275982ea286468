#!/usr/bin/env bash
# Installs the Python binding into a fresh virtual environment with pip, the
# way a user does on a machine without a package index (the build backend,
# setuptools, comes from the system), and uses it from outside the source
# tree against the built library.
#
#   check_install.sh LIBRARY_FILE PROJECT_VERSION
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
library="$(readlink -f "$1")"
version="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Debian's own Python, with its setuptools and wheel visible to the venv.
python=/usr/bin/python3
"$python" -m venv --system-site-packages "$work/venv"
# A copy of the sources, so that the build leaves nothing in the tree.
cp -r "$here" "$work/source"
rm -rf "$work/source/__pycache__"
"$work/venv/bin/pip" install --quiet --no-build-isolation --no-index --no-deps "$work/source"

cd "$work"
mkdir data
QUORVEL_LIBRARY="$library" "$work/venv/bin/python" - "$work/venv" "$version" <<'PY'
import importlib.metadata
import os
import sys

import quorvel

venv, version = sys.argv[1], sys.argv[2]
assert os.path.realpath(quorvel.__file__).startswith(os.path.realpath(venv)), quorvel.__file__
assert importlib.metadata.version("quorvel") == version, importlib.metadata.version("quorvel")
assert quorvel.__version__ == version, quorvel.__version__

db = quorvel.Quorvel()
assert db.set_db_path("installed.db")
assert db.set_custom_path(os.path.abspath("data"))
assert db.create_table("CREATE TABLE t(x);")
assert db.update_value("INSERT INTO t VALUES ('installed');")
assert db.get_data("SELECT x FROM t;") == "installed"
print("the installed binding", version, "works from", quorvel.__file__)
PY
