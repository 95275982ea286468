#!/usr/bin/env bash
# Configures, builds and installs the Linux library with build options
# switched off, and checks that each install holds the library and the
# header.  With no arguments: tools off, tests off, and both off.
#
#   scripts/check-build-options.sh ["-DQUORVEL_BUILD_TOOLS=OFF ..." ...]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -eq 0 ]; then
    set -- "-DQUORVEL_BUILD_TOOLS=OFF" \
           "-DQUORVEL_BUILD_TESTS=OFF" \
           "-DQUORVEL_BUILD_TOOLS=OFF -DQUORVEL_BUILD_TESTS=OFF"
fi

for options in "$@"; do
    name="$(echo "$options" | tr -c 'A-Za-z0-9=\n' '_' | sed 's/-DQUORVEL_BUILD_//g')"
    build="build/options/$name"
    prefix="$(mktemp -d)"
    echo "== $options"
    # shellcheck disable=SC2086
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $options >/dev/null
    cmake --build "$build" >/dev/null
    cmake --install "$build" --prefix "$prefix" >/dev/null
    for file in quorvel.h libquorvel.so libquorvel.so.2; do
        if [ -z "$(find "$prefix" -name "$file" | head -n 1)" ]; then
            echo "missing from the install with $options: $file" >&2
            exit 1
        fi
    done
    rm -rf "$prefix"
done
echo "every option set configured, built and installed"
