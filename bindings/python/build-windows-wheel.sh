#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the win_amd64 wheel of the Python binding from the Windows build's
# folder (./run.sh windows makes build/windows/windows): the wheel carries
# its Quorvel.dll and sqlite3.dll.  Nothing is compiled; pip runs the
# package's own build backend, with no package index.
#
#   build-windows-wheel.sh [WINDOWS_FOLDER [OUT_DIR]]
#
# WINDOWS_FOLDER defaults to build/windows/windows, OUT_DIR to build/wheels
# (both at the project's root).  Prints the wheel's path.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
folder="$(readlink -f "${1:-$root/build/windows/windows}")"
out="${2:-$root/build/wheels}"
for dll in Quorvel.dll sqlite3.dll; do
    if [ ! -f "$folder/$dll" ]; then
        echo "build-windows-wheel: no $dll in $folder (./run.sh windows makes the folder)" >&2
        exit 1
    fi
done
mkdir -p "$out"
out="$(cd "$out" && pwd)"

# pip from a virtual environment of its own (python3-venv brings it), so
# that no pip of the system is needed.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"${PYTHON:-python3}" -m venv "$work/venv"
rm -f "$out"/quorvel-*-win_amd64.whl
PYTHONDONTWRITEBYTECODE=1 PIP_NO_CACHE_DIR=1 QUORVEL_WHEEL_WINDOWS_FOLDER="$folder" \
    "$work/venv/bin/pip" wheel --quiet --no-index --no-deps --wheel-dir "$out" "$here" >&2
ls "$out"/quorvel-*-win_amd64.whl
