#!/usr/bin/env bash
# The project's entry point on Debian.  Each command installs what it needs.
#
#   ./run.sh demo    build the library and run a host session (quorvel demo)
#   ./run.sh test    build everything and run every test
set -euo pipefail
cd "$(dirname "$0")"

linux_packages=(cmake ninja-build g++ pkg-config libsqlite3-dev libgtest-dev googletest)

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
        ;;
    *)
        echo "usage: ./run.sh demo|test" >&2
        exit 2
        ;;
esac
