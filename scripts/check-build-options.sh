#!/usr/bin/env bash
# Configures, builds and installs the Linux library with build options
# switched off, and checks that each install holds the library and the
# header.  With no arguments: tools off, tests off, and both off; then the
# README's install line (cmake --preset linux) where no GoogleTest is found,
# which must configure and build with the tests off and say how to get them.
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
echo "== cmake --preset linux without GoogleTest"
build="build/options/no-googletest"
rm -rf "$build"
# GoogleTest hidden: no package is looked for, and its sources are elsewhere.
log="$(cmake --preset linux -B "$build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DQUORVEL_GOOGLETEST_SOURCE="$build/no-such-folder" 2>&1)" || {
    echo "cmake --preset linux does not configure without GoogleTest:" >&2
    echo "$log" >&2
    exit 1
}
flat="$(tr -s ' \n' '  ' <<<"$log")"
for words in "GoogleTest was not found" "the tests are off" "apt-get install libgtest-dev googletest"; do
    if ! grep -qF "$words" <<<"$flat"; then
        echo "the configure without GoogleTest does not say '$words':" >&2
        echo "$log" >&2
        exit 1
    fi
done
cmake --build "$build" >/dev/null
if [ ! -x "$build/tools/quorvel/quorvel" ] || [ -e "$build/CTestTestfile.cmake" ]; then
    echo "the build without GoogleTest lacks the command, or has tests" >&2
    exit 1
fi
echo "every option set configured, built and installed"
