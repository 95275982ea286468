#!/usr/bin/env bash
# The project's entry point on Debian.  Each command installs what it needs.
#
#   ./run.sh demo    build the library and run a host session (quorvel demo)
#   ./run.sh test    build everything and run every test
#   ./run.sh windows cross-build the Windows DLL folder (build/windows/windows)
set -euo pipefail
cd "$(dirname "$0")"

linux_packages=(cmake ninja-build g++ pkg-config libsqlite3-dev libgtest-dev googletest python3)

windows_packages=(g++-mingw-w64-x86-64 mingw-w64-tools wine64 wine googletest)

ensure_npm() {
    command -v npm >/dev/null 2>&1 || scripts/ensure-packages.sh npm
}

build_windows() {
    scripts/ensure-packages.sh "${windows_packages[@]}" cmake ninja-build
    ensure_npm
    cmake --preset windows >/dev/null
    cmake --build --preset windows
}

test_windows() {
    build_windows
    local status=0
    ctest --preset windows || status=$?
    scripts/wine-run.sh --stop
    return $status
}

build_linux() {
    scripts/ensure-packages.sh "${linux_packages[@]}"
    cmake --preset linux >/dev/null
    cmake --build --preset linux
}

case "${1:-}" in
    demo)
        build_linux
        build/linux/tools/quorvel/quorvel demo
        ;;
    test)
        build_linux
        ctest --preset linux
        test_windows
        ;;
    windows)
        build_windows
        echo "Windows folder: build/windows/windows"
        ;;
    *)
        echo "usage: ./run.sh demo|test|windows" >&2
        exit 2
        ;;
esac
