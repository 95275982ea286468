#!/usr/bin/env bash
# Builds the npm package of bindings/node with its prebuilt libraries:
#
#   scripts/pack-node.sh [BUILD_DIR]      (default: build/node)
#
# BUILD_DIR/linux     libquorvel.so.2 with SQLite, libstdc++ and libgcc built in
#                     (QUORVEL_BUNDLED_SQLITE, QUORVEL_STATIC_RUNTIME)
# BUILD_DIR/windows   Quorvel.dll and sqlite3.dll, cross-built with MinGW-w64;
#                     without the cross compiler (x86_64-w64-mingw32-g++-posix,
#                     Debian's g++-mingw-w64-x86-64) the package is made for
#                     linux-x64 only, its package.json saying so, and this
#                     script says so on standard error
# BUILD_DIR/package   the package folder: bindings/node, LICENSE and
#                     prebuilds/<platform>-<arch>/ (the layout of prebuildify);
#                     npm install --install-links BUILD_DIR/package takes it as is
# BUILD_DIR/quorvel-<version>.tgz   the same, packed by npm pack
#
# Prints the path of the .tgz.  The package's version is the project's
# (MAJOR.MINOR.PATCH.TWEAK in CMakeLists.txt) as a semantic version:
# MAJOR.MINOR.(PATCH * 1000 + TWEAK); package.json must say the same.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build/node}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

version="$(sed -n 's/^    VERSION \([0-9.]*\)$/\1/p' "$root/CMakeLists.txt")"
IFS=. read -r major minor patch tweak <<<"$version"
semver="$major.$minor.$((patch * 1000 + ${tweak:-0}))"
declared="$(node -p "require('$root/bindings/node/package.json').version")"
if [ "$declared" != "$semver" ]; then
    echo "pack-node: bindings/node/package.json has version $declared; the project's $version is $semver" >&2
    exit 1
fi

# Only the library: no tests, no command.
common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_TOOLS=OFF)
cmake -S "$root" -B "$out/linux" "${common[@]}" -DQUORVEL_BUNDLED_SQLITE=ON -DQUORVEL_STATIC_RUNTIME=ON \
    >"$out/linux.log"
cmake --build "$out/linux" --target quorvel >>"$out/linux.log"
windows=yes
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1; then
    windows=no
    echo "pack-node: no MinGW-w64 cross compiler (x86_64-w64-mingw32-g++-posix; apt-get install" \
        "g++-mingw-w64-x86-64): the package holds the linux-x64 library only" >&2
else
    cmake -S "$root" -B "$out/windows" "${common[@]}" \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >"$out/windows.log"
    cmake --build "$out/windows" --target quorvel >>"$out/windows.log"
fi

package="$out/package"
rm -rf "$package"
mkdir -p "$package/prebuilds/linux-x64"
cp "$root/bindings/node/package.json" "$root/bindings/node/index.js" "$root/bindings/node/index.d.ts" \
    "$root/bindings/node/README.md" "$root/LICENSE" "$package/"
# The file the loader asks for: the SONAME, no version beyond it.
cp "$(readlink -f "$out/linux/Quorvel/libquorvel.so")" "$package/prebuilds/linux-x64/libquorvel.so.2"
strip --strip-unneeded "$package/prebuilds/linux-x64/libquorvel.so.2"
if [ "$windows" = yes ]; then
    mkdir -p "$package/prebuilds/win32-x64"
    cp "$out/windows/bin/Quorvel.dll" "$out/windows/bin/sqlite3.dll" "$package/prebuilds/win32-x64/"
else
    # npm then refuses the package on Windows at install, rather than at
    # the first call.
    node -e "
        const fs = require('fs');
        const file = process.argv[1];
        const manifest = JSON.parse(fs.readFileSync(file, 'utf8'));
        manifest.os = ['linux'];
        fs.writeFileSync(file, JSON.stringify(manifest, null, 2) + '\n');
    " "$package/package.json"
fi

rm -f "$out"/quorvel-*.tgz
(cd "$out" && npm pack --silent "$package" >"$out/pack.log")
echo "$out/quorvel-$semver.tgz"
