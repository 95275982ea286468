#!/usr/bin/env bash
# Makes the build's package with CPack and checks the files it holds.
#
#   check-package.sh BUILD_DIR deb|zip VERSION
set -euo pipefail
build="$(cd "$1" && pwd)"
kind="$2"
version="$3"
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
# Quorvel's licence, which every package carries: its copyright line and,
# after it, the licence text.
licence="$source_dir/LICENSE"
copyright_line="$(grep -m1 '^Copyright (c) ' "$licence")"
licence_text="$(awk 'text{print} /^Copyright \(c\) /{getline; text=1}' "$licence")"
[ -n "$copyright_line" ] && [ -n "$licence_text" ]
rm -rf "$build/packages"
if ! cpack_output="$(cd "$build" && cpack 2>&1)"; then
    echo "$cpack_output" >&2
    exit 1
fi

case "$kind" in
    deb)
        # Three packages the Debian way, each checked by lintian (errors
        # fail; the warnings that remain are listed in the README), then
        # unpacked into a root of their own where the README's C example is
        # built against them with pkg-config and with CMake, and run, and
        # so is the command-line host.
        runtime="$(ls "$build"/packages/libquorvel"${version%%.*}"_*.deb)"
        development="$(ls "$build"/packages/libquorvel-dev_*.deb)"
        tools="$(ls "$build"/packages/quorvel_*.deb)"
        what="the three Debian packages"
        [ "$(dpkg-deb -f "$development" Depends)" = "libquorvel${version%%.*} (= $version)" ]
        dpkg-deb -f "$tools" Depends | grep -qF "libquorvel${version%%.*} (= $version)"
        dpkg-deb -f "$runtime" Depends | grep -q 'libc6' # from dpkg-shlibdeps
        for deb in "$runtime" "$development" "$tools"; do
            [ "$(dpkg-deb -f "$deb" Version)" = "$version" ]
        done
        lintian_report="$(lintian --tag-display-limit 0 "$runtime" "$development" "$tools" 2>/dev/null || true)"
        echo "$lintian_report"
        if grep -q '^E:' <<<"$lintian_report"; then
            echo "lintian reports errors" >&2
            exit 1
        fi
        # The README's install command, as apt would carry it out: the three
        # files and what they depend on resolve on this system (simulated:
        # nothing is installed, no root is needed).
        echo "== apt install ./libquorvel2_*.deb ./libquorvel-dev_*.deb ./quorvel_*.deb (simulated)"
        apt-get install --simulate --no-install-recommends "$runtime" "$development" "$tools" >"$build/apt-simulate.log" 2>&1 ||
            { cat "$build/apt-simulate.log" >&2; exit 1; }
        for package in "libquorvel${version%%.*}" libquorvel-dev quorvel; do
            grep -q "^Inst $package " "$build/apt-simulate.log" ||
                { echo "apt would not install $package:" >&2; cat "$build/apt-simulate.log" >&2; exit 1; }
        done

        work="$(mktemp -d)"
        trap 'rm -rf "$work"' EXIT
        for deb in "$runtime" "$development" "$tools"; do
            dpkg-deb -x "$deb" "$work/root"
        done
        listing="$( (cd "$work/root" && find . -mindepth 1) )"

        # Each package's copyright file is its licence: every file under
        # Expat (the licence SPDX names MIT) with LICENSE's copyright, and
        # LICENSE's text in the Expat paragraph (one space in, "." for an
        # empty line).  No other licence file goes into a package.
        for package in "libquorvel${version%%.*}" libquorvel-dev quorvel; do
            copyright="$work/root/usr/share/doc/$package/copyright"
            if ! awk '/^Files: \*$/{files=1} files && /^License: Expat$/{found=1} /^$/{files=0} END{exit !found}' "$copyright"; then
                echo "$package: the copyright file puts no 'Files: *' under 'License: Expat'" >&2
                exit 1
            fi
            if ! grep -qxF "Copyright: ${copyright_line#Copyright (c) }" "$copyright"; then
                echo "$package: the copyright file lacks 'Copyright: ${copyright_line#Copyright (c) }'" >&2
                exit 1
            fi
            text="$(awk 'BEGIN{start=1} /^$/{start=1; text=0; next} start && /^License: Expat$/{text=1} {start=0}
                text && /^ /{line=substr($0, 2); if (line == ".") line=""; print line}' "$copyright")"
            if [ "$text" != "$licence_text" ]; then
                echo "$package: the copyright file's Expat text is not LICENSE's:" >&2
                diff <(echo "$licence_text") <(echo "$text") >&2 || true
                exit 1
            fi
        done
        if grep -E '/(LICEN[CS]E|COPYING)[^/]*$' <<<"$listing" >&2; then
            echo "a Debian package holds a licence file beside its copyright file" >&2
            exit 1
        fi
        expected=(
            ./usr/include/quorvel.h
            "./usr/lib/libquorvel.so.$version"
            "./usr/lib/libquorvel.so.${version%%.*}"
            ./usr/lib/libquorvel.so
            ./usr/lib/cmake/Quorvel/QuorvelConfig.cmake
            ./usr/lib/pkgconfig/quorvel.pc
            ./usr/bin/quorvel
            "./usr/share/doc/libquorvel${version%%.*}/copyright"
            ./usr/share/doc/libquorvel-dev/copyright
            ./usr/share/doc/quorvel/copyright
        )

        readme="$source_dir/README.md"
        # The C block the README marks as examples/c/notes.c.
        awk '/^<!-- example: examples\/c\/notes\.c -->$/{marker=1; next} marker && /^```c$/{code=1; next} code && /^```$/{exit} code{print}' \
            "$readme" >"$work/example.c"
        grep -q 'SetDBPath' "$work/example.c"
        export XDG_DATA_HOME="$work/data"
        export LD_LIBRARY_PATH="$work/root/usr/lib"

        echo "== the README's C example, with pkg-config"
        # shellcheck disable=SC2046
        cc -Wall -Wextra -Werror -o "$work/example-pc" "$work/example.c" \
            $(PKG_CONFIG_PATH="$work/root/usr/lib/pkgconfig" pkg-config --cflags --libs quorvel)
        "$work/example-pc"

        echo "== the README's C example, with CMake"
        mkdir "$work/cmake-example"
        cp "$work/example.c" "$work/cmake-example/myhost.c"
        {
            echo 'cmake_minimum_required(VERSION 3.21)'
            echo 'project(MyHost LANGUAGES C)'
            awk '/^```cmake$/{code=1; next} code && /^```$/{exit} code{print}' "$readme"
        } | sed 's/^target_link_libraries(myhost/add_executable(myhost myhost.c)\ntarget_link_libraries(myhost/' \
            >"$work/cmake-example/CMakeLists.txt"
        cmake -S "$work/cmake-example" -B "$work/cmake-build" -G Ninja \
            -DCMAKE_PREFIX_PATH="$work/root/usr" >/dev/null
        cmake --build "$work/cmake-build" >/dev/null
        "$work/cmake-build/myhost"
        # Both runs added their two notes to the same file.
        [ "$("$work/root/usr/bin/quorvel" count notes.db 'SELECT count(*) FROM notes;')" = 4 ]

        echo "== quorvel demo from the package"
        "$work/root/usr/bin/quorvel" demo
        ;;
    zip)
        # The zip holds exactly what the install rules put in the Windows
        # folder, and at least the library, SQLite and the header.
        package="$(ls "$build"/packages/*.zip)"
        what="$(basename "$package")"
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
        expected=(./Quorvel.dll ./sqlite3.dll ./quorvel.h ./LICENSE)
        # (A file missing from the folder is reported below.)
        if [ -f "$folder/LICENSE" ] && ! cmp -s "$folder/LICENSE" "$licence"; then
            echo "the zip's LICENSE is not the project's" >&2
            exit 1
        fi
        # The version resources' copyright: LICENSE's line, with the licence
        # named.
        for binary in Quorvel.dll quorvel.exe; do
            legal="$( (strings -el "$folder/$binary" || true) | grep -A1 -xF LegalCopyright | tail -n 1 || true)"
            if [ -f "$folder/$binary" ] && [ "$legal" != "$copyright_line. MIT licence." ]; then
                echo "$binary's LegalCopyright is '$legal', not '$copyright_line. MIT licence.'" >&2
                exit 1
            fi
        done
        ;;
    *)
        echo "usage: check-package.sh BUILD_DIR deb|zip VERSION" >&2
        exit 2
        ;;
esac

status=0
for file in "${expected[@]}"; do
    if ! grep -qxF -- "$file" <<<"$listing"; then
        echo "missing from $what: $file" >&2
        status=1
    fi
done
[ $status -eq 0 ] && echo "$what: every expected file is there"
exit $status
