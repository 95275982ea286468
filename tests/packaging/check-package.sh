#!/usr/bin/env bash
# Makes the build's package with CPack and checks the files it holds.
#
#   check-package.sh BUILD_DIR deb|zip VERSION
set -euo pipefail
build="$(cd "$1" && pwd)"
kind="$2"
version="$3"
rm -rf "$build/packages"
(cd "$build" && cpack >/dev/null)

case "$kind" in
    deb)
        package="$(ls "$build"/packages/*.deb)"
        listing="$(dpkg-deb -c "$package" | awk '{print $6}')"
        expected=(
            ./usr/include/quorvel.h
            ./usr/lib/libquorvel.so.$version
            ./usr/lib/libquorvel.so.${version%%.*}
            ./usr/lib/libquorvel.so
            ./usr/lib/cmake/Quorvel/QuorvelConfig.cmake
            ./usr/lib/cmake/Quorvel/QuorvelConfigVersion.cmake
            ./usr/lib/cmake/Quorvel/QuorvelTargets.cmake
            ./usr/lib/pkgconfig/quorvel.pc
        )
        [ "$(dpkg-deb -f "$package" Package)" = "libquorvel-dev" ]
        [ "$(dpkg-deb -f "$package" Version)" = "$version" ]
        ;;
    zip)
        # The zip holds exactly what the install rules put in the Windows
        # folder, and at least the library, SQLite and the header.
        package="$(ls "$build"/packages/*.zip)"
        listing="$(cmake -E tar tf "$package" | sed 's|^[^/]*/|./|' | grep -v '/$' | sort)"
        folder="$(mktemp -d)"
        trap 'rm -rf "$folder"' EXIT
        cmake --install "$build" --prefix "$folder" >/dev/null
        installed="$(cd "$folder" && find . -type f | sort)"
        if [ "$listing" != "$installed" ]; then
            echo "the zip and the installed folder differ:" >&2
            diff <(echo "$installed") <(echo "$listing") >&2 || true
            exit 1
        fi
        expected=(./Quorvel.dll ./sqlite3.dll ./quorvel.h)
        ;;
    *)
        echo "usage: check-package.sh BUILD_DIR deb|zip VERSION" >&2
        exit 2
        ;;
esac

status=0
for file in "${expected[@]}"; do
    if ! grep -qxF -- "$file" <<<"$listing"; then
        echo "missing from $(basename "$package"): $file" >&2
        status=1
    fi
done
[ $status -eq 0 ] && echo "$(basename "$package") holds every expected file"
exit $status
