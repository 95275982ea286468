#!/usr/bin/env bash
# The npm package installed as a user installs it, into empty projects with
# no library installed and no LD_LIBRARY_PATH, and its test suite
# (test/quorvel.test.js, node's test runner) run there; then the README's
# TypeScript example and the Node example program (examples/node/notes.js)
# compiled by tsc --strict against the package's index.d.ts.
#
#   check-install.sh package TGZ PACKAGE_DIR
#       the packed package (scripts/pack-node.sh) and its folder, installed
#       with npm install TGZ and npm install --install-links PACKAGE_DIR;
#       the suite runs on the prebuilt library the package carries
#   check-install.sh source LIBRARY_FILE
#       this folder installed with --install-links; the suite runs on
#       LIBRARY_FILE (QUORVEL_LIBRARY)
#
# koffi comes from the npm registry, through a cache in the build tree
# (QUORVEL_NPM_CACHE, default beside TGZ or LIBRARY_FILE).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
mode="${1:?usage: check-install.sh package TGZ PACKAGE_DIR | source LIBRARY_FILE}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH QUORVEL_LIBRARY NODE_PATH

# new_project NAME: an empty npm project, printed.
new_project() {
    mkdir -p "$work/$1"
    (cd "$work/$1" && npm init -y >/dev/null)
    echo "$work/$1"
}

# install PROJECT PACKAGE...: npm install into PROJECT, its log shown on failure.
install() {
    local project="$1"
    shift
    if ! (cd "$project" && npm install --no-audit --no-fund "$@" >"$work/npm.log" 2>&1); then
        cat "$work/npm.log" >&2
        echo "FAILED: npm install $*" >&2
        exit 1
    fi
}

run_suite() {
    cp "$here/test/quorvel.test.js" "$1/"
    (cd "$1" && node --test quorvel.test.js)
}

# strict_compile PROJECT: typescript and Node's types from the npm registry,
# then the README's ```ts blocks as one program and the example program, as
# JavaScript checked by the same rules, compiled with nothing emitted.
strict_compile() {
    local project="$1"
    echo "== tsc --strict on the README's TypeScript and examples/node/notes.js"
    install "$project" typescript @types/node
    # shellcheck disable=SC2016 # the backquotes are the script's, for node
    node -e '
        const fs = require("fs");
        const blocks = [...fs.readFileSync(process.argv[1], "utf8").matchAll(/```ts\n([\s\S]*?)```/g)];
        if (blocks.length === 0)
            throw new Error("no ts block in " + process.argv[1]);
        fs.writeFileSync(process.argv[2], blocks.map((block) => block[1]).join("\n"));
    ' "$here/README.md" "$project/readme.ts"
    cp "$here/../../examples/node/notes.js" "$project/"
    (cd "$project" && npx --no-install tsc --strict --noEmit --module commonjs --target es2020 --types node \
        --allowJs --checkJs readme.ts notes.js)
}

case "$mode" in
    package)
        tgz="$(readlink -f "${2:?the .tgz}")"
        package_dir="$(readlink -f "${3:?the package folder}")"
        export npm_config_cache="${QUORVEL_NPM_CACHE:-$(dirname "$tgz")/npm-cache}"

        # A package made without the cross compiler is for linux-x64 only,
        # and its package.json says so.
        platforms="$(node -p "require('$package_dir/package.json').os.join(' ')")"
        entries=(package/LICENSE package/README.md package/index.js package/index.d.ts package/package.json
            package/prebuilds/linux-x64/libquorvel.so.2)
        if [ -d "$package_dir/prebuilds/win32-x64" ]; then
            entries+=(package/prebuilds/win32-x64/Quorvel.dll package/prebuilds/win32-x64/sqlite3.dll)
            expected_platforms="linux win32"
        else
            expected_platforms="linux"
        fi
        if [ "$platforms" != "$expected_platforms" ]; then
            echo "FAILED: package.json's os is '$platforms' for a package with the libraries of '$expected_platforms'" >&2
            exit 1
        fi
        echo "== the packed package holds the licence and the libraries of: $platforms"
        listing="$(tar -tzf "$tgz" | sort)"
        for entry in "${entries[@]}"; do
            if ! grep -qx "$entry" <<<"$listing"; then
                printf 'FAILED: %s is not in %s; it holds:\n%s\n' "$entry" "$tgz" "$listing" >&2
                exit 1
            fi
        done
        # The Linux library must run where no libsqlite3 is installed.
        needed="$(objdump -p "$package_dir/prebuilds/linux-x64/libquorvel.so.2" | sed -n 's/^ *NEEDED *//p')"
        if grep -qi sqlite <<<"$needed"; then
            printf 'FAILED: the prebuilt library needs a system SQLite:\n%s\n' "$needed" >&2
            exit 1
        fi
        # Nor a C++ runtime: libstdc++ and libgcc are linked in.
        if grep -qvxE 'libc\.so\.6|libm\.so\.6|ld-linux-x86-64\.so\.2' <<<"$needed"; then
            printf 'FAILED: the prebuilt library needs more than glibc:\n%s\n' "$needed" >&2
            exit 1
        fi
        if [ -d "$package_dir/prebuilds/win32-x64" ] &&
            ! file "$package_dir/prebuilds/win32-x64/Quorvel.dll" | grep -q "PE32+ executable (DLL).*x86-64"; then
            echo "FAILED: prebuilds/win32-x64/Quorvel.dll is not a 64-bit Windows DLL" >&2
            exit 1
        fi

        echo "== npm install of the .tgz into an empty project"
        project="$(new_project from-tgz)"
        install "$project" "$tgz"
        run_suite "$project"
        strict_compile "$project"

        echo "== npm install --install-links of the package folder"
        project="$(new_project from-folder)"
        install "$project" --install-links "$package_dir"
        expected="$work/data/notes.db: 1"
        mkdir -p "$work/data"
        output="$(cd "$project" && node -e "
            const { Quorvel } = require('quorvel');
            const db = new Quorvel();
            if (!db.setDbPath('notes.db') || !db.setCustomPath(process.argv[1]) ||
                !db.createTable('CREATE TABLE notes(body);') || !db.updateValue('INSERT INTO notes VALUES (?);', 'x'))
                throw new Error(db.lastError);
            if (!db.library.startsWith(require('path').dirname(require.resolve('quorvel'))))
                throw new Error('loaded ' + db.library + ', not the package\'s library');
            console.log(db.getDbPath() + ': ' + db.countRows('SELECT count(*) FROM notes;'));
        " "$work/data")"
        if [ "$output" != "$expected" ]; then
            printf 'FAILED: expected "%s", got "%s"\n' "$expected" "$output" >&2
            exit 1
        fi
        echo "$output"
        ;;
    source)
        library="$(readlink -f "${2:?the library file}")"
        export npm_config_cache="${QUORVEL_NPM_CACHE:-$(dirname "$library")/npm-cache}"
        echo "== npm install --install-links bindings/node, on $library"
        project="$(new_project from-source)"
        install "$project" --install-links "$here"
        QUORVEL_LIBRARY="$library" run_suite "$project"
        strict_compile "$project"
        ;;
    *)
        echo "usage: check-install.sh package TGZ PACKAGE_DIR | source LIBRARY_FILE" >&2
        exit 2
        ;;
esac
echo "Node package: every check held"
