#!/usr/bin/env bash
# Makes the build's package with CPack and checks the files it holds.
#
#   check-package.sh BUILD_DIR deb|zip
set -euo pipefail
build="$(cd "$1" && pwd)"
kind="$2"
rm -rf "$build/packages"
(cd "$build" && cpack >/dev/null)

case "$kind" in
    deb)
        package="$(ls "$build"/packages/*.deb)"
        listing="$(dpkg-deb -c "$package" | awk '{print $6}')"
        expected=(
            ./usr/include/quorvel.h
            ./usr/lib/libquorvel.so.2.0.0.7
            ./usr/lib/libquorvel.so.2
            ./usr/lib/libquorvel.so
            ./usr/lib/cmake/Quorvel/QuorvelConfig.cmake
            ./usr/lib/cmake/Quorvel/QuorvelConfigVersion.cmake
            ./usr/lib/cmake/Quorvel/QuorvelTargets.cmake
            ./usr/lib/pkgconfig/quorvel.pc
        )
        [ "$(dpkg-deb -f "$package" Package)" = "libquorvel-dev" ]
        [ "$(dpkg-deb -f "$package" Version)" = "2.0.0.7" ]
        ;;
    zip)
        package="$(ls "$build"/packages/*.zip)"
        listing="$(cmake -E tar tf "$package" | sed 's|^[^/]*/|./|')"
        expected=(./Quorvel.dll ./sqlite3.dll ./libQuorvel.dll.a ./Quorvel.def ./quorvel.h ./quorvel.exe)
        ;;
    *)
        echo "usage: check-package.sh BUILD_DIR deb|zip" >&2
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
