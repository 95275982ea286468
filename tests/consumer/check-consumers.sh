#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks that it carries the
# licence, then builds and runs the tiny C host against it three times:
# found with find_package, with pkg-config, and by Meson (through
# pkg-config, as the README says), the last linked with an rpath so that it
# runs with no LD_LIBRARY_PATH.
#
#   check-consumers.sh BUILD_DIR VERSION
set -euo pipefail
build="$(cd "$1" && pwd)"
version="$2"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir="$(dirname "$(find "$work/prefix" -name "libquorvel.so.${version%%.*}" | head -n 1)")"

# The install carries Quorvel's licence, LICENSE, beside the notices.
licence="$(find "$work/prefix" -path "*/doc/libquorvel${version%%.*}/LICENSE" | head -n 1)"
if [ -z "$licence" ] || ! cmp -s "$licence" "$here/../../LICENSE"; then
    echo "the install holds no LICENSE beside NOTICES.txt, or not the project's" >&2
    find "$work/prefix" -path '*/doc/*' >&2
    exit 1
fi

echo "== find_package(Quorvel)"
cmake -S "$here" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
mkdir "$work/data1"
LD_LIBRARY_PATH="$libdir" "$work/cmake-build/consumer" "$work/data1"

echo "== pkg-config quorvel"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion quorvel)" = "$version" ]
# shellcheck disable=SC2046
cc -Wall -Wextra -Wpedantic -o "$work/pc-consumer" "$here/main.c" $(pkg-config --cflags --libs quorvel)
mkdir "$work/data2"
LD_LIBRARY_PATH="$libdir" "$work/pc-consumer" "$work/data2"

# The consumer links the library by its SONAME.
readelf -d "$work/pc-consumer" | grep -qF "[libquorvel.so.${version%%.*}]"

echo "== meson: dependency('quorvel')"
mkdir "$work/meson-src"
cp "$here/main.c" "$work/meson-src/main.c"
cat >"$work/meson-src/meson.build" <<MESON
project('consumer', 'c', default_options: ['c_std=c99'])
executable('consumer', 'main.c', dependencies: dependency('quorvel', version: '>=${version%%.*}'),
           install_rpath: '$libdir', build_rpath: '$libdir')
MESON
meson setup "$work/meson-build" "$work/meson-src" >/dev/null
meson compile -C "$work/meson-build" >/dev/null
mkdir "$work/data3"
env -u LD_LIBRARY_PATH "$work/meson-build/consumer" "$work/data3"
echo "the three consumers built and ran"
