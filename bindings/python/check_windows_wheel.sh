#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The win_amd64 wheel from the Windows build: installs the build's runtime
# component (Quorvel.dll, sqlite3.dll) into a folder of its own, builds the
# wheel from it with build-windows-wheel.sh and checks and lists it (a
# platform wheel holding both DLLs, as the folder has them, and LICENSE).
#
#   check_windows_wheel.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "$1" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/windows" --component runtime >"$work/install.log"
wheel="$(bash "$here/build-windows-wheel.sh" "$work/windows" "$work/dist")"
python3 "$here/check_wheel.py" "$wheel" win_amd64 "$root/LICENSE" Quorvel.dll sqlite3.dll
python3 -m zipfile -e "$wheel" "$work/unpacked"
for dll in Quorvel.dll sqlite3.dll; do
    if ! cmp -s "$work/windows/$dll" "$work/unpacked/quorvel.libs/$dll"; then
        echo "the wheel's $dll is not the build's" >&2
        exit 1
    fi
done
echo "$(basename "$wheel") holds the build's Quorvel.dll and sqlite3.dll"
